#include "Options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace LoadGen {
namespace {

constexpr const char* kSynopsis =
    R"([--daemon PATH | --attach PID --port PORT] [--seconds S] [--clients 10,100,1000]
       [--compare thread|epoll [--rounds R]] [--idle N] [--flood N]
       [--pipeline [--engine streaming|rest|streaming,rest] [--bursts B]
                   [--compare relay [--relay PATH]] [--rounds R]]
       [--pipeline --outage S [--outage-kind tcp|status|accept-close|close-frame|answer-close]
                   [--outage-status CODE] [--outage-retry-after SECONDS] [--outage-close-code N]]
       [--idle-streams N] [--shutdown N [--released] [--rounds R] [--engine E]]
       [--stack-kib K] [--gen-threads K] [--serve-stream-stub S] [--help]
)";

constexpr const char* kDescription = R"(
Drives a vantreld over loopback and reports its CPU time, memory and threads. It starts the daemon
of its own build (or --daemon PATH) afresh for each run; the read path can also drive a running one
(--attach PID --port PORT). Not a test: run it by hand on a Release build. One mode per run:

The read path (the default): for each count N of --clients, N connections each send one 20-ms op 3
  frame (320 bytes of 8 kHz 16-bit mono audio) every 20 ms for --seconds S (10). Per N: frames/s
  sent and read by the daemon against the target (N x 50), the time to connect them all, the
  daemon's CPU as a share of one core, its resident memory and its threads. When the daemon reads
  more slowly than the clients send, the sends block and the sent rate falls below the target.
  --compare thread|epoll  the same load on the daemon and on a server of bench/servers (one thread
                     per connection, or one epoll thread) in turn, --rounds R (5) rounds per N,
                     the order swapped every round: each round's CPU and the median ratio
  --idle N           N connections that send nothing: the daemon's CPU over S seconds
  --flood N          N connections send op 5 frames back to back for S seconds: the daemon's
                     resident memory during the flood and 3 s after the clients have gone

--pipeline: the whole speech path, against stub services inside the generator that answer at once.
  For each N of --clients a fresh daemon; each of N streams sends op 1 with two targets, then
  --bursts B (5) bursts of 2 s of real-time tone between op 6 and op 7, each followed by a 1 s
  pause. Per N: the daemon's CPU, peak resident memory and threads, the utterances that did not
  come back whole, p50/p99 of the latency the daemon adds ("in": op 7 sent to the recognition
  reaching the stub; "final": the recognition's answer to the final op 9; "audio": a synthesis
  answer to the first op 4 of that audio), and "create ms", the daemon's CPU per stream to set its
  pipeline up.
  --engine E         the daemon's recognition engine: rest (the default) or streaming, whose stub
                     speaks the streaming protocol over WebSocket; streaming,rest runs both in
                     turn for --rounds R on fresh daemons and prints their CPU time ratio and each
                     one's figures as median (min-max)
  --compare relay    the same with bench/relay's minimal relay (--relay PATH) as the yardstick
  --outage S         (the streaming engine) the streams talk all along; after a 9-s warm-up the
                     streaming stub is down for S seconds, then serves again. Once for each N:
                     the daemon's memory and CPU during the outage, the connections it tried, each
                     stream's time from the return to its next final, the utterances begun 5 s
                     after the return that did not come back whole
  --outage-kind K    what the daemon meets while the stub is down: tcp (the default: open
                     connections dropped, new ones closed as soon as accepted), status (every
                     upgrade answered with an HTTP error status, Content-Length: 0, Connection:
                     close), accept-close (every upgrade completed with 101, then the connection
                     closed at once, before any message: a back end that accepts and dies),
                     close-frame (every upgrade completed with 101, then a close frame with
                     --outage-close-code before any message), answer-close (the turn's first
                     audio answered with turn.start, then that close frame: a service that
                     answers and then fails)
  --outage-status CODE  the status kind answering CODE (503 when only --outage-kind status is
                     given); 0 is the tcp kind and 101 the accept-close kind
  --outage-retry-after SECONDS  the status kind's answers carry Retry-After: SECONDS (none when
                     not given)
  --outage-close-code N  the close frame's code of the close-frame and answer-close kinds (1011)

