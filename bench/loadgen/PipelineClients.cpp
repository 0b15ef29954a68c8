#include "PipelineClients.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "ClientFrames.h"
#include "LoopbackClient.h"
#include "ProcessProbe.h"
#include "SpeechStreamServer.h"
#include "UtteranceBook.h"

namespace LoadGen {
namespace {

constexpr const char* kTargetLanguages[kTargets] = {"de-DE", "fr-FR"};
// What a client may have queued that its socket has not taken: beyond it a frame is not sent and
// counts as a failed send (the server has stopped reading for seconds by then).
constexpr size_t kMaxPendingBytes = 1 << 20;

// 20-ms frames of a 440 Hz tone (speech as far as the daemon's segmentation goes), as op 3 frames.
std::vector<std::vector<uint8_t>> toneFrames() {
  std::vector<std::vector<uint8_t>> frames;
  int sample = 0;
  for (int f = 0; f < kBurstFrames; ++f) {
    std::vector<uint8_t> frame = makeFrame();
    for (size_t k = 0; k < kAudioBytes / 2; ++k, ++sample) {
      const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * sample / 8000.0));
      frame[10 + 2 * k] = static_cast<uint8_t>(v & 0xFF);
      frame[10 + 2 * k + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace

// One client thread: its share of the streams, their sends on a 20-ms timer and their outputs read
// through its own epoll. Built and started from the owner's thread; the counters, sentAll() and
// cpuSeconds() from any thread; stop() and the destructor from the owner's thread.
class ClientThreads::Thread {
 public:
  Thread(std::vector<size_t> streams, const std::vector<int>& fds, size_t totalStreams,
         const SendPlan& plan, UtteranceBook& book)
      : _plan(plan), _totalStreams(totalStreams), _book(book) {
    for (const size_t k : streams) {
      Stream& stream = _streams.emplace_back();
      stream.index = k;
      stream.fd = fds[k];
    }
  }
  ~Thread() { stop(); }

  bool start() {
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (_epoll < 0 || _timer < 0) return false;
    for (size_t i = 0; i < _streams.size(); ++i) {
      if (_streams[i].fd >= 0 && !watch(_streams[i].fd, EPOLLIN, i)) return false;
    }
    if (_plan.totalTicks > 0) {
      // steady_clock is CLOCK_MONOTONIC: the timer's first expiry is the first tick.
      const auto since = _plan.start.time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      itimerspec when{};
      when.it_value.tv_sec = secs.count();
      when.it_value.tv_nsec =
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
      when.it_interval.tv_nsec =
          std::chrono::duration_cast<std::chrono::nanoseconds>(kFramePeriod).count();
      if (timerfd_settime(_timer, TFD_TIMER_ABSTIME, &when, nullptr) != 0 ||
          !watch(_timer, EPOLLIN, kTimerTag)) {
        return false;
      }
    } else {
      _sentAll.store(true);
    }
    _thread = std::thread([this] {
      try {
        run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client thread: %s\n", e.what());
      }
    });
    return true;
  }

  // Ends the thread; the sockets stay open (they are the caller's).
  void stop() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
    for (int* fd : {&_epoll, &_timer}) {
      if (*fd >= 0) close(std::exchange(*fd, -1));
    }
  }

  // Every tick of the plan has been sent (or given up).
  bool sentAll() const { return _sentAll.load(); }
  uint64_t sendFailures() const { return _sendFailures.load(); }
  uint64_t unmatched() const { return _unmatched.load(); }
  double cpuSeconds() const { return threadCpuSeconds(_tid.load()); }

 private:
  static constexpr uint64_t kTimerTag = ~uint64_t{0};

  struct Stream {
    size_t index = 0;
    int fd = -1;
    std::string in;        // bytes read, not yet whole messages
    std::string out;       // bytes the socket has not taken yet
    uint64_t queued = 0;   // bytes ever queued
    uint64_t written = 0;  // bytes ever taken by the socket
    // Where each op 7 still in `out` ends (in `queued` counts) and its utterance: its time is
    // taken when the socket has taken it whole.
    std::deque<std::pair<uint64_t, uint32_t>> op7Ends;
    bool writeWatched = false;
    bool broken = false;  // a send failed: the connection is gone
  };

  bool watch(int fd, uint32_t events, uint64_t tag, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(_epoll, op, fd, &event) == 0;
  }

  void run() {
    _tid.store(static_cast<pid_t>(gettid()));
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(65536);
    int tick = 0;
    while (!_stop.load()) {
      const int ready = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), 100);
      if (ready < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<size_t>(i)];
        if (event.data.u64 == kTimerTag) {
          uint64_t expiries = 0;
          if (read(_timer, &expiries, sizeof expiries) < 0 && errno != EAGAIN) {
            std::perror("timerfd");
          }
          // Every tick that is due, in order: a thread that fell behind catches up at once.
          const auto now = Clock::now();
          while (tick < _plan.totalTicks && _plan.start + tick * kFramePeriod <= now) {
            sendTick(tick++);
          }
          if (tick >= _plan.totalTicks && !_sentAll.load()) {
            const itimerspec off{};
            timerfd_settime(_timer, 0, &off, nullptr);
            _sentAll.store(true);
          }
          continue;
        }
        Stream& stream = _streams[event.data.u64];
        if (event.events & EPOLLOUT) flush(stream);
        if (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(stream, buffer);
      }
    }
  }

