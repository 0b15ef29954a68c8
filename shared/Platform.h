#pragma once

// The platform layer: process-wide functions between the runtime library and the operating
// system. Naming the calling thread, initialisation from environment variables, application
// state-change notices forwarded by a host application, and the abort used on a detected hang.
//
// Thread safety: setThreadName and getThreadName act on the calling thread and may be called from
// any thread. The globals below are plain variables without a lock: platformInit, platformDeinit
// and onPlatformChange are called from one thread (the host's start-up or notification thread),
// before or apart from the threads that read the flags.

#include <cstddef>

// Number of platformInit calls not yet matched by platformDeinit.
extern int g_platformInitCount;
// When true, platformAbort raises a breakpoint trap (SIGTRAP) and returns instead of aborting.
extern bool g_debugOnAbort;
// Read by the platform secret store: true keeps secrets in files in the working directory.
extern bool g_useFileSecrets;
extern bool g_audioSystemOnline;
// ALSA capture and playback device names (63 characters and a NUL).
extern char g_alsaInputDeviceName[64];
extern char g_alsaOutputDeviceName[64];

// Names the calling thread; null means the empty name. A name beyond the platform's limit
// (15 characters on Linux) leaves the name as it was.
void setThreadName(const char* name);

// Zeroes buffer[0..size), then copies the calling thread's name into it (empty on failure, and
// for a buffer of fewer than 16 bytes). The name is read from the system once per thread and kept;
// setThreadName keeps it current, a name set by other means afterwards is not seen.
void getThreadName(char* buffer, size_t size);

// The stack size threads made now get: the process's default thread attributes, which start-up
// may change (pthread_setattr_default_np). 0 when they cannot be read.
size_t defaultThreadStackBytes();

// Seeds rand(), reads PLOVIK_PLATFORM_DEBUG_ON_ABORT and PLOVIK_PLATFORM_USE_FILE_SECRETS and sets
// the audio system online on every call; the first call of a nesting also ignores SIGPIPE and
// reads the ALSA device names. Calls nest with platformDeinit. Returns 1.
int platformInit();

// Decrements the nesting count (never below 0); undoes nothing else.
void platformDeinit();

bool platformAudioSystemOnline();

// Applies one "PLOVIK_PLATFORM_CHANGE_APP_..." notice (exact, case-sensitive); others are ignored.
void onPlatformChange(const char* notice);

// With g_debugOnAbort raises SIGTRAP and returns (a debugger or a handler decides what follows);
// otherwise ends the process with abort().
void platformAbort();
