#include "service/MetricsCsv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>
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
constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr size_t kMaxDirectoryLength = 4095;
constexpr size_t kMaxNameLength = 255;

// The service's metrics directory, opened by openServiceMetricsDirectory at start-up before any
// other thread of the service exists, and opened again by the pruning (main thread) when it has
// gone; -1 when there is none.
int serviceDirectoryFd = -1;

void logUnsafeDirectory(const std::string& directory, const std::string& reason,
                        const std::string& note = std::string()) {
  VTL_LOGE(kTag, "metrics directory is not safe: %s (%s)%s", directory.c_str(), reason.c_str(),
           note.c_str());
}

// The directory text as it is opened and compared: without trailing separators, since a trailing
// '/' would make an open follow a link at the end.
std::string withoutTrailingSlashes(const std::string& directory) {
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether the directory held open as `fd` has gone from `path`: removed (no links left), or the
// path now names something else (another directory, a link, nothing at all).
bool directoryIsGone(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0 || held.st_nlink == 0) return true;
  if (lstat(path.c_str(), &named) != 0) return true;
  return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

// Opens `name` in the directory for writing, creating or emptying it, but only as a regular file
// of the daemon's own with no other name: a symbolic link at the name is refused (O_NOFOLLOW), a
// FIFO or device is neither waited for nor written, and a file of another owner or a hard link to
// a file elsewhere is refused before anything in it is changed (it is emptied only once checked).
// Null on failure.
FILE* createFileIn(int directoryFd, const char* name) {
  const int fd = openat(directoryFd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        kFileMode);
  if (fd < 0) return nullptr;
  struct stat info {};
  const int status = fcntl(fd, F_GETFL);
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      info.st_nlink != 1 || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
      ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}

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

MetricsDirectory openMetricsDirectory(const std::string& directory, bool create) {
  MetricsDirectory result;
  if (directory.empty() || directory.size() > kMaxDirectoryLength) {
    result.reason = "no usable path";
    return result;
  }
  const std::string path = withoutTrailingSlashes(directory);
  if (create && !Utils::mkdirs(path.c_str(), kDirectoryMode)) {
    result.reason = std::string("cannot be created: ") + std::strerror(errno);
    return result;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    result.unsafe = errno == ELOOP || errno == ENOTDIR;
    result.reason = result.unsafe ? "not a directory of its own: a symbolic link or another file"
                                  : std::string("cannot be opened: ") + std::strerror(errno);
    return result;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    result.reason = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (info.st_uid != geteuid() && info.st_uid != 0) {
    result.unsafe = true;
    result.reason = "owned by user " + std::to_string(info.st_uid);
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    result.unsafe = true;
    result.reason = "writable by group or others";
  } else {
    result.fd = fd;
    return result;
  }
  close(fd);
  return result;
}

MetricsCsvWriter::MetricsCsvWriter(std::string directory, uint16_t intervalSecs, ClockMs steadyMs,
                                   ClockMs wallMs, int directoryFd)
    : _directory(std::move(directory)),
      _intervalSecs(intervalSecs),
      _steadyMs(steadyMs ? std::move(steadyMs) : ClockMs([] { return Utils::nowMs(); })),
      _wallMs(wallMs ? std::move(wallMs) : ClockMs([] { return Utils::wallClockMs(); })),
      _directoryFd(directoryFd >= 0 ? fcntl(directoryFd, F_DUPFD_CLOEXEC, 0) : -1) {}

MetricsCsvWriter::~MetricsCsvWriter() {
  close();
  if (_directoryFd >= 0) ::close(_directoryFd);
}

void MetricsCsvWriter::_createFile() {
  const struct tm now = utcTime(_wallMs());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
  char name[64];
  Utils::safeSnprintf(name, sizeof name, "vtl-azure-%s.csv", stamp);
  char path[8192];
  Utils::safeSnprintf(path, sizeof path, "%s/%s", _directory.c_str(), name);
  csvCreatedMs = _steadyMs();
  if (_directoryFd < 0) {
    MetricsDirectory opened = openMetricsDirectory(_directory, true);
    // Tried again with every row while it fails: the line is limited.
    if (uint64_t leftOut = 0; opened.unsafe && _unsafeDirectoryLines.allow(&leftOut)) {
      logUnsafeDirectory(_directory, opened.reason, leftOutNote(leftOut));
    }
    _directoryFd = opened.fd;
  }
  csvFile = _directoryFd >= 0 ? createFileIn(_directoryFd, name) : nullptr;
  if (csvFile == nullptr) {
    // A directory the daemon cannot write to fails every row of every pipeline: limited.
    VTL_LOGE_LIMITED(_createFailureLines, kTag, "failed to create csv file '%s'", path);
    return;
  }
  _path = path;
  _wholeBytes = 0;
  _headerStored = false;
  _cutPending = false;
  VTL_LOGI(kTag, "created new csv file '%s'", path);
  // A header that cannot be written now goes with the next row (which reports the failure).
  try {
    const std::string header = std::string(kMetricsCsvHeader) + "\n";
    int error = 0;
    _headerStored = _appendWhole(header.data(), header.size(), &error);
  } catch (const std::bad_alloc&) {
  }
}

bool MetricsCsvWriter::_appendWhole(const char* data, size_t size, int* error) {
  const int fd = fileno(csvFile);
  // What a failed write left behind goes first: the file must end with a whole line before
  // another is added, or the next row would be glued to half a row.
  if (_cutPending) {
    if (ftruncate(fd, static_cast<off_t>(_wholeBytes)) != 0) {
      *error = errno;
      return false;
    }
    _cutPending = false;
  }
  size_t done = 0;
  while (done < size) {
    // At an explicit offset, so that the descriptor's own position (past a cut-off write) does
    // not matter; the file is not opened for appending, which would ignore it.
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(_wholeBytes + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    *error = n == 0 ? EIO : errno;
    // Part of it may be in the file: cut it off now; failing that, before the next write.
    if (done > 0 && ftruncate(fd, static_cast<off_t>(_wholeBytes)) != 0) _cutPending = true;
    return false;
  }
  _wholeBytes += size;
  return true;
}

void MetricsCsvWriter::_forgetWhatIsGone() {
  if (_directoryFd >= 0 && directoryIsGone(_directoryFd, withoutTrailingSlashes(_directory))) {
    // Removed or replaced while held: the next file is made in the directory made (and checked)
    // again; rows written meanwhile to the open file would be lost with it.
    ::close(_directoryFd);
    _directoryFd = -1;
    _closeFile();
    VTL_LOGW(kTag, "metrics directory '%s' has gone; it is made again", _directory.c_str());
    return;
  }
  struct stat info {};
  if (csvFile != nullptr && fstat(fileno(csvFile), &info) == 0 && info.st_nlink == 0) {
    // The open file was deleted (by hand, or pruned with a short age): rows go to a new one.
    _closeFile();
  }
}

void MetricsCsvWriter::_closeFile() {
  if (csvFile == nullptr) return;
  std::fclose(csvFile);
  csvFile = nullptr;
  _path.clear();
}

void MetricsCsvWriter::check() {
  std::lock_guard<std::mutex> lock(csvMutex);
  if (_directory.empty() || _closedForGood) return;
  _forgetWhatIsGone();
  if (csvFile != nullptr && _steadyMs() - csvCreatedMs >= kMetricsFileLifetimeMs) _closeFile();
  if (csvFile == nullptr) _createFile();
}

void MetricsCsvWriter::writeRow(const char* row) {
  if (row == nullptr || row[0] == '\0') return;
  std::lock_guard<std::mutex> lock(csvMutex);
  if (_closedForGood) {
    ++_refusedAfterClose;
    return;
  }
  if (_directory.empty()) return;  // metrics have no place: nothing is lost
  _forgetWhatIsGone();
  if (csvFile != nullptr && _steadyMs() - csvCreatedMs >= kMetricsFileLifetimeMs) _closeFile();
  if (csvFile == nullptr) _createFile();
  if (csvFile == nullptr) {
    ++_rowsLost;  // "failed to create csv file" (or why the directory was refused) is logged
    return;
  }
  const struct tm now = utcTime(_wallMs());
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%F,%T", &now);
  char head[96];
  Utils::safeSnprintf(head, sizeof head, "%s,%u,", stamp, static_cast<unsigned>(_intervalSecs));
  std::string line;
  try {
    if (!_headerStored) line = std::string(kMetricsCsvHeader) + "\n";
    line += head;
    line += row;
    line += '\n';
  } catch (const std::bad_alloc&) {
    ++_rowsLost;
    return;
  }
  int error = 0;
  if (!_appendWhole(line.data(), line.size(), &error)) {
    ++_rowsLost;
    VTL_LOGE_LIMITED(_writeFailureLines, kTag,
                     "failed to write to csv file '%s': %s; rows lost so far: %llu", _path.c_str(),
                     std::strerror(error), static_cast<unsigned long long>(_rowsLost));
    return;
  }
  _headerStored = true;
  VTL_LOGD(kTag, "wrote to csv file");
}

void MetricsCsvWriter::close() {
  std::lock_guard<std::mutex> lock(csvMutex);
  _closeFile();
}

void MetricsCsvWriter::closeForGood() {
  std::lock_guard<std::mutex> lock(csvMutex);
  _closeFile();
  _closedForGood = true;
}

uint64_t MetricsCsvWriter::rowsRefusedAfterClose() const {
  std::lock_guard<std::mutex> lock(csvMutex);
  return _refusedAfterClose;
}

uint64_t MetricsCsvWriter::rowsNotStored() const {
  std::lock_guard<std::mutex> lock(csvMutex);
  return _rowsLost + _refusedAfterClose;
}

std::string MetricsCsvWriter::currentPath() const {
  std::lock_guard<std::mutex> lock(csvMutex);
  return _path;
}

namespace {

// The service's writer, made on first use from the settings (which are fixed by then).
MetricsCsvWriter& serviceWriter() {
  static MetricsCsvWriter writer(metricsDirectory, metricsIntervalSecs, nullptr, nullptr,
                                 serviceDirectoryFd);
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

void closeCsvFile() { serviceWriter().closeForGood(); }

void checkCsvFile() { serviceWriter().check(); }

uint64_t csvRowsNotWritten() { return serviceWriter().rowsNotStored(); }

size_t removeFilesOlderThan(const char* directory, int64_t ageSecs) {
  return removeFilesOlderThan(directory, ageSecs,
                              static_cast<int64_t>(Utils::wallClockMs() / 1000));
}

size_t removeFilesOlderThan(const char* directory, int64_t ageSecs, int64_t nowSecs) {
  if (directory == nullptr || directory[0] == '\0') {
    errno = EINVAL;
    return 0;
  }
  if (std::strlen(directory) > kMaxDirectoryLength) {
    errno = ENAMETOOLONG;
    return 0;
  }
  std::string path = directory;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const size_t chosen = removeFilesOlderThan(fd, ageSecs, nowSecs);
  close(fd);
  return chosen;
}

size_t removeFilesOlderThan(int directoryFd, int64_t ageSecs, int64_t nowSecs) {
  // A descriptor of our own for the listing, so the caller's keeps its position and stays open.
  const int listing = openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return 0;
  }
  std::vector<std::string> doomed;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (std::strlen(name) > kMaxNameLength) continue;
    struct stat info {};
    if (fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    if (nowSecs - static_cast<int64_t>(info.st_mtime) < ageSecs) continue;
    doomed.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : doomed) unlinkat(directoryFd, name.c_str(), 0);
  return doomed.size();
}

bool openServiceMetricsDirectory() {
  if (serviceDirectoryFd >= 0) close(serviceDirectoryFd);
  serviceDirectoryFd = -1;
  if (metricsDirectory[0] == '\0') return false;
  MetricsDirectory opened = openMetricsDirectory(metricsDirectory, metricsEnabled);
  if (opened.unsafe) {
    logUnsafeDirectory(metricsDirectory, opened.reason);
    metricsEnabled = false;
    metricsDirectory[0] = '\0';
    return false;
  }
  serviceDirectoryFd = opened.fd;
  return metricsEnabled;
}

size_t pruneMetricsDirectory(int64_t ageSecs) {
  if (metricsDirectory[0] == '\0') return 0;
  if (serviceDirectoryFd < 0 ||
      directoryIsGone(serviceDirectoryFd, withoutTrailingSlashes(metricsDirectory))) {
    // Pruning follows the directory that the writer makes again; it never makes one itself, and
    // takes only one that passes the checks of start-up.
    MetricsDirectory reopened = openMetricsDirectory(metricsDirectory, false);
    if (reopened.fd < 0) return 0;
    if (serviceDirectoryFd >= 0) close(serviceDirectoryFd);
    serviceDirectoryFd = reopened.fd;
  }
  return removeFilesOlderThan(serviceDirectoryFd, ageSecs,
                              static_cast<int64_t>(Utils::wallClockMs() / 1000));
}
