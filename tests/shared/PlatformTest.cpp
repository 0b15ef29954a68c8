/*
 * Checks the platform layer. Init and deinit nest by a count. The flags are read from the
 * environment on every init. SIGPIPE handling and the ALSA device names are set only on the first
 * init. The tests also cover audio-system notices, per-thread names, and how platformAbort ends
 * the process. The fixture saves the globals, the variables and the SIGPIPE disposition, then
 * resets them, and restores them afterwards.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "shared/Platform.h"

namespace {

// Each test starts from the platform layer's initial state and a known set of its variables, and
// leaves the process as it found it (globals, variables and the SIGPIPE disposition).
class PlatformTest : public ::testing::Test {
 protected:
  // Each of these is recorded and unset in SetUp and brought back in TearDown.
  static constexpr const char* kVariables[] = {
      "PLOVIK_PLATFORM_DEBUG_ON_ABORT", "PLOVIK_PLATFORM_USE_FILE_SECRETS",
      "PLOVIK_ALSA_AUDIO_INPUT_DEVICE_NAME", "PLOVIK_ALSA_AUDIO_OUTPUT_DEVICE_NAME"};

  void SetUp() override {
    savedCount_ = g_platformInitCount;
    savedDebug_ = g_debugOnAbort;
    savedFileSecrets_ = g_useFileSecrets;
    savedAudio_ = g_audioSystemOnline;
    // Copies as many bytes as the 64-byte save buffers hold.
    memcpy(savedInput_, g_alsaInputDeviceName, sizeof(savedInput_));
    memcpy(savedOutput_, g_alsaOutputDeviceName, sizeof(savedOutput_));
    // Passing a null new action only reads the current disposition.
    sigaction(SIGPIPE, nullptr, &savedSigpipe_);
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      // nullopt records "unset" apart from "set to empty", so TearDown can unset a variable
      // instead of setting it to "".
      savedEnv_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
    g_platformInitCount = 0;
    g_debugOnAbort = false;
    g_useFileSecrets = false;
    g_audioSystemOnline = true;
    memset(g_alsaInputDeviceName, 0, sizeof(g_alsaInputDeviceName));
    memset(g_alsaOutputDeviceName, 0, sizeof(g_alsaOutputDeviceName));
  }

  void TearDown() override {
    g_platformInitCount = savedCount_;
    g_debugOnAbort = savedDebug_;
    g_useFileSecrets = savedFileSecrets_;
    g_audioSystemOnline = savedAudio_;
    memcpy(g_alsaInputDeviceName, savedInput_, sizeof(savedInput_));
    memcpy(g_alsaOutputDeviceName, savedOutput_, sizeof(savedOutput_));
    sigaction(SIGPIPE, &savedSigpipe_, nullptr);
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // Deinits until the count is 0, so the next platformInit is again the step from 0 to 1.
  static void deinitAll() {
    while (g_platformInitCount > 0) platformDeinit();
  }

 private:
  int savedCount_ = 0;
  bool savedDebug_ = false;
  bool savedFileSecrets_ = false;
  bool savedAudio_ = true;
  char savedInput_[64] = {};
  char savedOutput_[64] = {};
  struct sigaction savedSigpipe_ {};
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

TEST_F(PlatformTest, InitAndDeinitNestByCount) {
  // A nested init also returns 1.
  EXPECT_EQ(platformInit(), 1);
  EXPECT_EQ(platformInit(), 1);
  EXPECT_EQ(g_platformInitCount, 2);
  platformDeinit();
  EXPECT_EQ(g_platformInitCount, 1);
  platformDeinit();
  EXPECT_EQ(g_platformInitCount, 0);
  platformDeinit();
  EXPECT_EQ(g_platformInitCount, 0) << "never below zero";
}

// "true", "yes", "1" and "Y" read as true. "no", "", "0" and an unset variable read as false.
TEST_F(PlatformTest, FlagsAreReadFromTheEnvironmentOnEveryInit) {
  const struct {
    const char* value;  // null: unset
    bool expected;
  } cases[] = {
      {"true", true}, {"yes", true}, {"1", true},  {"Y", true},
      {"no", false},  {"", false},   {"0", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("PLOVIK_PLATFORM_USE_FILE_SECRETS", c.value, 1);
      setenv("PLOVIK_PLATFORM_DEBUG_ON_ABORT", c.value, 1);
    } else {
      unsetenv("PLOVIK_PLATFORM_USE_FILE_SECRETS");
      unsetenv("PLOVIK_PLATFORM_DEBUG_ON_ABORT");
    }
    // Also a nested call, which is not the first initialisation, re-reads both flags.
    platformInit();
    EXPECT_EQ(g_useFileSecrets, c.expected);
    EXPECT_EQ(g_debugOnAbort, c.expected);
  }
  // Eight inits with no deinit; TearDown puts the saved count back.
  EXPECT_EQ(g_platformInitCount, 8);
}

TEST_F(PlatformTest, FirstInitIgnoresSigpipeAndReadsDeviceNames) {
  // Sets the default first, so the check below shows that init itself switched SIGPIPE to ignore.
  signal(SIGPIPE, SIG_DFL);
  setenv("PLOVIK_ALSA_AUDIO_INPUT_DEVICE_NAME", "hw:1,0", 1);
  const std::string longName(100, 'n');
  setenv("PLOVIK_ALSA_AUDIO_OUTPUT_DEVICE_NAME", longName.c_str(), 1);
  platformInit();
  struct sigaction action;
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  EXPECT_STREQ(g_alsaInputDeviceName, "hw:1,0");
  // The 100-character name is cut to 63 characters, leaving room for the terminator in a 64-byte
  // buffer.
  EXPECT_EQ(std::string(g_alsaOutputDeviceName), longName.substr(0, 63));

  // Only the step from 0 to 1 reads the names.
  setenv("PLOVIK_ALSA_AUDIO_INPUT_DEVICE_NAME", "hw:2,0", 1);
  // With the variable unset, the later first init falls back to "default".
  unsetenv("PLOVIK_ALSA_AUDIO_OUTPUT_DEVICE_NAME");
  platformInit();
  EXPECT_STREQ(g_alsaInputDeviceName, "hw:1,0");
  deinitAll();
  platformInit();
  EXPECT_STREQ(g_alsaInputDeviceName, "hw:2,0");
  EXPECT_STREQ(g_alsaOutputDeviceName, "default");
}

TEST_F(PlatformTest, AudioSystemNotices) {
  const struct {
    const char* notice;
    bool online;
  } steps[] = {
      {"PLOVIK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", false},
      {"plovik_platform_change_app_audio_system_online", false},
      {"PLOVIK_PLATFORM_CHANGE_APP_PAUSED", false},
      {"PLOVIK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE ", false},
      {"PLOVIK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE", true},
      {"plovik_platform_change_app_audio_system_offline", true},
      {"", true},
      {nullptr, true},
      {"PLOVIK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", false},
  };
  // Only the exact upper-case OFFLINE and ONLINE notices change the state. Lower case, a trailing
  // space, another notice, "" and null all leave it as it is.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.notice != nullptr ? step.notice : "(null)");
    onPlatformChange(step.notice);
    EXPECT_EQ(platformAudioSystemOnline(), step.online);
  }
  platformInit();
  // Init also sets the state to online, undoing the last OFFLINE notice.
  EXPECT_TRUE(platformAudioSystemOnline()) << "init sets the audio system online again";
}

TEST(PlatformThreadNameTest, SetAndGetOnTheCallingThread) {
  // On a thread of its own, so the test runner's thread keeps its name.
  std::thread([] {
    char buffer[1024];
    setThreadName("worker-1");
    // Fills the buffer with 'x' so the zeroing by getThreadName can be seen.
    memset(buffer, 'x', sizeof(buffer));
    getThreadName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "worker-1");
    bool restZero = true;
    for (size_t i = strlen("worker-1"); i < sizeof(buffer); ++i) restZero &= (buffer[i] == 0);
    EXPECT_TRUE(restZero) << "the rest of the buffer is zeroed";

    // At 19 characters the name is over the 15 that a Linux thread name can hold.
    setThreadName("name-longer-than-15");
    getThreadName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "worker-1") << "a too long name leaves the old one";

    // A null name clears it to "".
    setThreadName(nullptr);
    getThreadName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "");

    setThreadName("abc");
    char small[4];
    memset(small, 'x', sizeof(small));
    getThreadName(small, sizeof(small));  // too small for the platform: fails, stays empty
    // All four bytes must be zero, so the failed call leaves no partial name behind.
    EXPECT_EQ(std::string(small, sizeof(small)), std::string(4, '\0'));
  }).join();
}

// The name is kept per thread: one given by other means is read from the system the first time,
// and setThreadName changes both the system's name and the kept one.
TEST(PlatformThreadNameTest, NameGivenByOtherMeansIsReadOnce) {
  std::thread([] {
    // Names the thread directly, bypassing setThreadName.
    ASSERT_EQ(pthread_setname_np(pthread_self(), "sdkThread"), 0);
    char buffer[64];
    getThreadName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "sdkThread");
    setThreadName("renamed");
    getThreadName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "renamed");
    char fromSystem[16] = {};
    // Confirms that setThreadName also changed the name the system holds.
    ASSERT_EQ(pthread_getname_np(pthread_self(), fromSystem, sizeof(fromSystem)), 0);
    EXPECT_STREQ(fromSystem, "renamed");
  }).join();
}

// A core limit of 0 keeps the aborting children from writing core files.
void noCoreDumps() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Written from the SIGTRAP handler, hence volatile sig_atomic_t.
volatile sig_atomic_t g_trapped = 0;

TEST(PlatformAbortDeathTest, AbortsOrTraps) {
  // The "threadsafe" style runs each death statement in a freshly started child, so the child's
  // environment and init count do not leak back into this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the debug flag unset, platformAbort ends the process by SIGABRT.
  EXPECT_EXIT(
      {
        noCoreDumps();
        unsetenv("PLOVIK_PLATFORM_DEBUG_ON_ABORT");
        platformInit();
        platformAbort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // With the flag set to "Y", it raises SIGTRAP instead.
  EXPECT_EXIT(
      {
        noCoreDumps();
        setenv("PLOVIK_PLATFORM_DEBUG_ON_ABORT", "Y", 1);
        platformInit();
        platformAbort();
      },
      ::testing::KilledBySignal(SIGTRAP), "");
  // With a handler that lets the process continue, platformAbort returns.
  EXPECT_EXIT(
      {
        setenv("PLOVIK_PLATFORM_DEBUG_ON_ABORT", "Y", 1);
        platformInit();
        signal(SIGTRAP, [](int) { g_trapped = 1; });
        platformAbort();
        _exit(g_trapped == 1 ? 42 : 1);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
