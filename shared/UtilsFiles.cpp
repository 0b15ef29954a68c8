#include "shared/UtilsFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "shared/ILogger.h"
#include "shared/UtilsText.h"

namespace Utils {

namespace {

constexpr const char* kTag = "Utils";

// Limits of the directory walk: paths live in 4,096-byte buffers on the C side, names in 256.
constexpr size_t kMaxPathLength = 4095;
constexpr size_t kMaxNameLength = 255;
// Environment values copied into bounded buffers.
constexpr size_t kMaxTempDirValue = 1023;
constexpr size_t kMaxExpansionValue = 511;
constexpr size_t kMaxDirectoryValue = 4095;
// A value may refer to itself (directly or through others); the rescans stop after this many
// passes, or once the text has grown this large, leaving the remaining references in place.
constexpr int kMaxExpansionPasses = 32;
constexpr size_t kMaxExpandedLength = 1 << 20;

struct DirEntry {
  std::string name;
  std::string path;
  std::string extension;  // after the last '.' of the name; empty without one
  bool isDirectory = false;
  bool isFile = false;  // regular file; a symbolic link is neither
};

// Reads every entry of path ("." and ".." included, in the order the directory yields them) and
// hands it to visit, which returns false to stop early. Entries with over-long names or paths are
// skipped with errno ENAMETOOLONG; entries lstat cannot examine are skipped. Returns false with
// errno set when the directory cannot be opened. With noFollow a symbolic link at path itself is
// refused rather than followed.
template <typename Visit>
bool walkDirectory(const char* path, bool noFollow, Visit&& visit) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return false;
  }
  const size_t pathLength = strlen(path);
  if (pathLength > kMaxPathLength) {
    errno = ENAMETOOLONG;
    return false;
  }
  DIR* dir = nullptr;
  if (noFollow) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    dir = fdopendir(fd);
    if (dir == nullptr) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
  } else {
    dir = opendir(path);
    if (dir == nullptr) return false;
  }

  DirEntry entry;
  while (const struct dirent* item = readdir(dir)) {
    const size_t nameLength = strlen(item->d_name);
    if (nameLength > kMaxNameLength || pathLength + 1 + nameLength > kMaxPathLength) {
      errno = ENAMETOOLONG;
      continue;
    }
    entry.name.assign(item->d_name, nameLength);
    entry.path.assign(path, pathLength).append(1, '/').append(entry.name);
    struct stat info;
    if (lstat(entry.path.c_str(), &info) != 0) continue;
    const size_t dot = entry.name.rfind('.');
    entry.extension = dot == std::string::npos ? std::string() : entry.name.substr(dot + 1);
    entry.isDirectory = S_ISDIR(info.st_mode);
    entry.isFile = S_ISREG(info.st_mode);
    if (!visit(entry)) break;
  }
  closedir(dir);
  return true;
}

bool isDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

