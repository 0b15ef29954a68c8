/*
 * Serves the streaming recognition stub alone on one thread for a set time, then prints what it
 * counted. Nobody checks its recognitions, so its observer drops every one.
 */
#include "StreamStubMode.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "Clock.h"
#include "SpeechStreamServer.h"

namespace LoadGen {
namespace {

// Nobody waits for the phrases of a stub served by hand.
class IgnoreRecognitions : public RecognitionObserver {
 public:
  void recognised(uint32_t, uint32_t, Clock::time_point, Clock::time_point) override {}
};

}  // namespace

int runStreamStubMode(const Options& options) {
  // Declared before the server, so it is destroyed after the server.
  IgnoreRecognitions ignore;
  SpeechStreamServer server(ignore, 1);
  if (!server.start()) {
    // perror prints the text of whatever errno start() left behind.
    std::perror("streaming stub");
    return 1;
  }
  std::printf("streaming stub on ws://127.0.0.1:%u for %.0f s\n", server.port(),
              options.serveStreamStub);
  std::fflush(stdout);
  // The main thread only sleeps while the stub's thread serves connections; the double duration
  // keeps fractional seconds.
  std::this_thread::sleep_for(std::chrono::duration<double>(options.serveStreamStub));
  // Read once, after the wait, so the counts cover the whole serving time.
  const SpeechStreamServer::Counters c = server.counters();
  std::printf(
      "connections %llu, upgraded %llu, phrases %llu (unmarked %llu), pings %llu, close frames "
      "%llu, violations %llu, audio bytes %llu\n",
      static_cast<unsigned long long>(c.accepted), static_cast<unsigned long long>(c.upgraded),
      static_cast<unsigned long long>(c.phrases), static_cast<unsigned long long>(c.unmarked),
      static_cast<unsigned long long>(c.pings), static_cast<unsigned long long>(c.closes),
      static_cast<unsigned long long>(c.violations), static_cast<unsigned long long>(c.audioBytes));
  return 0;
}

}  // namespace LoadGen
