#include "ILogger.h"

ILogger* g_logger = nullptr;

ILogger::~ILogger() { delete[] prefixText; }

void ILogger::d(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log(kDebug, tag, format, args);
  va_end(args);
}

void ILogger::i(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log(kInfo, tag, format, args);
  va_end(args);
}

void ILogger::w(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log(kWarning, tag, format, args);
  va_end(args);
}

void ILogger::e(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log(kError, tag, format, args);
  va_end(args);
}

void ILogger::f(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log(kFatal, tag, format, args);
  va_end(args);
}
