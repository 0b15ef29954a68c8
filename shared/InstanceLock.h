#pragma once

// InstanceLock: claims a named role on this machine (an application name plus an instance key) so
// that a second process, or a second object, with the same role learns that the role is taken.
//
// The claim is an exclusive, non-blocking flock on "<app>-<instanceKey>.lock" (both names reduced
// to A-Z, a-z, 0-9, '-' and '_') in a lock directory. The lock lives as long as this object keeps
// the file open: it ends with release(), the destructor, or the process, however the process ends.
// The lock alone says whether the role is taken; the JSON line in the file ({"pid", "ts", "app",
// "instanceKey"}) only tells people who took it last, and lock files are never deleted.
//
// Safety: the lock file is never followed through a symbolic link, a file with a second hard link
// or of another type is refused, and nothing is truncated or written before the lock is held on
// the file that the path names. The lock directory must belong to the effective user or root and
// must not be writable by others unless sticky. The descriptor is close-on-exec, so a program
// started by the holder never keeps the lock; a child that is forked without exec shares it.
//
// Thread safety: none. One owner uses the object at a time; two objects of one process on the
// same role exclude each other like two processes do.

#include <functional>
#include <string>

class InstanceLock {
 public:
  // Results of acquire() and acquireForIdentity().
  static constexpr int kAcquired = 0;
  static constexpr int kHeldElsewhere = 1;
  static constexpr int kError = 2;

  InstanceLock();
  // Releases the lock when held.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Releases a lock this object holds, then tries to take the role's lock in lockDirectory (the
  // empty text means <temporary directory>/vornmark/instance-locks, created with mode 0775).
  // 0: held now; 1: another holder has it (lastError stays empty); 2: an error, described by
  // getLastError().
  int acquire(const std::string& app, const std::string& instanceKey,
              const std::string& lockDirectory);
  // acquire() with the instance key Utils::identityFingerprint(app, a, b): processes that describe
  // one identity by the same three texts compete for one file.
  int acquireForIdentity(const std::string& app, const std::string& a, const std::string& b,
                         const std::string& lockDirectory);
  // Unlocks and closes the lock file; does nothing when no lock is held.
  void release();

  bool isHeld() const { return held; }
  // Path of the lock file of the last attempt that got as far as naming it.
  std::string getPath() const { return path; }
  // Instance key of the last acquire.
  std::string getInstanceKey() const { return instanceKey; }
  // Text of the last error; cleared by every acquire.
  std::string getLastError() const { return lastError; }

 private:
  // Opens, checks and locks the file `name` in the directory dirFd (whose path + "/" + name is
  // `path`); the locked descriptor, or -1 with the result in `result` (and lastError set).
  int _openAndLock(int dirFd, const std::string& name, int& result);

  bool held;
  std::string path;
  std::string instanceKey;
  std::string lastError;
  // The open lock file while held; -1 otherwise.
  int fd;
};

namespace internal {
// Called by acquire() between opening the lock file and locking it, with the file's path. Tests
// use it to replace the file in that window; null (the default) calls nothing. Not thread-safe:
// set it only while no acquire() runs.
void setInstanceLockOpenHook(std::function<void(const std::string& path)> hook);
}  // namespace internal
