#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "shared/LogLimiter.h"

// Metrics CSV files: one file per 12 hours in the metrics directory, named
// "vtl-azure-YYYYmmdd-HHMMSS.csv" after its UTC creation time, with one header line and one row
// per job and metrics interval:
//
//   date,time,intervalSecs,type,info,audioSecondsRead,...,execMs,execOps
//
// The info column (a pipeline name, chosen by a client) is an RFC 4180 quoted field: double quotes
// are doubled and CR and LF become blanks, so a name can never break a row or forge another one.

// The header line, without its newline.
extern const char* const kMetricsCsvHeader;

// A file is replaced by a new one at the first row written when it is this old.
constexpr uint64_t kMetricsFileLifetimeMs = 43200000;  // 12 hours

// Room for one row body (what a job formats, without date, time and interval) and its NUL.
constexpr size_t kMetricsRowBodySize = 512;

// The counters of one job since its last row; the columns 6 to 15 of a row.
struct MetricsCounters {
  double audioSecondsRead = 0;
  double audioSecondsWritten = 0;
  uint64_t charsRead = 0;
  uint64_t charsWritten = 0;
  uint64_t audioBytesRead = 0;
  uint64_t audioBytesWritten = 0;
  uint64_t textBytesRead = 0;
  uint64_t textBytesWritten = 0;
  uint64_t execMs = 0;
  uint64_t execOps = 0;
};

// `text` as a quoted CSV field: '"' + text with '"' doubled and CR/LF as blanks + '"'.
std::string csvQuoted(const char* text);

// Formats a row body "type,\"info\",0.000,1.000,11,..." into out[0..size), size at most
// kMetricsRowBodySize. When the body would not fit, the info text is shortened (on a UTF-8
// character boundary) so that the field stays quoted and every number is kept. Returns the length
// written, or -1 when out is null or too small for the numbers alone.
int formatMetricsRowBody(char* out, size_t size, const char* type, const char* info,
                         const MetricsCounters& counters);

// The metrics directory as the daemon may use it: `fd` is open on it (O_DIRECTORY|O_NOFOLLOW) and
// it is owned by the effective user or root and not writable by group or others unless sticky. On
// failure `fd` is -1 and `reason` says why; `unsafe` tells a directory that others could aim (a
// symbolic link, a foreign owner, open to writes) from one that merely cannot be had.
struct MetricsDirectory {
  int fd = -1;
  bool unsafe = false;
  std::string reason;
};

// Opens `directory`, first creating it and its missing parents with mode 0750 when `create` is
// set. The caller owns the descriptor.
MetricsDirectory openMetricsDirectory(const std::string& directory, bool create);

// MetricsCsvWriter: the writer of one metrics directory. The service has one (below); tests make
// their own with a fake clock. The directory is opened at the first file (or given at
// construction), and files are created relative to that descriptor with O_NOFOLLOW and mode 0640,
// so neither a link in place of the directory nor one at a file's name is ever followed; a file
// at the name that is not the daemon's own, or has another name too (a hard link), is refused
// untouched.
//
// A row is stored whole or not at all: it is written after the last whole row, and a write that
// fails part-way (the disk is full, the file size limit is reached) is cut off again, so the file
// always ends with a whole line and the next row starts on a line of its own. A row that is not
// stored (the write failed, or there is no file to take it) is counted as lost; a failed write
// logs "failed to write to csv file '%s': %s; rows lost so far: %llu", limited like any line that
// repeats on its own. A header that could not be written is written with the next row.
//
// A directory removed or replaced while held (the descriptor's directory has no links left, or
// the path names something else now) is let go at the next row, with the file in it, and made
// and checked again as at start-up ("metrics directory is not safe: %s (%s)" for a link planted in
// its place, and the row is dropped); a file deleted while open is replaced by a new one.
//
// Thread safety: every public method may be called from any thread; one mutex serialises file
// creation, rotation and every row. The clocks are called under that mutex and must not call back.
class MetricsCsvWriter {
 public:
  using ClockMs = std::function<uint64_t()>;

  // steadyMs times the file's age; wallMs (milliseconds since the epoch) names the file and dates
  // the rows. Null clocks mean Utils::nowMs and Utils::wallClockMs.
  // directoryFd, when not -1, is a descriptor of the directory opened by openMetricsDirectory;
  // the writer keeps a duplicate of it.
  MetricsCsvWriter(std::string directory, uint16_t intervalSecs, ClockMs steadyMs = nullptr,
                   ClockMs wallMs = nullptr, int directoryFd = -1);
  ~MetricsCsvWriter();
  MetricsCsvWriter(const MetricsCsvWriter&) = delete;
  MetricsCsvWriter& operator=(const MetricsCsvWriter&) = delete;

