/*
 * Tests the Utils environment, path and file helpers on real files and variables. The areas
 * covered are lookups with typed defaults, $@{NAME} expansion, the choice of temporary directory,
 * path splitting, directory creation and resolution, locked text reads and writes, refusal of
 * FIFOs, directories and devices, listing, and tree removal. ScopedEnv records each variable's
 * value before its first change and restores it on destruction, so tests leave the environment as
 * they found it. UtilsFilesTest gives each test a fresh directory under the system temporary path
 * and deletes it afterwards. Lock behaviour is checked from outside through flock on a separate
 * descriptor and through /proc/locks. Calls that might block run under std::async with timeouts,
 * so a hang becomes a failure.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/ILogger.h"
#include "shared/UtilsFiles.h"
#include "support/CapturingLogger.h"

namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and restores their previous values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Puts back every saved value. A variable that was unset before the scope is unset again rather
  // than left empty.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const char* name, const char* value) {
    save(name);
    setenv(name, value, 1);
  }
  void unset(const char* name) {
    save(name);
    unsetenv(name);
  }

 private:
  void save(const char* name) {
    // Only the first save of a name is kept, so changing the same variable twice still restores
    // the value from before the scope.
    if (saved_.count(name) != 0) return;
    const char* value = getenv(name);
    // std::nullopt marks "unset" so it stays distinct from a variable set to "".
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory per test, removed with everything in it afterwards.
class UtilsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "utilsfiles-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern then names the created
    // directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  void writeFile(const std::string& relative, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete on return.
    std::ofstream(path(relative), std::ios::binary) << content;
  }
  static std::string contentOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
};

TEST(UtilsEnvTest, GetEnvCopiesABoundedValue) {
  ScopedEnv env;
  env.set("VTL_TEST_VALUE", "abcdef");
  env.unset("VTL_TEST_UNSET");

  char buffer[4];
  // At most size-1 characters are copied, plus a NUL: "abcdef" into 4 bytes gives "abc".
  EXPECT_TRUE(Utils::getEnv("VTL_TEST_VALUE", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "abc");
  // A null buffer with size 0 still reports that the variable exists.
  EXPECT_TRUE(Utils::getEnv("VTL_TEST_VALUE", nullptr, 0));

  memcpy(buffer, "xyz", 4);
  EXPECT_FALSE(Utils::getEnv("VTL_TEST_UNSET", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "xyz") << "an unset variable leaves the buffer untouched";
}

TEST(UtilsEnvTest, TypedGettersWithDefaults) {
  // getEnvBool returns the default only when the variable is unset. "yes", "True", "1", "t" and
  // "12" read true, while "0", "no", "", "-3" and " 5" read false whatever the default. getEnvInt
  // takes a whole integer, allowing a leading space (" 5" gives 5), and falls back to 7 on
  // trailing junk ("12abc") or non-numbers. getEnvString returns the raw value, even when empty.
  const struct {
    const char* value;  // null: unset
    bool boolWithDefaultTrue;
    bool boolWithDefaultFalse;
    int intWithDefault7;
  } cases[] = {
      {"yes", true, true, 7},   {"True", true, true, 7},   {"1", true, true, 1},
      {"t", true, true, 7},     {"0", false, false, 0},    {"no", false, false, 7},
      {"", false, false, 7},    {nullptr, true, false, 7}, {"12", true, true, 12},
      {"12abc", true, true, 7}, {"-3", false, false, -3},  {" 5", false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    ScopedEnv env;
    if (c.value != nullptr) {
      env.set("VTL_TEST_TYPED", c.value);
    } else {
      env.unset("VTL_TEST_TYPED");
    }
    EXPECT_EQ(Utils::getEnvBool("VTL_TEST_TYPED", true), c.boolWithDefaultTrue);
    EXPECT_EQ(Utils::getEnvBool("VTL_TEST_TYPED", false), c.boolWithDefaultFalse);
    EXPECT_EQ(Utils::getEnvInt("VTL_TEST_TYPED", 7), c.intWithDefault7);
    EXPECT_EQ(Utils::getEnvString("VTL_TEST_TYPED", "dflt"), c.value != nullptr ? c.value : "dflt");
  }
  ScopedEnv env;
  env.unset("VTL_TEST_TYPED");
  // With a null default, an unset variable reads as "".
  EXPECT_EQ(Utils::getEnvString("VTL_TEST_TYPED", nullptr), "");
  // setEnv returns 0 on success. ScopedEnv still restores the variable, since the unset above
  // saved its earlier state.
  EXPECT_EQ(Utils::setEnv("VTL_TEST_TYPED", "v"), 0);
  EXPECT_EQ(Utils::getEnvString("VTL_TEST_TYPED", nullptr), "v");
}

TEST(UtilsEnvTest, ExpandEnvironment) {
  ScopedEnv env;
  env.set("VTL_HOME", "/h");
  // This value itself holds a reference, so expansion must run again over the substituted text.
  env.set("VTL_OUTER", "<$@{VTL_HOME}>");
  env.unset("VTL_UNSET");
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"pre-$@{VTL_HOME}-post", "pre-/h-post"},
      {"$@{VTL_HOME}$@{VTL_HOME}", "/h/h"},
      {"a$@{VTL_UNSET}b", "ab"},
      {"x$@{VTL_OUTER}y", "x</h>y"},  // a reference brought in by a value expands in turn
      {"no refs", "no refs"},
      {"open $@{VTL_HOME", "open $@{VTL_HOME"},
      {"$@{VTL_HOME} then $@{", "/h then $@{"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utils::expandEnvironment(c.text), c.expected);
  }
  EXPECT_EQ(Utils::expandEnvironment(nullptr), "");
}

TEST(UtilsEnvTest, ExpandEnvironmentStopsOnSelfReference) {
  ScopedEnv env;
  // Grows by one level per pass: left in place after the pass limit.
  env.set("VTL_SELF", "[$@{VTL_SELF}]");
  const std::string once = Utils::expandEnvironment("$@{VTL_SELF}");
  EXPECT_NE(once.find("$@{VTL_SELF}"), std::string::npos);
  // Thirty-two brackets on each side mean the reference was replaced 32 times before expansion
  // stopped.
  EXPECT_EQ(once, std::string(32, '[') + "$@{VTL_SELF}" + std::string(32, ']'));

  // Doubles on every pass: the text stays bounded rather than growing to gigabytes.
  env.set("VTL_TWICE", "$@{VTL_TWICE}$@{VTL_TWICE}");
  const std::string twice = Utils::expandEnvironment("$@{VTL_TWICE}");
  EXPECT_NE(twice.find("$@{VTL_TWICE}"), std::string::npos);
  // Doubling 32 times would need billions of copies. Only a cap of 1 MiB is checked, with the
  // reference still present.
  EXPECT_LE(twice.size(), 1u << 20);
}

TEST(UtilsEnvTest, TempDirectoryChoice) {
  const struct {
    const char* tmp;
    const char* temp;
    const char* tmpdir;
    const char* userprofile;
    const char* expected;
  } cases[] = {
      {"/var/tmp///", nullptr, nullptr, nullptr, "/var/tmp"},
      {"", "/x", nullptr, nullptr, "/x"},
      {nullptr, nullptr, "/y\\", "/z", "/y"},
      {nullptr, nullptr, nullptr, "/z/", "/z"},
      {nullptr, nullptr, nullptr, nullptr, "/tmp"},
      {"///", nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Traced by the expected value because any of the four inputs may be null.
    SCOPED_TRACE(c.expected);
    ScopedEnv env;
    const std::pair<const char*, const char*> vars[] = {
        {"TMP", c.tmp}, {"TEMP", c.temp}, {"TMPDIR", c.tmpdir}, {"USERPROFILE", c.userprofile}};
    for (const auto& [name, value] : vars) {
      if (value != nullptr) {
        env.set(name, value);
      } else {
        env.unset(name);
      }
    }
    EXPECT_EQ(Utils::getTempDirectory(), c.expected);
  }
  ScopedEnv env;
  env.set("TMP", std::string(2000, 'a').c_str());
  // A 2000-character value comes back capped at 1023 characters.
  EXPECT_EQ(Utils::getTempDirectory().size(), 1023u);
}

TEST(UtilsPathTest, PathParts) {
  const struct {
    const char* path;
    const char* name;
    const char* stem;
    const char* extension;
    const char* parent;
  } cases[] = {
      {"dir/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz", "dir"},
      {"dir/.profile", ".profile", ".profile", "", "dir"},
      {"dir/a.", "a.", "a", "", "dir"},
      {"a/b/c.txt", "c.txt", "c", "txt", "b"},
      {"a\\b\\c.txt", "c.txt", "c", "txt", "b"},
      {"a//b//", "", "", "", "a"},
      {"/a", "a", "a", "", ""},
      {"a/b", "b", "b", "", "a"},
      {"plain.txt", "plain.txt", "plain", "txt", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Utils::fileName(c.path), c.name);
    EXPECT_EQ(Utils::fileNameWithoutExtension(c.path), c.stem);
    EXPECT_EQ(Utils::fileExtension(c.path), c.extension);
    EXPECT_EQ(Utils::parentDirectoryName(c.path), c.parent);
  }
  EXPECT_EQ(Utils::etcPath("hosts"), "/etc/hosts");
  // A null name yields the bare "/etc".
  EXPECT_EQ(Utils::etcPath(nullptr), "/etc");
}

TEST_F(UtilsFilesTest, MkdirsCreatesEveryLevel) {
  EXPECT_TRUE(Utils::mkdirs(path("a/b/c").c_str(), 0755));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_TRUE(Utils::mkdirs(path("a/b/c").c_str(), 0755)) << "existing is fine";
  // A backslash is treated as a separator here too, creating x/y.
  EXPECT_TRUE(Utils::mkdirs(path("x\\y").c_str(), 0755));
  EXPECT_TRUE(fs::is_directory(path("x/y")));
  EXPECT_TRUE(Utils::mkdirs(path("t/").c_str(), 0755));

  writeFile("file", "x");
  // Fails when a regular file sits where a directory is needed, whether as an ancestor or as the
  // target itself.
  EXPECT_FALSE(Utils::mkdirs(path("file/sub").c_str(), 0755)) << "a file in the way";
  EXPECT_FALSE(Utils::mkdirs(path("file").c_str(), 0755)) << "a file is not the directory";
  EXPECT_FALSE(Utils::mkdirs("", 0755));
  EXPECT_FALSE(Utils::mkdirs(nullptr, 0755));
}

TEST_F(UtilsFilesTest, CreateTempFile) {
  const std::string file = Utils::createTempFile(root_.c_str(), "pre-");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.rfind(root_ + "/pre-", 0), 0u);
  // The name is the directory, '/', the 4-character prefix "pre-" and 6 unique characters.
  EXPECT_EQ(file.size(), root_.size() + 1 + 4 + 6);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_NE(Utils::createTempFile(root_.c_str(), "pre-"), file);

  EXPECT_EQ(Utils::createTempFile(path("missing").c_str(), "p"), "");

  ScopedEnv env;
  env.set("TMP", root_.c_str());
  // A null directory makes createTempFile use the temporary directory, which comes from TMP here.
  const std::string inTemp = Utils::createTempFile(nullptr, "t");
  EXPECT_EQ(inTemp.rfind(root_ + "/t", 0), 0u);
}

TEST_F(UtilsFilesTest, ResolveDirectory) {
  CapturingLogger logger;
  // Held in an optional so the capturing logger can be uninstalled before the final checks.
  std::optional<ScopedGlobalLogger> capturing(&logger);
  ScopedEnv env;
  env.set("TMP", path("tmp").c_str());
  env.set("VTL_DATA", path("srv").c_str());
  env.set("VTL_EMPTY", "");
  env.unset("VTL_UNSET");
  writeFile("plainfile", "x");
  ASSERT_TRUE(Utils::mkdirs(path("existing").c_str(), 0755));

  const struct {
    std::string dir;
    std::string expected;
    const char* logged;  // expected log line, or null
    int level;
  } cases[] = {
      {"$VTL_DATA", path("srv/logs"), nullptr, 0},
      {"", path("tmp/logs"), nullptr, 0},
      {path("existing"), path("existing"), nullptr, 0},  // a literal path gets no suffix
      {path("new/deep"), path("new/deep"), nullptr, 0},
      // An unset (or empty) variable falls back to the temporary directory.
      {"$VTL_UNSET", path("tmp/logs"), nullptr, 0},
      {"$VTL_EMPTY", path("tmp/logs"), nullptr, 0},
      {path("plainfile"), path("tmp/logs"), "directory '%s' is not a directory", ILogger::kFatal},
      {path("plainfile/sub"), path("tmp/logs"), "directory '%s' does not exist", ILogger::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string dir = c.dir;
    Utils::resolveDirectory(dir, "/logs");
    EXPECT_EQ(dir, c.expected);
    // Whatever the route, the resulting directory must exist afterwards.
    EXPECT_TRUE(fs::is_directory(dir));
    // take() drains the captured lines, so each row sees only its own log output.
    const std::vector<CapturingLogger::Line> lines = logger.take();
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      char expected[1024];
      snprintf(expected, sizeof(expected), c.logged, c.dir.c_str());
      EXPECT_EQ(lines[0].text, expected);
      EXPECT_EQ(lines[0].tag, "Utils");
      EXPECT_EQ(lines[0].level, c.level);
    }
  }
  capturing.reset();
  // Nothing may be created under the literal reference's name.
  EXPECT_FALSE(fs::exists("$VTL_UNSET"));
  EXPECT_FALSE(fs::exists("$VTL_UNSET/logs"));

  // Without a logger the fall-back still happens.
  ScopedGlobalLogger none(nullptr);
  std::string dir = path("plainfile");
  // With a null suffix, the fall-back is the bare temporary directory.
  Utils::resolveDirectory(dir, nullptr);
  EXPECT_EQ(dir, path("tmp"));
}

TEST_F(UtilsFilesTest, ReadTextFile) {
  writeFile("text", "hello\nworld");
  writeFile("empty", "");
  writeFile("nul", std::string("ab\0cd", 5));
  ASSERT_TRUE(Utils::mkdirs(path("dir").c_str(), 0755));
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"text", "hello\nworld"}, {"empty", ""}, {"nul", "ab"}, {"missing", ""}, {"dir", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utils::readTextFile(path(c.name).c_str()), c.expected);
  }
  EXPECT_EQ(Utils::readTextFile(nullptr), "");
}

TEST_F(UtilsFilesTest, ReadersShareTheLock) {
  // Invariant: a reader holding the shared lock does not stall another reader. Were the read
  // lock exclusive, the second read would block until the first lock is released.
  writeFile("shared", "content");
  FILE* holder = Utils::openLockedFile(path("shared").c_str(), "r", Utils::kLockShared);
  ASSERT_NE(holder, nullptr);
  auto read =
      std::async(std::launch::async, [&] { return Utils::readTextFile(path("shared").c_str()); });
  const bool finished = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  Utils::closeLockedFile(holder);  // lets a blocked reader finish either way
  EXPECT_TRUE(finished) << "the reader waited for another reader's lock";
  EXPECT_EQ(read.get(), "content");
}

// True once some process or thread waits for a flock lock on the file (Linux /proc/locks shows
// waiters with "->").
bool someoneWaitsForLock(const std::string& file) {
  // Matches lines naming the file's inode (":<inode> "), of type FLOCK, and marked "->" as a
  // waiter.
  struct stat info;
  if (stat(file.c_str(), &info) != 0) return false;
  char inode[64];
  snprintf(inode, sizeof(inode), ":%lu ", static_cast<unsigned long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(UtilsFilesTest, WriterTruncatesOnlyUnderTheLock) {
  // Invariant: while a reader holds its lock, a writer neither empties nor changes the file.
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks to see the writer wait";
  const std::string file = path("locked");
  writeFile("locked", "old content");
  FILE* reader = Utils::openLockedFile(file.c_str(), "r", Utils::kLockShared);
  ASSERT_NE(reader, nullptr);
  auto write =
      std::async(std::launch::async, [&] { return Utils::writeTextFile(file.c_str(), "new"); });
  bool waiting = false;
  // Polls with yields until the writer shows up waiting. At that point it has opened the file but
  // not yet taken its lock, so the content must be unchanged.
  for (int i = 0; i < 1000000 && !waiting; ++i) {
    waiting = someoneWaitsForLock(file);
    if (!waiting) std::this_thread::yield();
  }
  if (waiting) {
    EXPECT_EQ(contentOf(file), "old content") << "truncated before the lock was held";
  } else {
    ADD_FAILURE() << "the writer never waited for the reader's lock";
  }
  // Releasing the shared lock lets the writer proceed, and its text must then be complete.
  Utils::closeLockedFile(reader);
  EXPECT_TRUE(write.get());
  EXPECT_EQ(contentOf(file), "new");
}

TEST_F(UtilsFilesTest, WriteTextFile) {
  // A umask of 022 makes the default mode for new files 0644 predictably; the old mask is restored
  // later.
  const mode_t oldMask = umask(022);
  const std::string file = path("out");
  EXPECT_TRUE(Utils::writeTextFile(file.c_str(), "a longer first text"));
  EXPECT_EQ(contentOf(file), "a longer first text");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_TRUE(Utils::writeTextFile(file.c_str(), "short"));
  EXPECT_EQ(contentOf(file), "short") << "the old tail must be truncated";
  EXPECT_TRUE(Utils::writeTextFile(file.c_str(), ""));
  EXPECT_EQ(contentOf(file), "");

  const std::string secret = path("secret");
  EXPECT_TRUE(Utils::writeTextFile(secret.c_str(), "key", 0600));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0600));
  EXPECT_TRUE(Utils::writeTextFile(file.c_str(), "again", 0600));
  // An existing file keeps its mode; the mode argument applies only when the file is created.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644)) << "mode is for new files only";
  umask(oldMask);

  EXPECT_FALSE(Utils::writeTextFile(path("missing/out").c_str(), "x"));
  // The directory itself is refused as a write target.
  EXPECT_FALSE(Utils::writeTextFile(root_.c_str(), "x"));
  EXPECT_FALSE(Utils::writeTextFile(file.c_str(), nullptr));
  EXPECT_EQ(contentOf(file), "again") << "a refused write leaves the file alone";
  EXPECT_FALSE(Utils::writeTextFile(nullptr, "x"));
  if (access("/dev/full", W_OK) == 0) {
    // Every write to /dev/full fails with "no space", so writeTextFile must report failure rather
    // than success.
    EXPECT_FALSE(Utils::writeTextFile("/dev/full", "lost")) << "a failed write is a failure";
  }
}

// Neither helper may wait for the peer of a FIFO, nor treat a directory or a device as a file:
// each returns its failure result at once. Every call runs on a helper thread; should one block,
// the test opens the FIFO itself (which releases the call) and fails instead of hanging.
TEST_F(UtilsFilesTest, FifosDirectoriesAndDevicesFailAtOnce) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(Utils::mkdirs(path("dir").c_str(), 0755));
  // A FIFO with no peer, a directory, and a character device that never ends.
  const std::string targets[] = {fifo, path("dir"), "/dev/zero"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto read = std::async(std::launch::async, [&] { return Utils::readTextFile(target.c_str()); });
    auto write = std::async(std::launch::async,
                            [&] { return Utils::writeTextFile(target.c_str(), "text"); });
    const bool readReturned = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool writeReturned =
        write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(readReturned);
    EXPECT_TRUE(writeReturned);
    if (!readReturned || !writeReturned) {
      // Both ends at once: releases a reader or a writer blocked in its open.
      const int peer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      read.wait();
      write.wait();
      if (peer >= 0) close(peer);
      // The hung row's results are not checked further; the failed expectations above already
      // record the hang.
      continue;
    }
    EXPECT_EQ(read.get(), "");
    EXPECT_FALSE(write.get());
  }

  // A FIFO with a reader waiting is still not a file to write into.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(Utils::writeTextFile(fifo.c_str(), "text"));
  char byte = 0;
  // With no writer left, read returns 0 or -1, never a byte.
  EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
  close(reader);
}

TEST_F(UtilsFilesTest, LockedFileFunctions) {
  const std::string file = path("lock");
  writeFile("lock", "x");
  // Null handles are accepted: lockFile returns false, and the other two calls do nothing.
  EXPECT_FALSE(Utils::lockFile(nullptr, Utils::kLockExclusive));
  Utils::unlockFile(nullptr);
  Utils::closeLockedFile(nullptr);
  EXPECT_EQ(Utils::openLockedFile(path("missing").c_str(), "r", Utils::kLockShared), nullptr);

  // Another open file description sees the lock, as another process would.
  const int probe = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  FILE* locked = Utils::openLockedFile(file.c_str(), "r+", Utils::kLockExclusive);
  ASSERT_NE(locked, nullptr);
  EXPECT_NE(flock(probe, LOCK_SH | LOCK_NB), 0);
  Utils::unlockFile(locked);
  EXPECT_EQ(flock(probe, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(flock(probe, LOCK_UN), 0);

  // Relocking the same handle turns its exclusive lock into a shared one, which admits other
  // readers but still blocks a writer.
  EXPECT_TRUE(Utils::lockFile(locked, Utils::kLockShared));
  EXPECT_EQ(flock(probe, LOCK_SH | LOCK_NB), 0) << "shared with another reader";
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(flock(probe, LOCK_UN), 0);
  Utils::closeLockedFile(locked);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "closing releases the lock";
  EXPECT_EQ(flock(probe, LOCK_UN), 0);

  // Mode 0 opens the file without taking any lock.
  FILE* unlocked = Utils::openLockedFile(file.c_str(), "r", 0);
  ASSERT_NE(unlocked, nullptr);
  EXPECT_TRUE(Utils::lockFile(unlocked, 7)) << "an unknown mode means no lock";
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  Utils::closeLockedFile(unlocked);
  close(probe);
}

TEST_F(UtilsFilesTest, ListingAndEmptiness) {
  ASSERT_TRUE(Utils::mkdirs(path("d/sub").c_str(), 0755));
  const std::string d = path("d");
  // Subdirectories do not count as content. A missing path and "" also count as empty.
  EXPECT_TRUE(Utils::isDirectoryEmpty(d.c_str())) << "only a subdirectory";
  writeFile("d/a.json", "{}");
  writeFile("d/b.JSON", "{}");
  writeFile("d/c", "");
  writeFile("d/.profile", "");
  fs::create_symlink(path("d/a.json"), path("d/link.json"));
  EXPECT_FALSE(Utils::isDirectoryEmpty(d.c_str()));
  EXPECT_TRUE(Utils::isDirectoryEmpty(path("missing").c_str()));
  EXPECT_TRUE(Utils::isDirectoryEmpty(""));

  const char* const json[] = {"json", nullptr};
  const char* const profile[] = {"profile", nullptr};
  const char* const several[] = {"JSON", "", "json", nullptr};
  // Extensions match case-sensitively, so "json" skips b.JSON. Only regular files are listed, so
  // the symlink link.json and the directory sub never appear. An empty entry in the list matches
  // files with no extension, such as "c".
  EXPECT_EQ(sorted(Utils::listFiles(d.c_str(), json)), (std::vector<std::string>{"a.json"}));
  EXPECT_EQ(Utils::listFiles(d.c_str(), profile), (std::vector<std::string>{".profile"}));
  EXPECT_EQ(sorted(Utils::listFiles(d.c_str(), several)),
            (std::vector<std::string>{"a.json", "b.JSON", "c"}));
  EXPECT_EQ(sorted(Utils::listFiles(d.c_str(), nullptr)),
            (std::vector<std::string>{".profile", "a.json", "b.JSON", "c"}));
  // The listing includes the "." and ".." entries.
  EXPECT_EQ(sorted(Utils::listSubdirectories(d.c_str())),
            (std::vector<std::string>{".", "..", "sub"}));

  EXPECT_TRUE(Utils::listFiles(path("missing").c_str(), nullptr).empty());
  const std::string tooLong(5000, 'a');
  errno = 0;
  EXPECT_TRUE(Utils::listSubdirectories(tooLong.c_str()).empty());
  // A 5000-character path fails with ENAMETOOLONG, and a null directory fails with EINVAL, both
  // left in errno.
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_TRUE(Utils::listFiles(nullptr, nullptr).empty());
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(UtilsFilesTest, RemoveDirectoryTreeCountsAndDoesNotFollowLinks) {
  ASSERT_TRUE(Utils::mkdirs(path("tree/empty").c_str(), 0755));
  writeFile("tree/one", "1");
  writeFile("tree/two", "2");
  // Every removed file and directory counts one: one, two, empty and tree make 4.
  EXPECT_EQ(Utils::removeDirectoryTree(path("tree").c_str()), 4);
  EXPECT_FALSE(fs::exists(path("tree")));

  // A link to a directory outside the tree is unlinked; the directory behind it stays whole.
  ASSERT_TRUE(Utils::mkdirs(path("outside").c_str(), 0755));
  writeFile("outside/keep", "k");
  ASSERT_TRUE(Utils::mkdirs(path("tree2/nested/deeper").c_str(), 0755));
  writeFile("tree2/nested/deeper/f", "f");
  fs::create_directory_symlink(path("outside"), path("tree2/nested/link"));
  fs::create_symlink(path("outside/keep"), path("tree2/filelink"));
  // filelink + link + f, plus 1 for each of deeper, nested and tree2.
  EXPECT_EQ(Utils::removeDirectoryTree(path("tree2").c_str()), 6);
  EXPECT_FALSE(fs::exists(path("tree2")));
  EXPECT_EQ(contentOf(path("outside/keep")), "k");

  // A missing path and a null path both return 1.
  EXPECT_EQ(Utils::removeDirectoryTree(path("missing").c_str()), 1);
  EXPECT_EQ(Utils::removeDirectoryTree(nullptr), 1);

  writeFile("single", "s");
  EXPECT_EQ(Utils::removeFile(path("single").c_str()), 0);
  // The second removal of the same file returns non-zero because the file is gone.
  EXPECT_NE(Utils::removeFile(path("single").c_str()), 0);
  ASSERT_TRUE(Utils::mkdirs(path("dir").c_str(), 0755));
  EXPECT_EQ(Utils::removeDirectory(path("dir").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("dir")));
}

}  // namespace
