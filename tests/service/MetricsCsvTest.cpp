#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "service/MetricsCsv.h"
#include "service/ServiceState.h"
#include "shared/UtilsFiles.h"
#include "support/CapturingLogger.h"
#include "support/FakeLogClock.h"

namespace {

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vtl-metrics-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) path = made;
  }
  ~TempDir() {
    if (!path.empty()) Utils::removeDirectoryTree(path.c_str());
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
      }
      closedir(dir);
    }
    return names;
  }
  std::string path;
};

std::string readFile(const std::string& path) { return Utils::readTextFile(path.c_str()); }

int64_t utcMs(int year, int month, int day, int hour, int minute, int second) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return static_cast<int64_t>(timegm(&parts)) * 1000;
}

// A disk that fills up, for one scope: files this process writes cannot grow past `bytes`
// (RLIMIT_FSIZE). SIGXFSZ is ignored meanwhile, as the daemon ignores it, so a write across the cap
// stores what fits and the next one fails with EFBIG, as on a full file system.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = saved;
    cap.rlim_cur = bytes;
    applied = setrlimit(RLIMIT_FSIZE, &cap) == 0;
  }
  ~FileSizeCap() { lift(); }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

  // Space returns.
  void lift() {
    if (!applied) return;
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    applied = false;
  }
  bool applied = false;

 private:
  rlimit saved{};
  void (*previous)(int) = SIG_DFL;
};

// How many of the next ftruncate calls of this process fail with EIO (see ftruncate below).
std::atomic<int> truncateFailuresLeft{0};

// For one scope, the next `count` ftruncate calls fail as on a disk that reports an I/O error.
class TruncateFailures {
 public:
  explicit TruncateFailures(int count) { truncateFailuresLeft.store(count); }
  ~TruncateFailures() { truncateFailuresLeft.store(0); }
  TruncateFailures(const TruncateFailures&) = delete;
  TruncateFailures& operator=(const TruncateFailures&) = delete;
  int left() const { return truncateFailuresLeft.load(); }
};

// A writer on a temporary directory with clocks the test moves.
class MetricsWriterTest : public testing::Test {
 protected:
  std::unique_ptr<MetricsCsvWriter> makeWriter(const std::string& directory) {
    return std::make_unique<MetricsCsvWriter>(
        directory, 30, [this] { return steadyMs; }, [this] { return wallMs; });
  }

  TempDir dir;
  uint64_t steadyMs = 5000;
  uint64_t wallMs = static_cast<uint64_t>(utcMs(2026, 3, 1, 12, 0, 5));
};

TEST(MetricsCsvTest, HeaderHasTheFifteenColumns) {
  EXPECT_EQ(std::string(kMetricsCsvHeader).size(), 171u);
  EXPECT_EQ(std::string(kMetricsCsvHeader),
            "date,time,intervalSecs,type,info,audioSecondsRead,audioSecondsWritten,charsRead,"
            "charsWritten,audioBytesRead,audioBytesWritten,textBytesRead,textBytesWritten,execMs,"
            "execOps");
}