  void sendTick(int tick) {
    const auto n = static_cast<int>(_totalStreams);
    for (Stream& stream : _streams) {
      const int offset = static_cast<int>(stream.index) * kCycleFrames / n;
      int local = 0;
      if (_plan.bursts > 0) {
        local = tick - offset;
        if (local < 0 || local / kCycleFrames >= _plan.bursts) continue;
      } else {
        local = tick + offset;
      }
      const int position = local % kCycleFrames;
      if (position >= kBurstFrames) continue;
      if (stream.broken || stream.out.size() > kMaxPendingBytes) {
        ++_sendFailures;
        continue;
      }
      if (position == 0) queue(stream, _op6);
      const std::vector<uint8_t>& frame = _tone[static_cast<size_t>(position)];
      queue(stream, frame);
      // The frame's first samples name the stream and the utterance: the streaming stub matches
      // its phrases by them (after the 9-byte header and the empty info text).
      markAudio(
          reinterpret_cast<uint8_t*>(stream.out.data() + stream.out.size() - frame.size() + 10),
          static_cast<uint32_t>(stream.index), static_cast<uint32_t>(local / kCycleFrames));
      if (position == kBurstFrames - 1) {
        queue(stream, _op7);
        stream.op7Ends.emplace_back(stream.queued, static_cast<uint32_t>(local / kCycleFrames));
      }
      flush(stream);
      if (stream.broken) ++_sendFailures;
    }
  }

  static void queue(Stream& stream, const std::vector<uint8_t>& bytes) {
    stream.out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    stream.queued += bytes.size();
  }

  void flush(Stream& stream) {
    size_t done = 0;
    while (!stream.broken && done < stream.out.size()) {
      const ssize_t sent = send(stream.fd, stream.out.data() + done, stream.out.size() - done,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        stream.broken = true;
      }
    }
    stream.out.erase(0, done);
    stream.written += done;
    if (!stream.op7Ends.empty() && stream.op7Ends.front().first <= stream.written) {
      const int64_t now = UtteranceBook::stamp(Clock::now());
      while (!stream.op7Ends.empty() && stream.op7Ends.front().first <= stream.written) {
        const auto stream32 = static_cast<uint32_t>(stream.index);
        if (UtteranceBook::Record* r = _book.find(stream32, stream.op7Ends.front().second)) {
          r->op7Sent.store(now, std::memory_order_relaxed);
        }
        stream.op7Ends.pop_front();
      }
    }
    if (stream.broken) {
      stream.out.clear();
      stream.op7Ends.clear();
    }
    const bool wantWrite = !stream.out.empty();
    if (wantWrite != stream.writeWatched) {
      stream.writeWatched = wantWrite;
      const size_t slot = static_cast<size_t>(&stream - _streams.data());
      watch(stream.fd, wantWrite ? EPOLLIN | EPOLLOUT : EPOLLIN, slot, EPOLL_CTL_MOD);
    }
  }