  // Appends "date,time,intervalSecs,row\n" whole, or counts it as lost; a null or empty row is
  // ignored. Creates the file (and the directory) when there is none, and replaces a file 12 hours
  // old. With an empty directory the row is dropped uncounted (metrics have no place); with one
  // that is not safe ("metrics directory is not safe: %s (%s)"), or when the file cannot be
  // created ("failed to create csv file '%s'") or written, the row is lost.
  void writeRow(const char* row);
  // Creates the file when there is none and the directory is set; replaces a file older than
  // 12 hours.
  void check();
  // Closes the current file, if any.
  void close();
  // Closes the current file for good: rows handed in afterwards (by pipelines that outlive the
  // shutdown) are dropped and counted, and no file is made again.
  void closeForGood();
  // Rows dropped since closeForGood.
  uint64_t rowsRefusedAfterClose() const;
  // Rows handed in and not stored: lost (a failed write, no file to take them) or refused after
  // closeForGood.
  uint64_t rowsNotStored() const;

  // Path of the open file, or "" when none is open.
  std::string currentPath() const;

 private:
  void _createFile();  // csvMutex held
  // csvMutex held: lets go of a held directory that has gone (and of its file), and of a file
  // that has been deleted, so that the next row makes them again.
  void _forgetWhatIsGone();
  void _closeFile();  // csvMutex held
  // csvMutex held: writes `size` bytes after the last whole row, and cuts off what a failed write
  // left of them. False, with the reason in *error, when they are not all stored.
  bool _appendWhole(const char* data, size_t size, int* error);

  const std::string _directory;
  const uint16_t _intervalSecs;
  const ClockMs _steadyMs;
  const ClockMs _wallMs;

  mutable std::mutex csvMutex;  // guards everything below
  int _directoryFd = -1;
  // Only its descriptor is written (pwrite at _wholeBytes); its buffer is never used.
  FILE* csvFile = nullptr;
  uint64_t csvCreatedMs = 0;
  std::string _path;
  uint64_t _wholeBytes = 0;    // where the last whole line of the file ends
  bool _headerStored = false;  // the file begins with its header line
  bool _cutPending = false;    // bytes of a failed write follow _wholeBytes and must go first
  bool _closedForGood = false;
  uint64_t _refusedAfterClose = 0;
  uint64_t _rowsLost = 0;
  LogLimiter _writeFailureLines;
  LogLimiter _createFailureLines;    // "failed to create csv file"
  LogLimiter _unsafeDirectoryLines;  // "metrics directory is not safe"
};

// Start-up, main thread, after the settings are in place: opens the service's metrics directory
// once (creating it 0750 when metrics are enabled). A directory that is not safe turns metrics off
// (metricsEnabled false, metricsDirectory empty) with the error line "metrics directory is not
// safe: %s (%s)", and the service runs on. False when metrics are off afterwards.
bool openServiceMetricsDirectory();

// Housekeeping: removeFilesOlderThan on the service's metrics directory, through the descriptor
// opened by openServiceMetricsDirectory; when that directory has gone from its path (or none was
// opened), on the directory found there now if it passes the same checks (never made here). 0
// when there is none. Main thread only.
size_t pruneMetricsDirectory(int64_t ageSecs);

// The service's metrics files, in `metricsDirectory` with `metricsIntervalSecs` (read on first
// use, so only after the settings are in place). Any thread. closeCsvFile is the shutdown's: it
// closes the file for good (MetricsCsvWriter::closeForGood), and csvRowsNotWritten counts the rows
// not stored: lost to failed writes or for want of a file, and handed in after the close.
void createCsvFile();
void writeToCsv(const char* row);
void closeCsvFile();
void checkCsvFile();
uint64_t csvRowsNotWritten();

// Deletes every regular file directly in the directory whose modification time is at least ageSecs
// seconds before now; directories, symbolic links and other entries are never deleted, and
// subdirectories are not entered. Entries are examined and removed relative to the directory's
// descriptor (fstatat without following links, unlinkat), so nothing outside it can be reached.
// Returns the number of files chosen for deletion. A null, empty or over-long directory sets errno
// (EINVAL, ENAMETOOLONG) and returns 0; a directory that cannot be opened, or that is a symbolic
// link, returns 0. The clock is Utils::wallClockMs unless nowSecs is given.
size_t removeFilesOlderThan(const char* directory, int64_t ageSecs);
size_t removeFilesOlderThan(const char* directory, int64_t ageSecs, int64_t nowSecs);
size_t removeFilesOlderThan(int directoryFd, int64_t ageSecs, int64_t nowSecs);