TEST(MetricsCsvTest, InfoIsAQuotedFieldThatCannotBreakARow) {
  struct Case {
    const char* info;
    const char* quoted;
  };
  const Case cases[] = {
      {"a", "\"a\""},
      {"", "\"\""},
      {"one, two", "\"one, two\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"x\",\"forged\",1\ny", "\"x\"\",\"\"forged\"\",1 y\""},
      {"cr\rlf\r\n", "\"cr lf  \""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(csvQuoted(c.info), c.quoted);
  }
}

TEST(MetricsCsvTest, RowBodyKeepsEveryNumberAndItsQuotesWhenTheNameIsLong) {
  MetricsCounters counters;
  counters.execMs = 123456789;
  counters.execOps = 42;
  struct Case {
    const char* name;
    std::string info;
  };
  const Case cases[] = {
      {"plain", std::string(600, 'n')},
      {"quotes", std::string(600, '"')},
      {"two-byte characters",
       [] {
         std::string s;
         for (int k = 0; k < 400; ++k) s += "\xC3\xA9";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char body[kMetricsRowBodySize];
    const int length =
        formatMetricsRowBody(body, sizeof body, "translation", c.info.c_str(), counters);
    ASSERT_GT(length, 0);
    const std::string text = body;
    EXPECT_EQ(text.size(), static_cast<size_t>(length));
    EXPECT_LE(text.size(), kMetricsRowBodySize - 1);
    EXPECT_EQ(text.rfind("translation,\"", 0), 0u);
    const std::string tail = "\",0.000,0.000,0,0,0,0,0,0,123456789,42";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Inside the field every quote is doubled, so the count of quotes is even.
    const std::string field = text.substr(13, text.size() - tail.size() - 13);
    EXPECT_EQ(std::count(field.begin(), field.end(), '"') % 2, 0);
    // No UTF-8 sequence is cut: the last byte of the field is not a lead byte.
    if (!field.empty()) {
      EXPECT_NE(static_cast<unsigned char>(field.back()) & 0xC0, 0xC0);
    }
  }
}

TEST_F(MetricsWriterTest, WritesTheHeaderAndRowsIntoAFileNamedAfterItsCreation) {
  auto writer = makeWriter(dir.path + "/nested/metrics");
  MetricsCounters counters;
  counters.audioSecondsWritten = 16000 * 0.5 / 8000;
  counters.charsRead = 11;
  counters.audioBytesWritten = 16000;
  counters.textBytesRead = 11;
  counters.execMs = 420;
  counters.execOps = 1;
  char body[kMetricsRowBodySize];
  ASSERT_GT(formatMetricsRowBody(body, sizeof body, "transcription", "a", counters), 0);
  writer->writeRow(body);

  const std::string path = dir.path + "/nested/metrics/vtl-azure-20260301-120005.csv";
  EXPECT_EQ(writer->currentPath(), path);
  EXPECT_EQ(readFile(path), std::string(kMetricsCsvHeader) +
                                "\n2026-03-01,12:00:05,30,transcription,\"a\",0.000,1.000,11,0,0,"
                                "16000,11,0,420,1\n");

  wallMs += 61000;
  writer->writeRow("synthesis,\"a\",0.500,0.000,0,5,8000,0,0,5,10,1");
  const std::string text = readFile(path);
  EXPECT_NE(text.find("\n2026-03-01,12:01:06,30,synthesis,\"a\",0.500,"), std::string::npos);
}

TEST_F(MetricsWriterTest, ReplacesTheFileAtTheFirstRowTwelveHoursAfterItsCreation) {
  auto writer = makeWriter(dir.path);
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,1");
  const std::string first = writer->currentPath();

  steadyMs += kMetricsFileLifetimeMs - 1;
  wallMs += kMetricsFileLifetimeMs - 1;
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,2");
  EXPECT_EQ(writer->currentPath(), first) << "a file takes rows for just under 12 hours";

  steadyMs += 1;
  wallMs += 1;
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,3");
  const std::string second = writer->currentPath();
  EXPECT_EQ(second, dir.path + "/vtl-azure-20260302-000005.csv");
  EXPECT_EQ(dir.entries().size(), 2u);

  const std::string old = readFile(first);
  EXPECT_NE(old.find(",2\n"), std::string::npos);
  EXPECT_EQ(old.find(",3\n"), std::string::npos);
  EXPECT_EQ(readFile(second), std::string(kMetricsCsvHeader) +
                                  "\n2026-03-02,00:00:05,30,transcription,\"a\",0.000,0.000,0,0,0,"
                                  "0,0,0,0,3\n");

  // check() rotates on the same age and creates a file when there is none.
  steadyMs += kMetricsFileLifetimeMs;
  wallMs += 1000;
  writer->check();
  EXPECT_EQ(writer->currentPath(), dir.path + "/vtl-azure-20260302-000006.csv");
  writer->close();
  EXPECT_EQ(writer->currentPath(), "");
  writer->check();
  EXPECT_NE(writer->currentPath(), "");
}

TEST_F(MetricsWriterTest, DropsRowsWithoutAUsableDirectoryAndRetriesLater) {
  auto none = makeWriter("");
  none->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,1");
  none->check();
  EXPECT_EQ(none->currentPath(), "");
  EXPECT_EQ(none->rowsNotStored(), 0u) << "no directory: metrics have no place, nothing is lost";

  auto ignored = makeWriter(dir.path + "/ignored");
  ignored->writeRow("");
  ignored->writeRow(nullptr);
  EXPECT_TRUE(dir.entries().empty()) << "an empty row creates nothing";

  const std::string blocker = dir.path + "/blocker";
  std::ofstream(blocker) << "a file where the directory should be";
  auto blocked = makeWriter(blocker + "/metrics");
  blocked->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,1");
  EXPECT_EQ(blocked->currentPath(), "");
  EXPECT_EQ(blocked->rowsNotStored(), 1u) << "a row without a file is lost";

  ASSERT_EQ(unlink(blocker.c_str()), 0);
  blocked->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,2");
  ASSERT_NE(blocked->currentPath(), "");
  EXPECT_EQ(blocked->rowsNotStored(), 1u);
  const std::string text = readFile(blocked->currentPath());
  EXPECT_EQ(text.find(",1\n"), std::string::npos) << "the dropped row stays lost";
  EXPECT_NE(text.find(",2\n"), std::string::npos);
}

// The shutdown's close is for good: a row that a pipeline still running hands in afterwards makes
// no file again, is not written, and is counted for the shutdown's warning.
TEST_F(MetricsWriterTest, RowsAfterTheCloseForGoodAreCountedNotWritten) {
  auto writer = makeWriter(dir.path);
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,1");
  const std::string path = writer->currentPath();
  ASSERT_NE(path, "");
  writer->closeForGood();
  EXPECT_EQ(writer->rowsRefusedAfterClose(), 0u);
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,2");
  writer->check();
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,3");
  writer->writeRow("");  // not a row: not counted
  EXPECT_EQ(writer->rowsRefusedAfterClose(), 2u);
  EXPECT_EQ(writer->rowsNotStored(), 2u);
  EXPECT_EQ(writer->currentPath(), "");
  EXPECT_EQ(dir.entries().size(), 1u) << "no file made after the close";
  const std::string text = readFile(path);
  EXPECT_NE(text.find(",1\n"), std::string::npos);
  EXPECT_EQ(text.find(",2\n"), std::string::npos);
  EXPECT_EQ(text.find(",3\n"), std::string::npos);
}

// A row is stored whole or counted as lost. When the disk fills up (here: the file size cap) in the
// middle of a row, that row is cut off again and every row that does not fit is lost: one limited
// error line with the count of rows lost, no "wrote to csv file" for any of them, and the count
// in rowsNotStored (the shutdown's). Once space returns, the next row starts on a line of its own
// and the file holds whole lines only. A header that did not fit is written with that row.
// Under a cap the file always ends with its last whole row; the row after space returns is
// shorter than what the failed write had stored, so that nothing but the cut-back can remove it.
TEST_F(MetricsWriterTest, ARowIsStoredWholeOrCountedAsLost) {
  const std::string header = std::string(kMetricsCsvHeader) + "\n";
  // Rows under the cap name a long pipeline, the one after it a short one.
  const std::string longInfo(100, 'p');
  auto row = [](int k, const std::string& info) {
    return "transcription,\"" + info + "\",0.000,0.000,0,0,0,0,0,0,0," + std::to_string(k);
  };
  auto line = [&row](int k, const std::string& info) {
    return "2026-03-01,12:00:05,30," + row(k, info) + "\n";
  };
  const size_t rowBytes = line(1, longInfo).size();
  struct Case {
    const char* name;
    rlim_t cap;       // the file cannot grow past this
    int storedFirst;  // rows that fit under the cap
  };
  const Case cases[] = {
      {"the disk fills in the middle of a row", header.size() + 2 * rowBytes + rowBytes / 2, 2},
      {"the disk fills in the middle of the header", header.size() / 2, 0},
  };
  constexpr int kLostWhileTimeStands = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    FakeLogClock clock;
    CapturingLogger logger;
    ScopedGlobalLogger installed(&logger);
    auto writer = makeWriter(caseDir.path);
    int next = 1;
    std::string expected = header;
    FileSizeCap cap(c.cap);
    ASSERT_TRUE(cap.applied);
    for (int k = 0; k < c.storedFirst; ++k, ++next) {
      writer->writeRow(row(next, longInfo).c_str());
      expected += line(next, longInfo);
    }
    for (int k = 0; k < kLostWhileTimeStands; ++k, ++next) {
      writer->writeRow(row(next, longInfo).c_str());
    }
    clock.advance(LogLimiter::kDefaultIntervalMs);
    writer->writeRow(row(next++, longInfo).c_str());
    const uint64_t lostUnderTheCap = writer->rowsNotStored();
    const std::string path = writer->currentPath();
    ASSERT_FALSE(path.empty());
    // The header goes with the first row stored: until then the file holds nothing.
    EXPECT_EQ(readFile(path), c.storedFirst > 0 ? expected : "") << "the cap still holds";
    cap.lift();
    const std::string shortInfo = "a";
    ASSERT_LT(line(next, shortInfo).size(), c.cap - (c.storedFirst > 0 ? expected.size() : 0))
        << "the row after the cap is shorter than the part of a row the cap let in";
    writer->writeRow(row(next, shortInfo).c_str());
    expected += line(next, shortInfo);

    EXPECT_EQ(lostUnderTheCap, static_cast<uint64_t>(kLostWhileTimeStands + 1));
    EXPECT_EQ(writer->rowsNotStored(), lostUnderTheCap) << "the row after space returned is stored";
    EXPECT_EQ(caseDir.entries().size(), 1u) << "one file all along";
    EXPECT_EQ(readFile(path), expected);

    std::vector<std::string> errors;
    size_t wrote = 0;
    for (const CapturingLogger::Line& logged : logger.lines()) {
      if (logged.level == ILogger::kError) errors.push_back(logged.text);
      if (logged.text == "wrote to csv file") ++wrote;
    }
    EXPECT_EQ(wrote, static_cast<size_t>(c.storedFirst + 1)) << "only for rows stored";
    const std::string failed =
        "failed to write to csv file '" + path + "': " + std::strerror(EFBIG) + "; ";
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  failed + "rows lost so far: 1",
                  failed + "rows lost so far: " + std::to_string(kLostWhileTimeStands + 1) + " (" +
                      std::to_string(kLostWhileTimeStands - 1) + " more like this left out)",
              }));
  }
}

