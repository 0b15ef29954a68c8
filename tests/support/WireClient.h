#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// WireClient: a small blocking client of the service's wire protocol for tests and tools. It
// connects to a loopback port, sends framed messages (9-byte big-endian header and payload) and
// reads them back, with time limits on every wait so that a test fails instead of hanging.
//
// Ownership: owns its socket (closed by close() or the destructor). One thread uses a client at a
// time. Sends never raise SIGPIPE.
class WireClient {
 public:
  struct Message {
    uint8_t version = 0;
    uint16_t flags = 0;
    uint16_t op = 0;
    uint16_t tag = 0;
    std::vector<uint8_t> payload;
  };

  WireClient() = default;
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  WireClient(WireClient&& other) noexcept;
  WireClient& operator=(WireClient&& other) noexcept;

  // Connects to 127.0.0.1:port. False (with errno set) on failure.
  bool connect(uint16_t port);
  bool connected() const { return _fd >= 0; }
  int fd() const { return _fd; }
  void close();

  // The 9 header bytes of a message, as the protocol lays them out.
  static std::vector<uint8_t> header(uint8_t version, uint16_t flags, uint16_t op, uint16_t tag,
                                     uint16_t length);
  // Header and payload of one version-3 message.
  static std::vector<uint8_t> frame(uint16_t op, const std::vector<uint8_t>& payload,
                                    uint16_t flags = 0, uint16_t tag = 0);
  // Payload of ops 3, 4 and 9: info text, NUL, data.
  static std::vector<uint8_t> infoPayload(const std::string& info,
                                          const std::vector<uint8_t>& data);

  // Sends raw bytes whole. False when the connection fails.
  bool sendBytes(const void* data, size_t size);
  bool sendBytes(const std::vector<uint8_t>& bytes) {
    return sendBytes(bytes.data(), bytes.size());
  }
  // Sends one version-3 message.
  bool send(uint16_t op, const std::vector<uint8_t>& payload = {}, uint16_t flags = 0,
            uint16_t tag = 0);

  // Reads one message; false on time-out or close. The header is reported as received (the
  // version is not checked), so a test can assert on it.
  bool receive(Message* message, std::chrono::milliseconds timeout);

  // Waits until the service closes the connection (a read returns end of stream or a reset).
  // Data that arrives meanwhile is discarded. False on time-out.
  bool waitForClose(std::chrono::milliseconds timeout);
  // True when the connection is still open after `quiet` without the peer closing it.
  bool staysOpen(std::chrono::milliseconds quiet) { return !waitForClose(quiet); }

 private:
  // Reads exactly `size` bytes before the deadline.
  bool _readExactly(uint8_t* out, size_t size, std::chrono::steady_clock::time_point deadline);

  int _fd = -1;
};