--idle-streams N: N streams each send one utterance, so that each recogniser connects, then nobody
  talks for --seconds S; the daemon's CPU over that silence, its sdkStream thread's share, and the
  connections, pings and reconnections the streaming stub saw. The streaming engine, or each one
  --engine names (rest gives the share that is not the recognisers').

--shutdown N: a daemon with N pipelines gets SIGTERM while they stream bursts (with --released:
  right after every client has closed its connection); --rounds R runs (5), each with the exit
  status, the time from the signal to the exit and the creation CPU per pipeline, for each engine
  --engine names.

--serve-stream-stub S: the streaming stub alone for S seconds, for a daemon or a client started by
  hand; prints its port, then what it saw.

For every mode:
  --stack-kib K      the servers start with a stack limit of K KiB, which the C library also takes
                     as the size of every thread's stack
  --gen-threads K    --pipeline, --shutdown, --idle-streams and --outage split the streams over K
                     client threads (default half the cores, at most 4), each with its own epoll
                     and 20-ms timer, and run the stubs on (K + 1) / 2 threads; the generator's
                     CPU line shows each one's share of a core, another line the time the
                     server's threads waited for a core. These modes set the daemon's pipeline cap
                     to the stream count.
  VTL_LOADGEN_DAEMON_LOG=1 in the environment lets the daemon log at debug level.
)";

// The client threads and stub threads by default: enough for 2,000 streams, few enough to leave
// the cores to the server under test.
int defaultGeneratorThreads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, 4);
}

// --outage-kind's words.
bool outageKindNamed(const std::string& name, SpeechStreamServer::OutageKind* kind) {
  using Kind = SpeechStreamServer::OutageKind;
  if (name == "tcp") {
    *kind = Kind::kCloseOnAccept;
  } else if (name == "status") {
    *kind = Kind::kAnswerStatus;
  } else if (name == "accept-close") {
    *kind = Kind::kCloseAfterUpgrade;
  } else if (name == "close-frame") {
    *kind = Kind::kCloseFrame;
  } else if (name == "answer-close") {
    *kind = Kind::kAnswerThenClose;
  } else {
    return false;
  }
  return true;
}

// The kind that --outage-status CODE alone stands for: 0 answers nothing, and 101 completes the
// upgrade, which is the accept-close kind.
SpeechStreamServer::OutageKind outageKindOfStatus(int status) {
  using Kind = SpeechStreamServer::OutageKind;
  if (status == 0) return Kind::kCloseOnAccept;
  return status == 101 ? Kind::kCloseAfterUpgrade : Kind::kAnswerStatus;
}

}  // namespace

const char* engineName(Engine engine) { return engine == Engine::Streaming ? "streaming" : "rest"; }