// A cut-back that fails itself (an I/O error) leaves part of a row in the file: it is cut off
// before the next row is written, even when that row is shorter than the part.
TEST_F(MetricsWriterTest, APartOfARowThatCouldNotBeCutOffGoesBeforeTheNextRow) {
  const std::string header = std::string(kMetricsCsvHeader) + "\n";
  const std::string stored = "transcription,\"" + std::string(100, 'p') + "\",1";
  const std::string shortRow = "synthesis,\"a\",2";
  const std::string prefix = "2026-03-01,12:00:05,30,";
  CapturingLogger logger;
  ScopedGlobalLogger installed(&logger);
  auto writer = makeWriter(dir.path);
  writer->writeRow(stored.c_str());
  const std::string path = writer->currentPath();
  ASSERT_FALSE(path.empty());
  const std::string whole = header + prefix + stored + "\n";
  ASSERT_EQ(readFile(path), whole);
  {
    const size_t fragment = 2 * (prefix + shortRow).size();
    FileSizeCap cap(whole.size() + fragment);
    ASSERT_TRUE(cap.applied);
    TruncateFailures failing(1);
    writer->writeRow(stored.c_str());
    EXPECT_EQ(failing.left(), 0) << "the cut-back was tried";
    EXPECT_EQ(readFile(path).size(), whole.size() + fragment) << "the part stayed";
  }
  writer->writeRow(shortRow.c_str());
  EXPECT_EQ(readFile(path), whole + prefix + shortRow + "\n");
  EXPECT_EQ(writer->rowsNotStored(), 1u);
}

