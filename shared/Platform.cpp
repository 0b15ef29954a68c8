#include "shared/Platform.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shared/UtilsFiles.h"

int g_platformInitCount = 0;
bool g_debugOnAbort = false;
bool g_useFileSecrets = false;
bool g_audioSystemOnline = true;
char g_alsaInputDeviceName[64] = {};
char g_alsaOutputDeviceName[64] = {};

namespace {

// Linux keeps 15 characters of a thread's name and a NUL.
constexpr size_t kPlatformNameSize = 16;

// The calling thread's name as last set or read here, so that the logger's column costs no
// system call per line. A name given to the thread by other means after it has been read here
// once is not seen; threads named that way are named before they log.
struct ThreadNameCache {
  bool valid;
  char name[kPlatformNameSize];
};
thread_local ThreadNameCache t_threadName = {false, {}};

void readDeviceName(const char* variable, char (&name)[64]) {
  if (!Utils::getEnv(variable, name, sizeof(name))) {
    strncpy(name, "default", sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
  }
}

}  // namespace

void setThreadName(const char* name) {
  const char* wanted = name != nullptr ? name : "";
  // A name that is too long fails and leaves the old one in place, in the cache too.
  if (pthread_setname_np(pthread_self(), wanted) != 0) return;
  // Success means it fits: at most 15 characters.
  memset(t_threadName.name, 0, sizeof(t_threadName.name));
  memcpy(t_threadName.name, wanted, strnlen(wanted, kPlatformNameSize - 1));
  t_threadName.valid = true;
}

size_t defaultThreadStackBytes() {
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return 0;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attributes, &size) != 0) size = 0;
  pthread_attr_destroy(&attributes);
  return size;
}

void getThreadName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  memset(buffer, 0, size);
  if (!t_threadName.valid) {
    char name[kPlatformNameSize] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return;
    memcpy(t_threadName.name, name, sizeof(name));
    t_threadName.name[kPlatformNameSize - 1] = '\0';
    t_threadName.valid = true;
  }
  // As the platform call: a buffer smaller than its name size receives nothing.
  if (size < kPlatformNameSize) return;
  memcpy(buffer, t_threadName.name, strlen(t_threadName.name));
}

int platformInit() {
  srand(static_cast<unsigned>(time(nullptr)));
  g_debugOnAbort = Utils::getEnvBool("PLOVIK_PLATFORM_DEBUG_ON_ABORT", false);
  g_useFileSecrets = Utils::getEnvBool("PLOVIK_PLATFORM_USE_FILE_SECRETS", false);
  g_audioSystemOnline = true;
  if (++g_platformInitCount == 1) {
    // A peer that goes away must make a send fail with EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);
    readDeviceName("PLOVIK_ALSA_AUDIO_INPUT_DEVICE_NAME", g_alsaInputDeviceName);
    readDeviceName("PLOVIK_ALSA_AUDIO_OUTPUT_DEVICE_NAME", g_alsaOutputDeviceName);
  }
  return 1;
}

void platformDeinit() {
  if (g_platformInitCount > 0) --g_platformInitCount;
}

bool platformAudioSystemOnline() { return g_audioSystemOnline; }

void onPlatformChange(const char* notice) {
  if (notice == nullptr) return;
  // Every notice the host may forward; only the audio-system pair has an effect here.
  static constexpr struct {
    const char* name;
    int audioSystemOnline;  // -1: no effect
  } kNotices[] = {
      {"PLOVIK_PLATFORM_CHANGE_APP_ACTIVATED", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_DEACTIVATED", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_TERMINATING", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_PAUSING", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_PAUSED", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_RESUMING", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_RESUMED", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_OFF", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_LOW_POWER_STATE_ON", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_LOW_POWER_STATE_OFF", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_NETWORK_STATE_ON", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_NETWORK_STATE_OFF", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_ON", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_OFF", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE", -1},
      {"PLOVIK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", 0},
      {"PLOVIK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE", 1},
  };
  for (const auto& entry : kNotices) {
    if (strcmp(notice, entry.name) != 0) continue;
    if (entry.audioSystemOnline >= 0) g_audioSystemOnline = (entry.audioSystemOnline == 1);
    return;
  }
}

void platformAbort() {
  if (g_debugOnAbort) {
    // Returns when a debugger or a SIGTRAP handler lets the process continue.
    raise(SIGTRAP);
    return;
  }
  abort();
}
