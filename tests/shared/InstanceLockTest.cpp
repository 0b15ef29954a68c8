#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/InstanceLock.h"
#include "shared/UtilsEncoding.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The holder line must be exactly one JSON object followed by one line feed.
nlohmann::json parseHolderLine(const std::string& file) {
  const std::string text = contentOf(file);
  EXPECT_FALSE(text.empty());
  if (text.empty()) return nlohmann::json();
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  return nlohmann::json::parse(text.substr(0, text.size() - 1), nullptr, false);
}

// A fresh lock directory (0755) per test, removed afterwards.
class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "instancelock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    internal::setInstanceLockOpenHook(nullptr);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string root_;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstReleases) {
  InstanceLock first;
  InstanceLock second;
  ASSERT_EQ(first.acquire("app", "key", root_), 0) << first.getLastError();
  EXPECT_TRUE(first.isHeld());
  EXPECT_EQ(first.getPath(), root_ + "/app-key.lock");
  EXPECT_EQ(first.getInstanceKey(), "key");

  // Two objects of one process exclude each other like two processes.
  EXPECT_EQ(second.acquire("app", "key", root_), 1);
  EXPECT_FALSE(second.isHeld());
  EXPECT_EQ(second.getLastError(), "");
  // Another key is another role.
  InstanceLock other;
  EXPECT_EQ(other.acquire("app", "other", root_), 0);

  first.release();
  EXPECT_FALSE(first.isHeld());
  first.release();  // not held: nothing happens
  EXPECT_EQ(second.acquire("app", "key", root_), 0);

  const nlohmann::json line = parseHolderLine(second.getPath());
  EXPECT_EQ(line.value("pid", -1), static_cast<int>(getpid()));
  EXPECT_EQ(contentOf(second.getPath()).rfind("{\"pid\":" + std::to_string(getpid()) + ",", 0), 0u);
}

TEST_F(InstanceLockTest, IdentityLocksShareOneFilePerIdentity) {
  InstanceLock first;
  InstanceLock same;
  InstanceLock different;
  ASSERT_EQ(first.acquireForIdentity("app", "host", "user", root_), 0) << first.getLastError();
  EXPECT_EQ(first.getInstanceKey(), Utils::identityFingerprint("app", "host", "user"));
  EXPECT_EQ(first.getInstanceKey().size(), 64u);
  EXPECT_EQ(same.acquireForIdentity("app", "host", "user", root_), 1);
  EXPECT_EQ(different.acquireForIdentity("app", "host", "other", root_), 0);
}