// Nobody but the daemon may aim its metrics files or its pruning: with the metrics directory
// replaced by a link, opened to others, or with links planted inside it, nothing outside the
// directory is deleted or written, and each refusal is logged.
// A metrics directory the daemon cannot use fails every row of every pipeline, and each row tries
// again: one line per interval, whichever way it fails, carrying the count of those left out.
TEST_F(MetricsWriterTest, ADirectoryThatCannotTakeTheFileIsLoggedOncePerInterval) {
  const std::string metrics = dir.path + "/metrics";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* line;
  };
  const Case cases[] = {
      {"a link at the file's name",
       [&] {
         ASSERT_EQ(mkdir(metrics.c_str(), 0750), 0);
         ASSERT_EQ(symlink("/nowhere", (metrics + "/vtl-azure-20260301-120005.csv").c_str()), 0);
       },
       "failed to create csv file '"},
      {"a directory writable by others",
       [&] {
         ASSERT_EQ(mkdir(metrics.c_str(), 0700), 0);
         ASSERT_EQ(chmod(metrics.c_str(), 0777), 0);
       },
       "metrics directory is not safe: "},
  };
  constexpr int kRows = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Utils::removeDirectoryTree(metrics.c_str());
    unlink(metrics.c_str());
    c.prepare();
    FakeLogClock clock;
    CapturingLogger logger;
    ScopedGlobalLogger installed(&logger);
    auto writer = makeWriter(metrics);
    for (int k = 0; k < kRows; ++k) writer->writeRow("transcription,\"a\",0,0,0,0,0,0,0,0,0,1");
    clock.advance(LogLimiter::kDefaultIntervalMs);
    writer->writeRow("transcription,\"a\",0,0,0,0,0,0,0,0,0,1");

    EXPECT_EQ(writer->rowsNotStored(), static_cast<uint64_t>(kRows + 1));
    std::vector<std::string> errors;
    for (const CapturingLogger::Line& line : logger.lines()) {
      if (line.level == ILogger::kError && line.text.rfind(c.line, 0) == 0) {
        errors.push_back(line.text);
      }
    }
    ASSERT_EQ(errors.size(), 2u);
    const std::string note = leftOutNote(kRows - 1);
    EXPECT_EQ(errors[1].compare(errors[1].size() - note.size(), note.size(), note), 0) << errors[1];
  }
}

