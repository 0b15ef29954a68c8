#include "ILogger.h"

std::atomic<ILogger*> g_logger{nullptr};

ILogger::~ILogger() { delete[] prefixText; }

void ILogger::d(const char* tag, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  try {
    log(kDebug, tag, format, args);
  } catch (...) {
    // A log call never throws; the line is lost.
  }
  va_end(args);
}

void ILogger::i(const char* tag, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  try {
    log(kInfo, tag, format, args);
  } catch (...) {
    // A log call never throws; the line is lost.
  }
  va_end(args);
}

void ILogger::w(const char* tag, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  try {
    log(kWarning, tag, format, args);
  } catch (...) {
    // A log call never throws; the line is lost.
  }
  va_end(args);
}

void ILogger::e(const char* tag, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  try {
    log(kError, tag, format, args);
  } catch (...) {
    // A log call never throws; the line is lost.
  }
  va_end(args);
}

void ILogger::f(const char* tag, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  try {
    log(kFatal, tag, format, args);
  } catch (...) {
    // A log call never throws; the line is lost.
  }
  va_end(args);
}
