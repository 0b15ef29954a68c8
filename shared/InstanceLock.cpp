#include "shared/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "shared/UtilsEncoding.h"
#include "shared/UtilsFiles.h"
#include "shared/UtilsProcess.h"
#include "shared/UtilsText.h"
#include "shared/UtilsTime.h"

namespace {

constexpr const char* kDefaultLockSubdirectory = "/vornmark/instance-locks";
constexpr mode_t kDirectoryMode = 0775;
constexpr mode_t kFileMode = 0664;
// A file replaced between our open and our lock makes us start again; after this many attempts
// somebody keeps replacing it and we give up.
constexpr int kMaxLockAttempts = 3;

std::function<void(const std::string&)> g_openHook;

// Closes a descriptor when the scope ends.
struct DescriptorCloser {
  int fd;
  ~DescriptorCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Owned by the effective user or root, and not writable by others unless sticky (where only a
// file's owner may remove or rename it). Group write is allowed: 0775 is the intended mode.
bool isSafeDirectory(int dirFd) {
  struct stat info;
  if (fstat(dirFd, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & S_IWOTH) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// One line of JSON with the keys in this order. Texts that are not valid UTF-8 have the invalid
// bytes replaced, so any name or key gives one parseable line; dump() then cannot throw, and
// allocation failure gives the empty text (no line written).
std::string holderLine(const std::string& app, const std::string& instanceKey) {
  try {
    nlohmann::ordered_json line;
    line["pid"] = Utils::getProcessId();
    line["ts"] = Utils::wallClockMs();
    line["app"] = app;
    line["instanceKey"] = instanceKey;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (...) {
    return std::string();
  }
}

// Empties the file and writes the line at offset 0; failures leave the lock in place, since the
// line only informs.
void writeHolderLine(int fd, const std::string& line) {
  if (line.empty() || ftruncate(fd, 0) != 0) return;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

namespace internal {
void setInstanceLockOpenHook(std::function<void(const std::string& path)> hook) {
  g_openHook = std::move(hook);
}
}  // namespace internal

InstanceLock::InstanceLock() : held(false), fd(-1) {}

InstanceLock::~InstanceLock() { release(); }

int InstanceLock::acquire(const std::string& app, const std::string& key,
                          const std::string& lockDirectory) {
  release();
  instanceKey = key;
  lastError.clear();

  const std::string dir =
      lockDirectory.empty() ? Utils::getTempDirectory() + kDefaultLockSubdirectory : lockDirectory;
  if (!Utils::mkdirs(dir.c_str(), kDirectoryMode)) {
    lastError = "unable to create lock directory: " + dir;
    return kError;
  }
  // The file is opened relative to the directory that was checked: a directory moved away and
  // replaced afterwards cannot make us create or write a file in one that was not checked.
  const DescriptorCloser directory{open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0 || !isSafeDirectory(directory.fd)) {
    lastError = "unsafe lock directory: " + dir;
    return kError;
  }
  const std::string name =
      Utils::sanitizeIdentifier(app) + "-" + Utils::sanitizeIdentifier(key) + ".lock";
  path = dir + "/" + name;

  int result = kError;
  const int lockedFd = _openAndLock(directory.fd, name, result);
  if (lockedFd < 0) return result;

  writeHolderLine(lockedFd, holderLine(app, key));
  fd = lockedFd;
  held = true;
  return kAcquired;
}

int InstanceLock::_openAndLock(int dirFd, const std::string& name, int& result) {
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    // O_NOFOLLOW: a symbolic link planted at the path fails here (ELOOP) instead of leading us to
    // its target.
    const int candidate = openat(dirFd, name.c_str(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kFileMode);
    if (candidate < 0) {
      lastError =
          (errno == ELOOP ? "lock file is not a regular file: " : "unable to open lock file: ") +
          path;
      result = kError;
      return -1;
    }
    // A second hard link means the name may point at somebody else's file: never touch it.
    struct stat opened;
    if (fstat(candidate, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
      ::close(candidate);
      lastError = "lock file is not a regular file: " + path;
      result = kError;
      return -1;
    }
    if (g_openHook) g_openHook(path);

    int rc;
    do {
      rc = flock(candidate, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int error = errno;
      ::close(candidate);
      if (error == EWOULDBLOCK) {
        result = kHeldElsewhere;
      } else {
        lastError = "unable to lock lock file: " + path;
        result = kError;
      }
      return -1;
    }
    // The name may have been given to another file (or removed), or the directory moved, between
    // open and flock; a lock on a file nobody else reaches by the path protects nothing, so start
    // again.
    struct stat named;
    if (lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      return candidate;
    }
    ::close(candidate);
  }
  lastError = "lock file keeps being replaced: " + path;
  result = kError;
  return -1;
}

int InstanceLock::acquireForIdentity(const std::string& app, const std::string& a,
                                     const std::string& b, const std::string& lockDirectory) {
  const std::string key = Utils::identityFingerprint(app, a, b);
  if (key.empty()) {
    // Without a digest every identity would share one file: refuse rather than over-exclude.
    release();
    instanceKey.clear();
    lastError = "unable to compute identity fingerprint";
    return kError;
  }
  return acquire(app, key, lockDirectory);
}

void InstanceLock::release() {
  if (held && fd >= 0) {
    flock(fd, LOCK_UN);
    ::close(fd);
  }
  held = false;
  fd = -1;
}
