#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

template <typename T>
class SmartBuffer;

// The framed wire protocol between clients and the service. Every message, in both directions, is
// a 9-byte header followed by a payload of 0 to 65535 bytes:
//
//   offset 0: version (1 byte, always kProtocolVersion)
//   offset 1: flags   (16 bits, big-endian)
//   offset 3: op      (16 bits, big-endian)
//   offset 5: tag     (16 bits, big-endian)
//   offset 7: length  (16 bits, big-endian; payload bytes that follow the header)
//
// Payload of ops 3, 4 and 9: an info text, one NUL byte, then the data.
//
// Thread safety: every function may be called from any thread; each works on the caller's bytes or
// socket, and the only state kept is the limiters of the two lines of parseMessageHeader.

constexpr uint8_t kProtocolVersion = 3;
constexpr size_t kMessageHeaderSize = 9;
constexpr size_t kMaxPayloadSize = 65535;
constexpr size_t kMaxMessageSize = kMessageHeaderSize + kMaxPayloadSize;  // 65544
// Data bytes of one outbound message at most; longer outputs are cut into several messages.
constexpr size_t kMaxOutboundDataBytes = 32768;

// Operation codes. The misspelt names are the protocol's own and are kept as they are.
enum : uint16_t {
  OP_CREATE_PIPEPLINE = 1,       // client: pipeline definition (JSON text)
  OP_DESTROY_PIPEPLINE = 2,      // client: release the connection's pipeline
  OP_PUSH_PIPELINE_PCM = 3,      // client: info, NUL, 8 kHz 16-bit mono PCM; flags 1 start, 2 end
  OP_PIPELINE_OUTPUT_AUDIO = 4,  // service: language code, NUL, synthesised audio
  OP_COUNTED = 5,                // client: counted, nothing else
  OP_PIPELINE_BURST_START = 6,   // client: start of an audio burst
  OP_PIPELINE_BURST_END = 7,     // client: end of an audio burst
  OP_PIPELINE_OUTPUT_TEXT = 9,   // service: info, NUL, JSON text
  OP_PUSH_PIPELINE_TEXT = 10,    // client: text (accepted, not implemented)
};

// Flags of OP_PUSH_PIPELINE_PCM.
constexpr uint16_t kPcmFlagBurstStart = 1;
constexpr uint16_t kPcmFlagBurstEnd = 2;

// The header as it sits in memory once parseMessageHeader has converted it to host order. Packed,
// so that it overlays the 9 received bytes exactly; read its fields by value (no references or
// pointers to the unaligned members).
struct __attribute__((packed)) MessageHeader {
  uint8_t version;
  uint16_t flags;
  uint16_t op;
  uint16_t tag;
  uint16_t length;
};
static_assert(sizeof(MessageHeader) == kMessageHeaderSize, "the wire header has no gaps");

// Writes version 3 and the four fields, each big-endian, into the 9 bytes at `header`.
void buildMessageHeader(MessageHeader* header, uint16_t flags, uint16_t op, uint16_t tag,
                        uint16_t length);

// Checks the header in the first `size` bytes of `data` and converts its 16-bit fields to host
// order in place. Returns the header (at `data`), or null when there are fewer than 9 bytes
// ("insufficient header data" on standard output) or the version is not 3 ("invalid header
// version N" on standard output). Must be called once per received header.
//
// Each of the two lines goes to standard output (not through the logger) as one whole line, and
// never inside a line of the process logger: it is written under the logger's output lock (in the
// console's style: a colour reset ends it when the console writes in colour) when the logger
// writes standard output, and so may wait for the output as the logger's own writes do. Since any
// client can repeat them at will, each is limited process-wide to one line an interval
// (LogLimiter), the line that passes ending with " (N more like this left out)".
MessageHeader* parseMessageHeader(unsigned char* data, size_t size);

// Test seam: forgets what the limiters of the two lines of parseMessageHeader let through and left
// out, so that the next line of each is written at once and counts nothing left out.
void forgetWireProtocolLogLimits();

// Reads exactly one message from the socket into `buffer`: the header at the start (in host order)
// and the payload from byte 9; the buffer's size is then 9 + length. Returns the header inside the
// buffer, or null when the peer closed or failed mid-message or the header is invalid. Blocks until
// the whole message is there; an interrupted recv() is resumed. A non-fixed buffer is given room
// for the largest message (65546 bytes) unless it has more already; a fixed buffer receives the
// message after its current contents and must have room for 65544 more bytes, else the read fails.
MessageHeader* readSocketMessage(int fd, SmartBuffer<unsigned char>* buffer);

// FrameReader: the connection thread's reader of one socket. Each receive() is one blocking recv()
// of whatever has arrived into a per-connection buffer; take() then cuts whole messages out of it
// one at a time, each into a pooled buffer laid out as readSocketMessage leaves it (header in host
// order, then the payload). A message split across reads waits for its rest; several messages in
// one read are all taken without another recv().
//
// The buffer holds one largest message (65544 bytes); a read asks for 16 KiB unless the message in
// progress needs more, and starts at the front, so a connection of small messages keeps only the
// first pages of it resident.
//
// Thread safety: none; one thread (the connection's) uses a reader.
class FrameReader {
 public:
  enum class Receive {
    kData,     // bytes arrived (possibly not yet a whole message)
    kTimeout,  // no bytes: the socket's receive time-out ran out, or a signal interrupted
    kClosed,   // the peer closed (or the socket was shut down); bytes of a partial message are lost
    kFailed,   // the socket failed
  };
  enum class Take {
    kMessage,     // *message is a whole message in a pooled buffer, now the caller's
    kIncomplete,  // no whole message is buffered: receive() first
    kInvalid,     // the next header's version is not 3 ("invalid header version N" on stdout)
  };

  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // One recv() into the free part of the buffer, with recv()'s `flags` (MSG_DONTWAIT: kTimeout when
  // nothing has arrived).
  Receive receive(int fd, int flags = 0);
  // Cuts the next whole message out of the buffer. Throws std::bad_alloc when no buffer can be
  // had for it; the message then stays buffered.
  Take take(SmartBuffer<unsigned char>** message);
  // Bytes received and not yet taken.
  size_t buffered() const { return _end - _start; }

 private:
  // Moves what is left to the front of the buffer; returns how much the next recv() may ask for.
  size_t _makeRoom();

  std::unique_ptr<unsigned char[]> _buffer;  // kMaxMessageSize bytes once the first recv comes
  size_t _start = 0;                         // first byte not yet taken
  size_t _end = 0;                           // one past the last byte received
};