std::optional<Options> parseOptions(int argc, char** argv, int* exitStatus) {
  *exitStatus = 2;
  Options options;
#ifdef VANTRELD_PATH
  options.daemonPath = VANTRELD_PATH;
#endif
  options.generatorThreads = defaultGeneratorThreads();
  std::string relayPath;
  std::string outageKind;
  bool outageStatusGiven = false;
  bool closeCodeGiven = false;
  int outageCloseCode = 1011;
  int outageStatus = 0;
  bool retryAfterGiven = false;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const char* value = k + 1 < argc ? argv[k + 1] : nullptr;
    if (arg == "--daemon" && value) {
      options.daemonPath = value;
      ++k;
    } else if (arg == "--attach" && value) {
      options.attach = static_cast<pid_t>(std::atoi(value));
      ++k;
    } else if (arg == "--port" && value) {
      options.port = static_cast<uint16_t>(std::atoi(value));
      ++k;
    } else if (arg == "--seconds" && value) {
      options.seconds = std::atof(value);
      ++k;
    } else if (arg == "--compare" && value) {
      options.comparison = value;
      ++k;
    } else if (arg == "--rounds" && value) {
      options.rounds = std::max(1, std::atoi(value));
      ++k;
    } else if (arg == "--idle" && value) {
      options.idle = std::atoi(value);
      ++k;
    } else if (arg == "--flood" && value) {
      options.flood = std::atoi(value);
      ++k;
    } else if (arg == "--pipeline") {
      options.pipeline = true;
    } else if (arg == "--shutdown" && value) {
      options.shutdownPipelines = std::atoi(value);
      ++k;
    } else if (arg == "--relay" && value) {
      relayPath = value;
      ++k;
    } else if (arg == "--stack-kib" && value) {
      options.stackKib = std::atol(value);
      ++k;
    } else if (arg == "--gen-threads" && value) {
      options.generatorThreads = std::max(1, std::atoi(value));
      ++k;
    } else if (arg == "--released") {
      options.released = true;
    } else if (arg == "--engine" && value) {
      options.engineGiven = true;
      options.engines.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        if (item == "streaming") {
          options.engines.push_back(Engine::Streaming);
        } else if (item == "rest") {
          options.engines.push_back(Engine::Rest);
        } else {
          std::fprintf(stderr, "--engine takes streaming, rest or both, comma-separated\n");
          return std::nullopt;
        }
      }
      if (options.engines.empty()) options.engines.push_back(Engine::Rest);
      ++k;
    } else if (arg == "--idle-streams" && value) {
      options.idleStreams = std::atoi(value);
      ++k;
    } else if (arg == "--outage" && value) {
      options.outageSeconds = std::atof(value);
      ++k;
    } else if (arg == "--serve-stream-stub" && value) {
      options.serveStreamStub = std::atof(value);
      ++k;
    } else if (arg == "--outage-kind" && value) {
      outageKind = value;
      ++k;
    } else if (arg == "--outage-status" && value) {
      outageStatusGiven = true;
      outageStatus = std::atoi(value);
      ++k;
    } else if (arg == "--outage-retry-after" && value) {
      retryAfterGiven = true;
      options.outage.retryAfterSeconds = std::max(0, std::atoi(value));
      ++k;
    } else if (arg == "--outage-close-code" && value) {
      closeCodeGiven = true;
      outageCloseCode = std::atoi(value);
      ++k;
    } else if (arg == "--bursts" && value) {
      options.bursts = std::max(1, std::atoi(value));
      ++k;
    } else if (arg == "--clients" && value) {
      options.counts.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        options.counts.push_back(std::atoi(item.c_str()));
      ++k;
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s %s%s", argv[0], kSynopsis, kDescription);
      *exitStatus = 0;
      return std::nullopt;
    } else {
      std::fprintf(stderr, "usage: %s %s(--help says what each mode measures)\n", argv[0],
                   kSynopsis);
      return std::nullopt;
    }
  }

  using Kind = SpeechStreamServer::OutageKind;
  if (outageStatusGiven && outageStatus != 0 && (outageStatus < 100 || outageStatus > 599)) {
    std::fprintf(stderr, "--outage-status takes an HTTP status code (100-599), or 0\n");
    return std::nullopt;
  }
  if (!outageKind.empty() && !outageKindNamed(outageKind, &options.outage.kind)) {
    std::fprintf(stderr,
                 "--outage-kind takes tcp, status, accept-close, close-frame or answer-close\n");
    return std::nullopt;
  }
  if (outageStatusGiven) {
    const Kind implied = outageKindOfStatus(outageStatus);
    if (!outageKind.empty() && implied != options.outage.kind) {
      std::fprintf(stderr, "--outage-status %d is not of --outage-kind %s\n", outageStatus,
                   outageKind.c_str());
      return std::nullopt;
    }
    options.outage.kind = implied;
    if (implied == Kind::kAnswerStatus) options.outage.status = outageStatus;
  }
  if (retryAfterGiven && options.outage.kind != Kind::kAnswerStatus) {
    std::fprintf(stderr, "--outage-retry-after goes with the status kind (--outage-status CODE)\n");
    return std::nullopt;
  }
  if (closeCodeGiven) {
    // Codes a close frame may carry: 1000-1014 but the three reserved for local use, and 3000-4999.
    const bool sendable =
        (outageCloseCode >= 1000 && outageCloseCode <= 1014 && outageCloseCode != 1004 &&
         outageCloseCode != 1005 && outageCloseCode != 1006) ||
        (outageCloseCode >= 3000 && outageCloseCode <= 4999);
    if (!sendable || (options.outage.kind != Kind::kCloseFrame &&
                      options.outage.kind != Kind::kAnswerThenClose)) {
      std::fprintf(stderr,
                   "--outage-close-code takes a close frame's code (1000-1014, 3000-4999) and goes "
                   "with the close-frame and answer-close kinds\n");
      return std::nullopt;
    }
    options.outage.closeCode = static_cast<uint16_t>(outageCloseCode);
  }

  if (options.comparison == "thread") {
#ifdef VTL_THREADSERVER_PATH
    options.comparisonPath = VTL_THREADSERVER_PATH;
#endif
  } else if (options.comparison == "epoll") {
#ifdef VTL_EPOLLSERVER_PATH
    options.comparisonPath = VTL_EPOLLSERVER_PATH;
#endif
  } else if (options.comparison == "relay" && options.pipeline) {
#ifdef VTL_RELAY_PATH
    options.comparisonPath = VTL_RELAY_PATH;
#endif
    if (!relayPath.empty()) options.comparisonPath = relayPath;
  } else if (!options.comparison.empty()) {
    std::fprintf(stderr, "--compare takes thread or epoll, or relay with --pipeline\n");
    return std::nullopt;
  }
  if (!options.comparison.empty() && options.comparisonPath.empty()) {
    std::fprintf(stderr, "the %s server was not built\n", options.comparison.c_str());
    return std::nullopt;
  }
  *exitStatus = 0;
  return options;
}

}  // namespace LoadGen