// File names are sanitised, while the line keeps the texts as given and stays one valid JSON line
// whatever they hold.
TEST_F(InstanceLockTest, HostileNamesGiveSanitisedFileNameAndOneValidLine) {
  struct Case {
    std::string app;
    std::string key;
    std::string fileName;
    std::string appInLine;  // as parsed back
  };
  const std::vector<Case> cases = {
      {"my app/x", "k 1", "my_app_x-k_1.lock", "my app/x"},
      {"../../etc/x", "k", "______etc_x-k.lock", "../../etc/x"},
      {"quote\"", "back\\slash", "quote_-back_slash.lock", "quote\""},
      {"line\nfeed", "tab\tkey", "line_feed-tab_key.lock", "line\nfeed"},
      {"bad\xff\xfeutf8", "k", "bad__utf8-k.lock", "bad\xEF\xBF\xBD\xEF\xBF\xBDutf8"},
      {"", "", "-.lock", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    InstanceLock lock;
    ASSERT_EQ(lock.acquire(c.app, c.key, root_), 0) << lock.getLastError();
    EXPECT_EQ(lock.getPath(), root_ + "/" + c.fileName);
    const nlohmann::json line = parseHolderLine(lock.getPath());
    ASSERT_TRUE(line.is_object());
    std::vector<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
    // nlohmann::json sorts keys on parse; check the order in the text itself.
    const std::string text = contentOf(lock.getPath());
    EXPECT_LT(text.find("\"pid\""), text.find("\"ts\""));
    EXPECT_LT(text.find("\"ts\""), text.find("\"app\""));
    EXPECT_LT(text.find("\"app\""), text.find("\"instanceKey\""));
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(line.value("app", std::string("?")), c.appInLine);
    EXPECT_TRUE(line["ts"].is_number_integer());
    EXPECT_GT(line["ts"].get<int64_t>(), 1600000000000);  // milliseconds, not seconds
  }
}

TEST_F(InstanceLockTest, EmptyDirectoryMeansVornmarkUnderTheTemporaryDirectory) {
  const char* saved = getenv("TMP");
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(setenv("TMP", (root_ + "/tmp/").c_str(), 1), 0);
  InstanceLock lock;
  const int result = lock.acquire("app", "key", "");
  const std::string expectedDir = root_ + "/tmp/vornmark/instance-locks";
  if (previous) {
    setenv("TMP", previous->c_str(), 1);
  } else {
    unsetenv("TMP");
  }
  ASSERT_EQ(result, 0) << lock.getLastError();
  EXPECT_EQ(lock.getPath(), expectedDir + "/app-key.lock");
  struct stat info;
  ASSERT_EQ(stat(expectedDir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0775 & ~mask);
}

// Errors give 2 and a text naming the cause; an object that held a lock before a failing acquire
// holds nothing afterwards (the role is free for others).
TEST_F(InstanceLockTest, ErrorsReleaseThePreviousLockAndNameTheCause) {
  std::ofstream(root_ + "/file") << "x";
  ASSERT_EQ(mkdir((root_ + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((root_ + "/open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((root_ + "/sticky").c_str(), 0777), 0);
  ASSERT_EQ(chmod((root_ + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((root_ + "/foreign").c_str(), 0755), 0);
  const bool canChown = chown((root_ + "/foreign").c_str(), 65534, 65534) == 0;

  struct Case {
    std::string dir;
    int result;
    std::string error;  // prefix of getLastError()
  };
  std::vector<Case> cases = {
      {root_ + "/file/sub", 2, "unable to create lock directory: " + root_ + "/file/sub"},
      {root_ + "/open", 2, "unsafe lock directory: " + root_ + "/open"},
      {root_ + "/sticky", 0, ""},
  };
  if (canChown) {
    cases.push_back({root_ + "/foreign", 2, "unsafe lock directory: " + root_ + "/foreign"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    InstanceLock lock;
    ASSERT_EQ(lock.acquire("app", "held", root_), 0) << lock.getLastError();
    EXPECT_EQ(lock.acquire("app", "key", c.dir), c.result);
    EXPECT_EQ(lock.getLastError(), c.error);
    EXPECT_EQ(lock.isHeld(), c.result == 0);
    EXPECT_EQ(lock.getInstanceKey(), "key");
    InstanceLock other;
    EXPECT_EQ(other.acquire("app", "held", root_), 0) << "the earlier lock was not released";
  }
}

// A name planted as a link to a victim file: the victim is neither truncated nor written, nor
// locked.
TEST_F(InstanceLockTest, PlantedLinksLeaveTheirTargetUntouched) {
  const std::string victim = root_ + "/victim";
  const std::string victimText = "precious\n";
  const std::string lockPath = root_ + "/app-key.lock";
  for (const bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    std::ofstream(victim) << victimText;
    ASSERT_EQ(symbolic ? symlink(victim.c_str(), lockPath.c_str())
                       : link(victim.c_str(), lockPath.c_str()),
              0);
    InstanceLock lock;
    EXPECT_EQ(lock.acquire("app", "key", root_), 2);
    EXPECT_EQ(lock.getLastError(), "lock file is not a regular file: " + lockPath);
    EXPECT_FALSE(lock.isHeld());
    EXPECT_EQ(contentOf(victim), victimText);
    ASSERT_EQ(unlink(lockPath.c_str()), 0);
    ASSERT_EQ(unlink(victim.c_str()), 0);
  }
}

// A file renamed away and replaced between our open and our flock: the lock must end on the file
// that the name names, or the acquire fails.
TEST_F(InstanceLockTest, FileReplacedBetweenOpenAndLock) {
  struct Case {
    int replacements;
    int result;
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 2}, Case{100, 2}}) {
    SCOPED_TRACE(c.replacements);
    int done = 0;
    internal::setInstanceLockOpenHook([&](const std::string& path) {
      if (done >= c.replacements) return;
      ++done;
      ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
      std::ofstream(path) << "";
    });
    InstanceLock lock;
    EXPECT_EQ(lock.acquire("app", "key", root_), c.result);
    internal::setInstanceLockOpenHook(nullptr);
    if (c.result == 0) {
      // Another acquirer opens the file now at the path: it must find it locked.
      InstanceLock other;
      EXPECT_EQ(other.acquire("app", "key", root_), 1);
      EXPECT_FALSE(contentOf(lock.getPath()).empty());
    } else {
      EXPECT_FALSE(lock.isHeld());
      EXPECT_EQ(lock.getLastError(), "lock file keeps being replaced: " + lock.getPath());
    }
  }

  // The directory itself moved away and replaced by an unchecked one: nothing is created in the
  // new one, and the lock is not taken on a file the path no longer reaches.
  const std::string dir = root_ + "/locks";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  internal::setInstanceLockOpenHook([&](const std::string&) {
    if (fs::exists(dir + ".old")) return;
    ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  });
  InstanceLock lock;
  EXPECT_EQ(lock.acquire("app", "key", dir), 2);
  internal::setInstanceLockOpenHook(nullptr);
  EXPECT_FALSE(lock.isHeld());
  EXPECT_TRUE(fs::is_empty(dir));
}

// Kills and reaps a child process that a failed assertion would otherwise leave running.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A holder in another process: 1 while it lives; once it is killed the lock is free without any
// clean-up, and the takeover rewrites the line with the new pid.
TEST_F(InstanceLockTest, LockOfAKilledProcessIsTakenOver) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    InstanceLock lock;
    const char status = lock.acquire("app", "key", root_) == 0 ? 'y' : 'n';
    if (::write(ready[1], &status, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ChildGuard guard{child};
  close(ready[1]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  close(ready[0]);
  ASSERT_EQ(status, 'y');

  InstanceLock lock;
  EXPECT_EQ(lock.acquire("app", "key", root_), 1);
  EXPECT_EQ(parseHolderLine(root_ + "/app-key.lock").value("pid", -1), child);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  guard.pid = -1;
  EXPECT_EQ(lock.acquire("app", "key", root_), 0) << lock.getLastError();
  EXPECT_EQ(parseHolderLine(lock.getPath()).value("pid", -1), static_cast<int>(getpid()));
}

// A holder that starts a long-running program and exits: the program must not keep the lock.
TEST_F(InstanceLockTest, ProgramStartedByTheHolderDoesNotKeepTheLock) {
  // Orphans are re-parented to this process so that it can reap the program; the guard declared
  // later (the program's) is destroyed first.
  struct SubreaperScope {
    ~SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper;
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(report[0]);
    InstanceLock lock;
    if (lock.acquire("app", "key", root_) != 0) _exit(1);
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleepPath, seconds, nullptr};
    pid_t program = -1;
    if (posix_spawn(&program, sleepPath, nullptr, nullptr, argv, environ) != 0) _exit(2);
    if (::write(report[1], &program, sizeof program) != sizeof program) _exit(3);
    _exit(0);
  }
  close(report[1]);
  pid_t program = -1;
  const bool gotPid = read(report[0], &program, sizeof program) == sizeof program;
  close(report[0]);
  ChildGuard programGuard{gotPid ? program : -1};
  int wstatus = 0;
  ASSERT_EQ(waitpid(holder, &wstatus, 0), holder);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;

  InstanceLock lock;
  EXPECT_EQ(lock.acquire("app", "key", root_), 0) << lock.getLastError();
  EXPECT_TRUE(gotPid);
}

}  // namespace