int flockRetrying(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Opens path with flags (plus O_CLOEXEC) without blocking and keeps it only when it is a regular
// file; the descriptor is then switched back to blocking. -1 otherwise, at once: a FIFO without a
// peer, a directory or a device never holds the caller up.
int openRegularFile(const char* path, int flags, mode_t mode) {
  const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat info;
  const int status = fcntl(fd, F_GETFL);
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status < 0 ||
      fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int removeTree(const char* path, bool noFollow) {
  // Collect first and close the directory before descending, so a deep tree does not hold one
  // open descriptor per level.
  std::vector<DirEntry> entries;
  walkDirectory(path, noFollow, [&](const DirEntry& entry) {
    entries.push_back(entry);
    return true;
  });
  int count = 0;
  for (const DirEntry& entry : entries) {
    if (!entry.isDirectory) {
      // Files, symbolic links (also to directories: the link goes, its target stays) and others.
      unlink(entry.path.c_str());
      ++count;
    } else if (!isDotOrDotDot(entry.name)) {
      // The entry was a directory when examined; refuse to follow it should it have become a link.
      count += removeTree(entry.path.c_str(), true);
    }
  }
  if (path != nullptr && *path != '\0') rmdir(path);
  return count + 1;
}

}  // namespace

// ---- Environment ----

bool getEnv(const char* name, char* buffer, size_t size) {
  if (name == nullptr) return false;
  const char* value = getenv(name);
  if (value == nullptr) return false;
  if (buffer == nullptr || size == 0) return true;
  const size_t length = strnlen(value, size - 1);
  memcpy(buffer, value, length);
  buffer[length] = '\0';
  return true;
}

int setEnv(const char* name, const char* value) { return setenv(name, value, 1); }

std::string getEnvString(const char* name, const char* defaultValue) {
  const char* value = name != nullptr ? getenv(name) : nullptr;
  if (value != nullptr) return value;
  return defaultValue != nullptr ? defaultValue : "";
}

int getEnvInt(const char* name, int defaultValue) {
  const char* value = name != nullptr ? getenv(name) : nullptr;
  if (value == nullptr) return defaultValue;
  return parseInt(value, defaultValue);
}

bool getEnvBool(const char* name, bool defaultValue) {
  const char* value = name != nullptr ? getenv(name) : nullptr;
  if (value == nullptr) return defaultValue;
  const char first = value[0];
  return first == 'Y' || first == 'y' || first == 'T' || first == 't' || first == '1';
}

std::string expandEnvironment(const char* text) {
  if (text == nullptr) return std::string();
  std::string result(text);
  for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
    const size_t open = result.find("$@{");
    if (open == std::string::npos) break;
    const size_t close = result.find('}', open + 3);
    if (close == std::string::npos) break;
    const std::string reference = result.substr(open, close + 1 - open);
    const std::string name = reference.substr(3, reference.size() - 4);
    const char* value = getenv(name.c_str());
    std::string replacement;
    if (value != nullptr) replacement.assign(value, strnlen(value, kMaxExpansionValue));
    // A value that refers to itself more than once doubles the text on every pass: stop before
    // a pass would take it beyond the bound.
    if (replacement.size() > reference.size()) {
      size_t occurrences = 0;
      for (size_t at = result.find(reference); at != std::string::npos;
           at = result.find(reference, at + reference.size())) {
        ++occurrences;
      }
      if (result.size() + occurrences * (replacement.size() - reference.size()) >
          kMaxExpandedLength) {
        break;
      }
    }
    result = replaceAll(std::move(result), reference, replacement);
  }
  return result;
}

// ---- Directories and temporary files ----

