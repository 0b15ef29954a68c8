#pragma once

// Environment, paths, files and directories.
//
// Environment getters with defaults and "$@{NAME}" expansion; creation of directory paths,
// temporary directory and files, resolution of a configured directory with fall-back; whole-file
// reading and writing under an advisory flock lock, FILE* functions that lock; directory listing,
// emptiness test and recursive removal; the parts of a path.
//
// Failures are reported through results (false, the empty text, an empty list, null or the system
// call's result); nothing throws on ordinary failures. Only resolveDirectory logs.
//
// Thread safety: the environment functions use the process environment, which setEnv may change
// under a concurrent getenv: call setEnv only at start-up. File locks are advisory flock locks
// between processes and between open files within one process. Nothing else keeps shared state.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace Utils {

// Lock modes of the FILE* functions; any other value means no lock.
constexpr int kLockShared = 1;
constexpr int kLockExclusive = 2;

// ---- Environment ----

// False when the variable is not set. When set, copies at most size - 1 characters and a
// terminator into buffer (nothing with a null buffer or size 0) and returns true.
bool getEnv(const char* name, char* buffer, size_t size);
// setenv with overwrite; its result.
int setEnv(const char* name, const char* value);
// The value when set (also when empty), else the default (null counts as empty).
std::string getEnvString(const char* name, const char* defaultValue);
// The value parsed strictly as a 32-bit decimal; the default when unset, empty or invalid.
int getEnvInt(const char* name, int defaultValue);
// True when the value (or, unset, the default) starts with Y, y, T, t or 1. Set but empty: false.
bool getEnvBool(const char* name, bool defaultValue);
// Replaces every "$@{NAME}" by the variable's value (empty when unset), rescanning so that
// references brought in by values expand too. Rescans are bounded: a self-referencing value is
// left in place after 32 passes. A null text gives the empty text.
std::string expandEnvironment(const char* text);

// ---- Directories and temporary files ----

// Creates the directory and its missing parents ('\' counts as '/'); true when it exists after.
bool mkdirs(const char* path, mode_t mode);
// TMP, TEMP, TMPDIR or USERPROFILE (the first set and non-empty), else "/tmp"; without trailing
// separators.
std::string getTempDirectory();
// Creates a new empty file "<dir>/<prefix>XXXXXX"; its path, or the empty text on failure. A null
// or empty dir means the temporary directory.
std::string createTempFile(const char* dir, const char* prefix);
// Resolves a configured directory in place. "$VAR" takes the variable's value followed by suffix;
// a literal path is used as it is; the directory is created. An empty dir, an unset variable, or a
// path that does not exist or is not a directory (logged) falls back to the temporary directory
// followed by suffix. suffix carries its own leading '/'.
void resolveDirectory(std::string& dir, const char* suffix);
// False as soon as the directory holds a regular file; true otherwise, also when it cannot be
// read.
bool isDirectoryEmpty(const char* path);
// Removes the tree below path and path itself. Symbolic links are unlinked, never followed.
// Returns the number of entries removed plus 1, or 1 when the directory could not be read.
int removeDirectoryTree(const char* path);
// Names of the regular files in dir; with extensions (a null-terminated list of texts without
// the dot) only those whose extension equals one of them exactly. Unsorted.
std::vector<std::string> listFiles(const char* dir, const char* const* extensions);
// Names of the subdirectories of dir, "." and ".." included. Unsorted.
std::vector<std::string> listSubdirectories(const char* dir);
// unlink / rmdir; their results.
int removeFile(const char* path);
int removeDirectory(const char* path);
// "/etc/<name>", or "/etc" for a null name.
std::string etcPath(const char* name);
// True when the real user id is 0.
bool isRoot();

// ---- Files ----

// The whole content of a regular file, read under a shared lock, cut at its first NUL byte; the
// empty text on any failure. Anything but a regular file (a FIFO, a directory, a device) gives the
// empty text at once: the open never waits for a FIFO's writer.
std::string readTextFile(const char* path);
// Replaces the content of path with text under an exclusive lock; the file is truncated only
// once the lock is held. A new file gets mode (subject to the umask). True only when every byte
// was written and the file closed without error. Only regular files are written: a FIFO (with or
// without a reader), a directory or a device gives false at once.
bool writeTextFile(const char* path, const char* text, mode_t mode = 0666);
// fopen with mode, then a blocking flock with lockMode (kLockShared or kLockExclusive; other
// values: no lock). Null on failure; a failed lock closes the file.
FILE* openLockedFile(const char* path, const char* mode, int lockMode);
// Unlocks and closes; a null file is ignored.
void closeLockedFile(FILE* file);
// False for a null file; true without locking for a mode other than 1 or 2; else whether flock
// succeeded (blocking).
bool lockFile(FILE* file, int lockMode);
// Releases the flock lock; a null file is ignored.
void unlockFile(FILE* file);

// ---- Path parts ('/' and '\' both separate) ----

// The text after the last separator ("name" for "/name"); the whole path without one.
std::string fileName(const std::string& path);
// fileName without its last extension; a leading '.' is not an extension.
std::string fileNameWithoutExtension(const std::string& path);
// The text after the last '.' of fileName, or the empty text.
std::string fileExtension(const std::string& path);
// The second path component from the end ("b" for "a/b/c.txt"), or the empty text.
std::string parentDirectoryName(const std::string& path);

}  // namespace Utils