  // Reads what the daemon sends and notes when each utterance's outputs arrive: the final
  // transcription (op 9 without info), the first audio block of each target (op 4 whose data
  // begins with the RIFF header) and each caption (op 9 with the target's language as info).
  void readFrom(Stream& stream, std::vector<char>& buffer) {
    const ssize_t got = recv(stream.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) {
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(_epoll, EPOLL_CTL_DEL, stream.fd, nullptr);
      }
      return;
    }
    const Clock::time_point now = Clock::now();
    const int64_t stamp = UtteranceBook::stamp(now);
    stream.in.append(buffer.data(), static_cast<size_t>(got));
    size_t at = 0;
    while (stream.in.size() - at >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(stream.in.data() + at);
      const int op = (h[3] << 8) | h[4];
      const int tag = (h[5] << 8) | h[6];
      const size_t length = static_cast<size_t>((h[7] << 8) | h[8]);
      if (stream.in.size() - at < 9 + length) break;
      const std::string_view payload(stream.in.data() + at + 9, length);
      at += 9 + length;
      const size_t nul = payload.find('\0');
      const std::string_view info = payload.substr(0, nul);
      const std::string_view data =
          nul == std::string_view::npos ? std::string_view() : payload.substr(nul + 1);
      uint32_t s = 0;
      uint32_t u = 0;
      if (op == 9 && info.empty() && data.find("\"final\"") != std::string_view::npos) {
        UtteranceBook::Record* r = readMarker(data, &s, &u) ? _book.find(s, u) : nullptr;
        if (r != nullptr) {
          r->finalReceived.store(stamp, std::memory_order_relaxed);
        } else {
          ++_unmatched;
        }
      } else if (op == 9 && !info.empty() && tag < kTargets) {
        UtteranceBook::Record* r = readMarker(data, &s, &u) ? _book.find(s, u) : nullptr;
        if (r != nullptr) {
          r->caption[tag].store(true, std::memory_order_relaxed);
        } else {
          ++_unmatched;
        }
      } else if (op == 4 && tag < kTargets && data.size() >= 50 && data.substr(0, 4) == "RIFF") {
        const auto* pcm = reinterpret_cast<const uint8_t*>(data.data() + 44);
        const auto word = [&](int k) {
          return static_cast<uint16_t>(pcm[2 * k] | (pcm[2 * k + 1] << 8));
        };
        UtteranceBook::Record* r = word(0) == kAudioMagic ? _book.find(word(1), word(2)) : nullptr;
        if (r != nullptr) {
          int64_t unset = 0;
          r->firstAudioReceived[tag].compare_exchange_strong(unset, stamp,
                                                             std::memory_order_relaxed);
        } else {
          ++_unmatched;
        }
      }
    }
    stream.in.erase(0, at);
  }

  const SendPlan _plan;
  const size_t _totalStreams;
  UtteranceBook& _book;
  const std::vector<std::vector<uint8_t>> _tone = toneFrames();
  const std::vector<uint8_t> _op6 = controlFrame(6);
  const std::vector<uint8_t> _op7 = controlFrame(7);
  std::vector<Stream> _streams;  // this thread's only, once started
  int _epoll = -1;
  int _timer = -1;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _sentAll{false};
  std::atomic<pid_t> _tid{0};
  std::atomic<uint64_t> _sendFailures{0};
  std::atomic<uint64_t> _unmatched{0};
};

ClientThreads::ClientThreads(const std::vector<int>& fds, int threads, const SendPlan& plan,
                             UtteranceBook& book) {
  const size_t count = static_cast<size_t>(std::max(1, threads));
  std::vector<std::vector<size_t>> shares(count);
  for (size_t k = 0; k < fds.size(); ++k) shares[k % count].push_back(k);
  for (std::vector<size_t>& share : shares) {
    _threads.push_back(std::make_unique<Thread>(std::move(share), fds, fds.size(), plan, book));
  }
}

ClientThreads::~ClientThreads() = default;

bool ClientThreads::start() {
  for (auto& thread : _threads) {
    if (!thread->start()) return false;
  }
  return true;
}

void ClientThreads::stop() {
  for (auto& thread : _threads) thread->stop();
}

bool ClientThreads::sentAll() const {
  return std::all_of(_threads.begin(), _threads.end(),
                     [](const auto& thread) { return thread->sentAll(); });
}

uint64_t ClientThreads::sendFailures() const {
  uint64_t total = 0;
  for (const auto& thread : _threads) total += thread->sendFailures();
  return total;
}

uint64_t ClientThreads::unmatched() const {
  uint64_t total = 0;
  for (const auto& thread : _threads) total += thread->unmatched();
  return total;
}

std::vector<double> ClientThreads::cpuSeconds() const {
  std::vector<double> seconds;
  for (const auto& thread : _threads) seconds.push_back(thread->cpuSeconds());
  return seconds;
}

std::string pipelineDefinition(size_t k) {
  return R"({"id":"s)" + std::to_string(k) + R"(","source":"en-US-x-s)" + std::to_string(k) +
         R"(","targets":[{"language":")" + kTargetLanguages[0] + R"(","idx":0},{"language":")" +
         kTargetLanguages[1] + R"(","idx":1}]})";
}

void createPipelines(const std::vector<int>& fds, int* failed) {
  for (size_t k = 0; k < fds.size(); ++k) {
    const std::vector<uint8_t> op1 = controlFrame(1, pipelineDefinition(k));
    if (!sendAll(fds[k], op1.data(), op1.size())) ++*failed;
  }
}

}  // namespace LoadGen