bool mkdirs(const char* path, mode_t mode) {
  if (path == nullptr || *path == '\0') return false;
  std::string copy(path);
  for (char& c : copy) {
    if (c == '\\') c = '/';
  }
  for (size_t slash = copy.find('/', 1); slash != std::string::npos;
       slash = copy.find('/', slash + 1)) {
    const std::string prefix = copy.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(copy.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return false;
  // EEXIST also comes for a regular file of that name, which is not the directory asked for.
  struct stat info;
  return stat(copy.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string getTempDirectory() {
  std::string dir = "/tmp";
  for (const char* name : {"TMP", "TEMP", "TMPDIR", "USERPROFILE"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') {
      dir.assign(value, strnlen(value, kMaxTempDirValue));
      break;
    }
  }
  return trimRight(dir, "/\\");
}

std::string createTempFile(const char* dir, const char* prefix) {
  std::string base = (dir != nullptr && *dir != '\0') ? std::string(dir) : getTempDirectory();
  if (base.empty()) base = "/tmp";
  char path[4097];
  if (safeSnprintf(path, sizeof(path), "%s/%sXXXXXX", base.c_str(),
                   prefix != nullptr ? prefix : "") < 0) {
    return std::string();
  }
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return std::string();
  close(fd);
  return path;
}

void resolveDirectory(std::string& dir, const char* suffix) {
  if (suffix == nullptr) suffix = "";
  if (!dir.empty() && dir[0] == '$') {
    // "$NAME": the variable's value followed by the suffix. An unset or empty variable must not
    // turn into a directory literally named "$NAME" or into the suffix at the root: it falls back
    // to the temporary directory below, like every other failure.
    const char* value = getenv(dir.c_str() + 1);
    if (value != nullptr && *value != '\0') {
      dir.assign(value, strnlen(value, kMaxDirectoryValue)).append(suffix);
    } else {
      dir.clear();
    }
  }
  if (!dir.empty()) {
    mkdirs(dir.c_str(), 0755);
    struct stat info;
    if (stat(dir.c_str(), &info) != 0) {
      VTL_LOGE(kTag, "directory '%s' does not exist", dir.c_str());
      dir.clear();
    } else if (!S_ISDIR(info.st_mode)) {
      VTL_LOGF(kTag, "directory '%s' is not a directory", dir.c_str());
      dir.clear();
    }
    if (!dir.empty()) return;
  }
  dir = getTempDirectory().append(suffix);
  mkdirs(dir.c_str(), 0755);
}

bool isDirectoryEmpty(const char* path) {
  bool empty = true;
  walkDirectory(path, false, [&](const DirEntry& entry) {
    if (entry.isFile) empty = false;
    return empty;
  });
  return empty;
}

int removeDirectoryTree(const char* path) { return removeTree(path, false); }

std::vector<std::string> listFiles(const char* dir, const char* const* extensions) {
  std::vector<std::string> names;
  const bool ok = walkDirectory(dir, false, [&](const DirEntry& entry) {
    if (!entry.isFile) return true;
    bool wanted = extensions == nullptr;
    for (const char* const* ext = extensions; !wanted && *ext != nullptr; ++ext) {
      wanted = entry.extension == *ext;
    }
    if (wanted) names.push_back(entry.name);
    return true;
  });
  if (!ok) names.clear();
  return names;
}

std::vector<std::string> listSubdirectories(const char* dir) {
  std::vector<std::string> names;
  const bool ok = walkDirectory(dir, false, [&](const DirEntry& entry) {
    if (entry.isDirectory) names.push_back(entry.name);
    return true;
  });
  if (!ok) names.clear();
  return names;
}

int removeFile(const char* path) { return unlink(path); }

int removeDirectory(const char* path) { return rmdir(path); }

std::string etcPath(const char* name) {
  std::string path = "/etc";
  if (name != nullptr) path.append(1, '/').append(name);
  return path;
}

bool isRoot() { return getuid() == 0; }

// ---- Files ----

std::string readTextFile(const char* path) {
  if (path == nullptr) return std::string();
  // Opened without blocking: opening a FIFO with no writer would otherwise wait for one for ever,
  // before any check of what the path names could run.
  const int fd = openRegularFile(path, O_RDONLY, 0);
  if (fd < 0) return std::string();
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return std::string();
  }
  if (!lockFile(file, kLockShared)) {
    fclose(file);
    return std::string();
  }
  std::string content;
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size > 0) {
    try {
      content.resize(static_cast<size_t>(info.st_size));
      if (fread(content.data(), 1, content.size(), file) == content.size()) {
        content.resize(strnlen(content.c_str(), content.size()));
      } else {
        content.clear();
      }
    } catch (const std::exception&) {
      // A file too large to hold (a sparse one costs nothing to make) is a failure like any
      // other: the lock and the file are released below either way.
      content = std::string();
    }
  }
  closeLockedFile(file);
  return content;
}

bool writeTextFile(const char* path, const char* text, mode_t mode) {
  if (path == nullptr || text == nullptr) return false;
  // Opened without O_TRUNC: truncating before the lock is held would let a reader that holds the
  // lock find the file emptied under it. Only a regular file (or one made here) is written: a FIFO
  // or a device is refused at once instead of blocking or swallowing the text.
  const int fd = openRegularFile(path, O_WRONLY | O_CREAT, mode);
  if (fd < 0) return false;
  if (flockRetrying(fd, LOCK_EX) != 0 || ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
  bool ok = true;
  size_t remaining = strlen(text);
  while (ok && remaining > 0) {
    const ssize_t written = write(fd, text, remaining);
    if (written <= 0) {
      // No progress without an interruption would repeat for ever.
      ok = (written < 0 && errno == EINTR);
      continue;
    }
    text += written;
    remaining -= static_cast<size_t>(written);
  }
  // Closing releases the lock; its failure (for example a delayed write error) is a failure.
  if (close(fd) != 0) ok = false;
  return ok;
}

FILE* openLockedFile(const char* path, const char* mode, int lockMode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  FILE* file = fopen(path, mode);
  if (file == nullptr) return nullptr;
  if (!lockFile(file, lockMode)) {
    closeLockedFile(file);
    return nullptr;
  }
  return file;
}

void closeLockedFile(FILE* file) {
  if (file == nullptr) return;
  unlockFile(file);
  fclose(file);
}

bool lockFile(FILE* file, int lockMode) {
  if (file == nullptr) return false;
  if (lockMode != kLockShared && lockMode != kLockExclusive) return true;
  return flockRetrying(fileno(file), lockMode == kLockShared ? LOCK_SH : LOCK_EX) == 0;
}

void unlockFile(FILE* file) {
  if (file == nullptr) return;
  flock(fileno(file), LOCK_UN);
}

// ---- Path parts ----

std::string fileName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string fileNameWithoutExtension(const std::string& path) {
  std::string name = fileName(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string fileExtension(const std::string& path) {
  const std::string name = fileName(path);
  const size_t dot = name.rfind('.');
  return (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot + 1);
}

std::string parentDirectoryName(const std::string& path) {
  if (path.find_first_of("/\\") == std::string::npos) return std::string();
  const std::vector<std::string> parts = tokenize(path, "/\\", false);
  return parts.size() < 2 ? std::string() : parts[parts.size() - 2];
}

}  // namespace Utils
