// libFuzzer target: the connection thread's frame reader (FrameReader) on a real socket. The input
// is a byte stream that a client sends and the points where the network cuts it:
//
//   byte 0          number of cut points n (its low 4 bits)
//   next 2n bytes   the lengths of the first n pieces (big-endian 16 bits each)
//   the rest        the stream; what the pieces leave over is its last piece
//
// Each piece is written to one end of a socket pair and the reader receives and takes messages
// from the other end, as the connection thread does. A reference cutter, written here from the
// wire format alone, says which messages the stream holds and where it turns invalid: the reader
// must give back exactly those messages (header fields in host order, payload unchanged), none
// before all of its bytes have been received, say kInvalid exactly where the reference does, and
// keep buffered exactly the unfinished rest.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/WireProtocol.h"
#include "shared/SmartBuffer.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

uint16_t bigEndian16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// What the stream holds by the wire format: whole messages from the start, then either an
// invalid header (a first byte other than 3 on 9 or more bytes) or an unfinished rest.
struct ReferenceCut {
  std::vector<size_t> starts;  // offset of each whole message
  size_t end = 0;              // one past the last whole message
  bool invalid = false;        // the bytes at `end` are a header of another version
};

ReferenceCut cutReference(const uint8_t* stream, size_t size) {
  ReferenceCut cut;
  size_t at = 0;
  while (size - at >= kMessageHeaderSize) {
    if (stream[at] != kProtocolVersion) {
      cut.invalid = true;
      break;
    }
    const size_t whole = kMessageHeaderSize + bigEndian16(stream + at + 7);
    if (size - at < whole) break;
    cut.starts.push_back(at);
    at += whole;
  }
  cut.end = at;
  return cut;
}

class SocketPair {
 public:
  SocketPair() { require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair"); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cutCount = data[0] & 0x0F;
  if (size < 1 + 2 * cutCount) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < cutCount; ++i) pieces.push_back(bigEndian16(data + 1 + 2 * i));
  const uint8_t* stream = data + 1 + 2 * cutCount;
  const size_t streamSize = size - 1 - 2 * cutCount;
  const ReferenceCut reference = cutReference(stream, streamSize);

  SocketPair sockets;
  FrameReader reader;
  size_t written = 0;   // stream bytes sent
  size_t received = 0;  // stream bytes the reader has received
  size_t taken = 0;     // messages taken
  size_t takenEnd = 0;  // stream offset after the last message taken
  bool invalid = false;

  // Takes every whole message the reader has, checking each against the reference.
  const auto takeAll = [&] {
    while (!invalid) {
      SmartBuffer<unsigned char>* message = nullptr;
      const FrameReader::Take result = reader.take(&message);
      if (result == FrameReader::Take::kIncomplete) {
        require(message == nullptr, "no message without kMessage");
        const size_t left = received - takenEnd;
        require(reader.buffered() == left, "buffered is what was not taken");
        require(left < kMessageHeaderSize ||
                    (stream[takenEnd] == kProtocolVersion &&
                     left < kMessageHeaderSize + bigEndian16(stream + takenEnd + 7)),
                "incomplete only when the next message is not all there");
        return;
      }
      if (result == FrameReader::Take::kInvalid) {
        require(message == nullptr, "no message with kInvalid");
        require(reference.invalid && taken == reference.starts.size(), "invalid where expected");
        require(received - takenEnd >= kMessageHeaderSize, "invalid only on a whole header");
        invalid = true;
        return;
      }
      require(result == FrameReader::Take::kMessage && message != nullptr, "a message");
      require(taken < reference.starts.size(), "no more messages than the reference");
      const size_t start = reference.starts[taken];
      require(start == takenEnd, "messages in stream order");
      const uint8_t* raw = stream + start;
      const size_t whole = kMessageHeaderSize + bigEndian16(raw + 7);
      require(start + whole <= received, "a message only once all of it arrived");
      require(message->size == whole && message->capacity >= whole, "message size");
      MessageHeader header;
      std::memcpy(&header, message->data, sizeof header);
      require(header.version == kProtocolVersion, "version");
      require(header.flags == bigEndian16(raw + 1) && header.op == bigEndian16(raw + 3) &&
                  header.tag == bigEndian16(raw + 5) && header.length == bigEndian16(raw + 7),
              "header fields in host order");
      require(std::memcmp(message->data + kMessageHeaderSize, raw + kMessageHeaderSize,
                          whole - kMessageHeaderSize) == 0,
              "payload unchanged");
      releaseBuffer(message);
      ++taken;
      takenEnd = start + whole;
    }
  };

  // Receives what has been sent, taking messages after every receive as the connection does.
  const auto receiveAll = [&] {
    while (received < written && !invalid) {
      const size_t before = reader.buffered();
      const FrameReader::Receive result = reader.receive(sockets.fds[1]);
      require(result == FrameReader::Receive::kData, "bytes waiting are received");
      const size_t got = reader.buffered() - before;
      require(got > 0 && got <= written - received, "received bytes were sent");
      received += got;
      takeAll();
    }
  };

  size_t piece = 0;
  while (written < streamSize && !invalid) {
    size_t length = streamSize - written;
    if (piece < pieces.size()) length = std::min(length, std::max<size_t>(pieces[piece], 1));
    ++piece;
    size_t sent = 0;
    while (sent < length && !invalid) {
      const ssize_t n = send(sockets.fds[0], stream + written, length - sent, MSG_DONTWAIT);
      if (n < 0) {
        require(errno == EAGAIN || errno == EWOULDBLOCK, "send");
        receiveAll();  // the socket is full: let the reader empty it
        continue;
      }
      sent += static_cast<size_t>(n);
      written += static_cast<size_t>(n);
    }
    receiveAll();
  }

  require(invalid == reference.invalid, "invalid iff the reference says so");
  require(taken == reference.starts.size(), "every message of the reference taken");
  if (!invalid) {
    require(received == streamSize, "everything received");
    require(reader.buffered() == streamSize - reference.end, "the unfinished rest stays buffered");
  }
  // With the peer gone the reader reports the close (a partial message is dropped).
  if (!invalid) {
    shutdown(sockets.fds[0], SHUT_WR);
    require(reader.receive(sockets.fds[1]) == FrameReader::Receive::kClosed, "close reported");
  }
  return 0;
}
