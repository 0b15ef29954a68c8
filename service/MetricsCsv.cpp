#include "service/MetricsCsv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <vector>

#include "service/ServiceState.h"
#include "shared/ILogger.h"
#include "shared/UtilsFiles.h"
#include "shared/UtilsText.h"
#include "shared/UtilsTime.h"

const char* const kMetricsCsvHeader =
    "date,time,intervalSecs,type,info,audioSecondsRead,audioSecondsWritten,charsRead,"
    "charsWritten,audioBytesRead,audioBytesWritten,textBytesRead,textBytesWritten,execMs,execOps";

namespace {

constexpr const char* kTag = "PRX";

// The UTC calendar time of a wall-clock reading in milliseconds.
struct tm utcTime(uint64_t wallMs) {
  const time_t seconds = static_cast<time_t>(wallMs / 1000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  return parts;
}

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Appends the quoted form of `text` to `out` using at most `budget` bytes (quotes included); the
// text is cut before a character that would not fit, never inside a UTF-8 sequence.
void appendQuoted(std::string& out, const char* text, size_t budget) {
  if (budget < 2) return;
  out.push_back('"');
  size_t used = 2;
  const auto* p = reinterpret_cast<const unsigned char*>(text == nullptr ? "" : text);
  while (*p != 0) {
    // One character: a lead byte and its continuation bytes.
    size_t length = 1;
    while (p[length] != 0 && isContinuationByte(p[length])) ++length;
    size_t cost = 0;
    for (size_t k = 0; k < length; ++k) cost += p[k] == '"' ? 2 : 1;
    if (used + cost > budget) break;
    for (size_t k = 0; k < length; ++k) {
      const unsigned char c = p[k];
      if (c == '"') {
        out += "\"\"";
      } else if (c == '\r' || c == '\n') {
        out.push_back(' ');
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    used += cost;
    p += length;
  }
  out.push_back('"');
}

}  // namespace

std::string csvQuoted(const char* text) {
  std::string out;
  appendQuoted(out, text, SIZE_MAX);
  return out;
}

int formatMetricsRowBody(char* out, size_t size, const char* type, const char* info,
                         const MetricsCounters& c) {
  if (out == nullptr || size == 0) return -1;
  char numbers[kMetricsRowBodySize];
  const int numbersLength = Utils::safeSnprintf(
      numbers, sizeof numbers,
      "%.3f,%.3f,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
      ",%" PRIu64,
      c.audioSecondsRead, c.audioSecondsWritten, c.charsRead, c.charsWritten, c.audioBytesRead,
      c.audioBytesWritten, c.textBytesRead, c.textBytesWritten, c.execMs, c.execOps);
  const char* kind = type == nullptr ? "unknown" : type;
  const size_t fixedPart = std::strlen(kind) + 2 + static_cast<size_t>(numbersLength);
  // The text must fit with its terminator, and leave room at least for two quotes.
  if (numbersLength < 0 || fixedPart + 2 >= size) {
    out[0] = '\0';
    return -1;
  }
  std::string body = kind;
  body.push_back(',');
  appendQuoted(body, info, size - 1 - fixedPart);
  body.push_back(',');
  body.append(numbers, static_cast<size_t>(numbersLength));
  std::memcpy(out, body.c_str(), body.size() + 1);
  return static_cast<int>(body.size());
}

MetricsCsvWriter::MetricsCsvWriter(std::string directory, uint16_t intervalSecs, ClockMs steadyMs,
                                   ClockMs wallMs)
    : _directory(std::move(directory)),
      _intervalSecs(intervalSecs),
      _steadyMs(steadyMs ? std::move(steadyMs) : ClockMs([] { return Utils::nowMs(); })),
      _wallMs(wallMs ? std::move(wallMs) : ClockMs([] { return Utils::wallClockMs(); })) {}

MetricsCsvWriter::~MetricsCsvWriter() { close(); }

void MetricsCsvWriter::_createFile() {
  Utils::mkdirs(_directory.c_str(), 0775);
  const struct tm now = utcTime(_wallMs());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
  char path[8192];
  Utils::safeSnprintf(path, sizeof path, "%s/vtl-azure-%s.csv", _directory.c_str(), stamp);
  csvCreatedMs = _steadyMs();
  csvFile = std::fopen(path, "wt");
  if (csvFile == nullptr) {
    if (g_logger && g_logger->shouldLog(ILogger::kError)) {
      g_logger->e(kTag, "failed to create csv file '%s'", path);
    }
    return;
  }
  _path = path;
  if (g_logger && g_logger->shouldLog(ILogger::kInfo)) {
    g_logger->i(kTag, "created new csv file '%s'", path);
  }
  std::fprintf(csvFile, "%s\n", kMetricsCsvHeader);
  std::fflush(csvFile);
}

void MetricsCsvWriter::_closeFile() {
  if (csvFile == nullptr) return;
  std::fclose(csvFile);
  csvFile = nullptr;
  _path.clear();
}

void MetricsCsvWriter::check() {
  std::lock_guard<std::mutex> lock(csvMutex);
  if (_directory.empty()) return;
  if (csvFile != nullptr && _steadyMs() - csvCreatedMs >= kMetricsFileLifetimeMs) _closeFile();
  if (csvFile == nullptr) _createFile();
}

void MetricsCsvWriter::writeRow(const char* row) {
  if (row == nullptr || row[0] == '\0') return;
  std::lock_guard<std::mutex> lock(csvMutex);
  if (!_directory.empty()) {
    if (csvFile != nullptr && _steadyMs() - csvCreatedMs >= kMetricsFileLifetimeMs) _closeFile();
    if (csvFile == nullptr) _createFile();
  }
  if (csvFile == nullptr) return;
  const struct tm now = utcTime(_wallMs());
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%F,%T", &now);
  std::fprintf(csvFile, "%s,%u,%s\n", stamp, static_cast<unsigned>(_intervalSecs), row);
  std::fflush(csvFile);
  if (g_logger && g_logger->shouldLog(ILogger::kDebug)) g_logger->d(kTag, "wrote to csv file");
}

void MetricsCsvWriter::close() {
  std::lock_guard<std::mutex> lock(csvMutex);
  _closeFile();
}

std::string MetricsCsvWriter::currentPath() const {
  std::lock_guard<std::mutex> lock(csvMutex);
  return _path;
}

namespace {

// The service's writer, made on first use from the settings (which are fixed by then).
MetricsCsvWriter& serviceWriter() {
  static MetricsCsvWriter writer(metricsDirectory, metricsIntervalSecs);
  return writer;
}

}  // namespace

void createCsvFile() {
  // The writer creates its file on demand; an explicit creation replaces the current file.
  MetricsCsvWriter& writer = serviceWriter();
  writer.close();
  writer.check();
}

void writeToCsv(const char* row) { serviceWriter().writeRow(row); }

void closeCsvFile() { serviceWriter().close(); }

void checkCsvFile() { serviceWriter().check(); }

size_t removeFilesOlderThan(const char* directory, int64_t ageSecs) {
  return removeFilesOlderThan(directory, ageSecs,
                              static_cast<int64_t>(Utils::wallClockMs() / 1000));
}

size_t removeFilesOlderThan(const char* directory, int64_t ageSecs, int64_t nowSecs) {
  // listFiles refuses a null, empty or over-long directory with errno set, skips entries whose
  // names or paths are too long, and keeps only regular files (never symbolic links).
  size_t chosen = 0;
  for (const std::string& name : Utils::listFiles(directory, nullptr)) {
    const std::string path = std::string(directory) + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (nowSecs - static_cast<int64_t>(info.st_mtime) < ageSecs) continue;
    unlink(path.c_str());
    ++chosen;
  }
  return chosen;
}