TEST_F(MetricsWriterTest, NothingOutsideTheMetricsDirectoryIsEverTouched) {
  const int64_t now = static_cast<int64_t>(wallMs / 1000);
  const int64_t age = 30 * 86400;
  const timeval ancient[2] = {{static_cast<time_t>(now - 400 * 86400), 0},
                              {static_cast<time_t>(now - 400 * 86400), 0}};
  const std::string outside = dir.path + "/outside";
  const std::string metrics = dir.path + "/metrics";
  const std::string firstFile = "vtl-azure-20260301-120005.csv";
  auto makeOld = [&](const std::string& path) {
    std::ofstream(path) << "keep";
    ASSERT_EQ(utimes(path.c_str(), ancient), 0);
  };
  auto makeDirectory = [&](mode_t mode) {
    ASSERT_EQ(mkdir(metrics.c_str(), 0700), 0);
    ASSERT_EQ(chmod(metrics.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool unsafe;
    bool writes;       // the writer creates its file
    const char* line;  // expected in an error line
    size_t pruned;     // files pruned through the directory's descriptor
    std::set<std::string> leftInMetrics;
  };
  const Case cases[] = {
      {"a symbolic link as the directory",
       [&] { ASSERT_EQ(symlink(outside.c_str(), metrics.c_str()), 0); },
       true,
       false,
       "metrics directory is not safe: ",
       0,
       {}},
      {"a directory writable by others",
       [&] { makeDirectory(0777); },
       true,
       false,
       "metrics directory is not safe: ",
       0,
       {}},
      {"a sticky directory writable by others",
       [&] { makeDirectory(01777); },
       false,
       true,
       "",
       0,
       {firstFile}},
      {"a link at the next file's name",
       [&] {
         makeDirectory(0750);
         ASSERT_EQ(symlink((outside + "/victim.csv").c_str(), (metrics + "/" + firstFile).c_str()),
                   0);
       },
       false,
       false,
       "failed to create csv file",
       0,
       {firstFile}},
      {"a hard link at the next file's name",
       [&] {
         makeDirectory(0750);
         ASSERT_EQ(link((outside + "/victim.csv").c_str(), (metrics + "/" + firstFile).c_str()), 0);
       },
       false,
       false,
       "failed to create csv file",
       0,
       {firstFile}},
      {"a subdirectory and a link among old files",
       [&] {
         makeDirectory(0750);
         makeOld(metrics + "/old.csv");
         ASSERT_EQ(mkdir((metrics + "/sub").c_str(), 0750), 0);
         makeOld(metrics + "/sub/deep.csv");
         ASSERT_EQ(utimes((metrics + "/sub").c_str(), ancient), 0);
         ASSERT_EQ(symlink((outside + "/old.csv").c_str(), (metrics + "/link.csv").c_str()), 0);
         ASSERT_EQ(lutimes((metrics + "/link.csv").c_str(), ancient), 0);
       },
       false,
       true,
       "",
       1,
       {"sub", "link.csv", firstFile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Utils::removeDirectoryTree(outside.c_str());
    Utils::removeDirectoryTree(metrics.c_str());
    unlink(metrics.c_str());
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    makeOld(outside + "/old.csv");
    std::ofstream(outside + "/victim.csv") << "keep";
    c.prepare();
    CapturingLogger logger;
    ScopedGlobalLogger installed(&logger);

    const MetricsDirectory opened = openMetricsDirectory(metrics, true);
    EXPECT_EQ(opened.unsafe, c.unsafe) << opened.reason;
    EXPECT_EQ(opened.fd >= 0, !c.unsafe) << opened.reason;
    if (opened.fd >= 0) {
      EXPECT_EQ(removeFilesOlderThan(opened.fd, age, now), c.pruned);
      close(opened.fd);
    }
    EXPECT_EQ(removeFilesOlderThan(metrics.c_str(), age, now), 0u) << "nothing more to prune";
    auto writer = makeWriter(metrics);
    writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,1");
    EXPECT_EQ(!writer->currentPath().empty(), c.writes);
    writer.reset();

    bool logged = c.line[0] == '\0';
    for (const CapturingLogger::Line& line : logger.lines()) {
      if (line.level == ILogger::kError && line.text.find(c.line) != std::string::npos)
        logged = true;
    }
    EXPECT_TRUE(logged) << c.line;
    EXPECT_EQ(readFile(outside + "/old.csv"), "keep");
    EXPECT_EQ(readFile(outside + "/victim.csv"), "keep");
    TempDir view;
    view.path = outside;
    EXPECT_EQ(view.entries(), (std::set<std::string>{"old.csv", "victim.csv"}));
    view.path.clear();
    if (!c.unsafe) {
      view.path = metrics;
      EXPECT_EQ(view.entries(), c.leftInMetrics);
      view.path.clear();
    }
  }
}

// A metrics directory removed or replaced while the daemon runs is made again, with the checks of
// start-up, and rows resume there; a file deleted while open is replaced. Nothing written in the
// meantime reaches the old directory, and a link planted where the directory was is refused (the
// row is dropped with the error lines) until the place is the daemon's own again.
TEST_F(MetricsWriterTest, RowsResumeInADirectoryMadeAgainAfterItWasRemoved) {
  const std::string metrics = dir.path + "/metrics";
  const std::string old = dir.path + "/metrics.old";
  const std::string outside = dir.path + "/outside";
  struct Case {
    const char* name;
    std::function<void()> takeAway;
  };
  const Case cases[] = {
      {"directory removed", [&] { ASSERT_TRUE(Utils::removeDirectoryTree(metrics.c_str())); }},
      {"directory renamed away", [&] { ASSERT_EQ(rename(metrics.c_str(), old.c_str()), 0); }},
      {"directory replaced by another",
       [&] {
         ASSERT_EQ(rename(metrics.c_str(), old.c_str()), 0);
         ASSERT_EQ(mkdir(metrics.c_str(), 0700), 0);
       }},
      {"open file deleted",
       [&] {
         TempDir view;
         view.path = metrics;
         for (const std::string& name : view.entries()) {
           ASSERT_EQ(unlink((metrics + "/" + name).c_str()), 0);
         }
         view.path.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Utils::removeDirectoryTree(metrics.c_str());
    Utils::removeDirectoryTree(old.c_str());
    wallMs = static_cast<uint64_t>(utcMs(2026, 3, 1, 12, 0, 5));
    CapturingLogger logger;
    ScopedGlobalLogger installed(&logger);
    auto writer = makeWriter(metrics);
    writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,1");
    ASSERT_EQ(writer->currentPath(), metrics + "/vtl-azure-20260301-120005.csv");
    c.takeAway();

    wallMs += 30000;
    steadyMs += 30000;
    writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,2");
    const std::string path = metrics + "/vtl-azure-20260301-120035.csv";
    EXPECT_EQ(writer->currentPath(), path);
    EXPECT_EQ(readFile(path), std::string(kMetricsCsvHeader) +
                                  "\n2026-03-01,12:00:35,30,transcription,\"a\",0.000,0.000,0,0,0,"
                                  "0,0,0,0,2\n");
    struct stat info {};
    ASSERT_EQ(lstat(metrics.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 0027, 0u) << "made again as the daemon's own";
    const std::string oldText = readFile(old + "/vtl-azure-20260301-120005.csv");
    EXPECT_EQ(oldText.find(",2\n"), std::string::npos) << "no row went to the old directory";
    for (const CapturingLogger::Line& line : logger.lines()) {
      EXPECT_NE(line.level, ILogger::kError) << line.text;
    }
    wallMs += 30000;
    steadyMs += 30000;
    writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,3");
    EXPECT_EQ(writer->currentPath(), path) << "the new file takes the following rows";
    EXPECT_NE(readFile(path).find(",3\n"), std::string::npos);
  }

  SCOPED_TRACE("a link planted where the directory was");
  Utils::removeDirectoryTree(metrics.c_str());
  wallMs = static_cast<uint64_t>(utcMs(2026, 3, 1, 12, 0, 5));
  ASSERT_EQ(mkdir(outside.c_str(), 0750), 0);
  CapturingLogger logger;
  ScopedGlobalLogger installed(&logger);
  auto writer = makeWriter(metrics);
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,1");
  ASSERT_NE(writer->currentPath(), "");
  ASSERT_TRUE(Utils::removeDirectoryTree(metrics.c_str()));
  ASSERT_EQ(symlink(outside.c_str(), metrics.c_str()), 0);
  wallMs += 30000;
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,2");
  EXPECT_EQ(writer->currentPath(), "");
  TempDir view;
  view.path = outside;
  EXPECT_TRUE(view.entries().empty()) << "nothing is written through the link";
  view.path.clear();
  bool unsafe = false;
  bool failed = false;
  for (const CapturingLogger::Line& line : logger.lines()) {
    if (line.level != ILogger::kError) continue;
    unsafe |= line.text.rfind("metrics directory is not safe: " + metrics + " (", 0) == 0;
    failed |= line.text.rfind("failed to create csv file '", 0) == 0;
  }
  EXPECT_TRUE(unsafe);
  EXPECT_TRUE(failed);

  ASSERT_EQ(unlink(metrics.c_str()), 0);
  wallMs += 30000;
  writer->writeRow("transcription,\"a\",0.000,0.000,0,0,0,0,0,0,0,3");
  ASSERT_EQ(writer->currentPath(), metrics + "/vtl-azure-20260301-120105.csv");
  EXPECT_NE(readFile(writer->currentPath()).find(",3\n"), std::string::npos);
}

// As root every directory is the daemon's own: one handed to another user is not.
TEST_F(MetricsWriterTest, ADirectoryOwnedByAnotherUserIsNotSafe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  const std::string metrics = dir.path + "/metrics";
  ASSERT_EQ(mkdir(metrics.c_str(), 0750), 0);
  ASSERT_EQ(chown(metrics.c_str(), 65534, 65534), 0);
  const MetricsDirectory opened = openMetricsDirectory(metrics, true);
  EXPECT_TRUE(opened.unsafe);
  EXPECT_EQ(opened.fd, -1);
  EXPECT_EQ(opened.reason, "owned by user 65534");
}

// At start-up an unsafe directory turns metrics off, with one error line, and the service runs on.
TEST(MetricsServiceDirectoryTest, AnUnsafeDirectoryTurnsMetricsOff) {
  TempDir dir;
  const std::string metrics = dir.path + "/open";
  ASSERT_EQ(mkdir(metrics.c_str(), 0700), 0);
  ASSERT_EQ(chmod(metrics.c_str(), 0777), 0);
  ServiceSettings settings;
  settings.metricsEnabled = true;
  settings.metricsDirectory = metrics;
  applyServiceSettings(settings);
  CapturingLogger logger;
  ScopedGlobalLogger installed(&logger);
  EXPECT_FALSE(openServiceMetricsDirectory());
  EXPECT_FALSE(metricsEnabled);
  EXPECT_STREQ(metricsDirectory, "");
  EXPECT_EQ(pruneMetricsDirectory(0), 0u);
  const auto lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "metrics directory is not safe: " + metrics + " (writable by group or others)");
  applyServiceSettings(ServiceSettings());
}

// The main loop's pruning follows a directory that was removed and made again, and takes it only
// when it passes the checks of start-up.
TEST(MetricsServiceDirectoryTest, PruningFollowsTheDirectoryMadeAgain) {
  TempDir dir;
  const std::string metrics = dir.path + "/metrics";
  ServiceSettings settings;
  settings.metricsEnabled = true;
  settings.metricsDirectory = metrics;
  applyServiceSettings(settings);
  CapturingLogger logger;
  ScopedGlobalLogger installed(&logger);
  ASSERT_TRUE(openServiceMetricsDirectory());
  auto plantOld = [&] {
    const std::string path = metrics + "/old.csv";
    std::ofstream(path) << "x";
    const timeval ancient[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimes(path.c_str(), ancient), 0);
  };
  plantOld();
  EXPECT_EQ(pruneMetricsDirectory(86400), 1u);

  ASSERT_TRUE(Utils::removeDirectoryTree(metrics.c_str()));
  EXPECT_EQ(pruneMetricsDirectory(86400), 0u) << "nothing there, and pruning makes nothing";
  struct stat info {};
  EXPECT_NE(lstat(metrics.c_str(), &info), 0);

  ASSERT_EQ(mkdir(metrics.c_str(), 0777), 0);
  ASSERT_EQ(chmod(metrics.c_str(), 0777), 0);
  plantOld();
  EXPECT_EQ(pruneMetricsDirectory(86400), 0u) << "a directory open to others is not taken";
  ASSERT_EQ(chmod(metrics.c_str(), 0750), 0);
  EXPECT_EQ(pruneMetricsDirectory(86400), 1u);
  EXPECT_TRUE(logger.lines().empty());
  applyServiceSettings(ServiceSettings());
}

// Pruning, in a real directory, with a fixed "now".
TEST(MetricsPruneTest, DeletesOnlyRegularFilesAtLeastTheAgeOld) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const int64_t now = 1'900'000'000;
  const int64_t day = 86400;
  const int64_t age = 30 * day;
  auto makeFile = [&](const std::string& name, int64_t ageSecs) {
    const std::string path = dir.path + "/" + name;
    std::ofstream(path) << "x";
    const timeval times[2] = {{static_cast<time_t>(now - ageSecs), 0},
                              {static_cast<time_t>(now - ageSecs), 0}};
    EXPECT_EQ(utimes(path.c_str(), times), 0);
  };
  makeFile("young.csv", 29 * day + 23 * 3600);
  makeFile("exact.csv", age);
  makeFile("old.txt", age + 1);
  makeFile("future.csv", -day);
  ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0755), 0);
  makeFile("sub/deep.csv", 400 * day);  // never entered
  const timeval ancient[2] = {{static_cast<time_t>(now - 400 * day), 0},
                              {static_cast<time_t>(now - 400 * day), 0}};
  ASSERT_EQ(utimes((dir.path + "/sub").c_str(), ancient), 0);
  ASSERT_EQ(symlink((dir.path + "/young.csv").c_str(), (dir.path + "/link.csv").c_str()), 0);
  ASSERT_EQ(lutimes((dir.path + "/link.csv").c_str(), ancient), 0);

  EXPECT_EQ(removeFilesOlderThan((dir.path + "//").c_str(), age, now), 2u);
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"young.csv", "future.csv", "sub", "link.csv"}));
  struct stat info {};
  EXPECT_EQ(stat((dir.path + "/sub/deep.csv").c_str(), &info), 0);

  EXPECT_EQ(removeFilesOlderThan(dir.path.c_str(), age, now), 0u) << "nothing left to delete";
  EXPECT_EQ(removeFilesOlderThan(dir.path.c_str(), 65535 * day, now), 0u);
}

TEST(MetricsPruneTest, RefusesMissingAndInvalidDirectories) {
  struct Case {
    const char* name;
    std::string directory;
    bool isNull;
    int error;  // expected errno, 0 for "not checked"
  };
  const Case cases[] = {
      {"null", "", true, EINVAL},
      {"empty", "", false, EINVAL},
      {"too long", "/" + std::string(4095, 'a'), false, ENAMETOOLONG},
      {"missing", "/tmp/vtl-metrics-test-does-not-exist", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(removeFilesOlderThan(c.isNull ? nullptr : c.directory.c_str(), 0), 0u);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

}  // namespace

// Every ftruncate of this test program comes here (a definition in the program takes the place of
// the C library's): the system call itself, unless a TruncateFailures scope wants a failure.
extern "C" int ftruncate(int fd, off_t length) noexcept {
  for (int left = truncateFailuresLeft.load(); left > 0;) {
    if (truncateFailuresLeft.compare_exchange_weak(left, left - 1)) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}
