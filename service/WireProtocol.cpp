#include "service/WireProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "shared/ConsoleLogger.h"
#include "shared/ILogger.h"
#include "shared/LogLimiter.h"
#include "shared/SmartBuffer.h"

namespace {

// The two lines a client can make every connection repeat (by reconnecting and sending a foreign
// header): each at most once an interval, process-wide, the line that passes saying how many were
// left out since the last.
LogLimiter shortHeaderLines;
LogLimiter foreignVersionLines;

// Writes `line` and a newline to standard output in one piece. When the process logger writes
// standard output too, under its output lock (ConsoleLogger::writeLine), so that the line can never
// land between the pieces of a long logger line; otherwise with one write().
void writeStandardOutputLine(const std::string& line) {
  auto* console = dynamic_cast<ConsoleLogger*>(g_logger.load(std::memory_order_acquire));
  if (console != nullptr && console->getOutputFd() == -1) {
    console->writeLine(ILogger::kInfo, nullptr, nullptr, line.c_str());
    return;
  }
  const std::string whole = line + "\n";
  size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = write(STDOUT_FILENO, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Writes the line with the note of what `limiter` left out, when it lets the line pass now. Never
// throws: without memory for the text the line is lost, and the message is refused all the same.
void writeLimitedLine(LogLimiter& limiter, const char* text) {
  try {
    uint64_t leftOut = 0;
    if (limiter.allow(&leftOut)) writeStandardOutputLine(text + leftOutNote(leftOut));
  } catch (const std::bad_alloc&) {
  }
}

void putBigEndian16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value & 0xFF);
}

uint16_t getBigEndian16(const unsigned char* at) {
  return static_cast<uint16_t>((static_cast<uint16_t>(at[0]) << 8) | at[1]);
}

// Receives exactly `count` bytes into the buffer after its current size. False when the peer
// closes or the socket fails first; an interrupted call is resumed.
bool receiveExactly(int fd, SmartBuffer<unsigned char>* buffer, size_t count) {
  size_t missing = count;
  while (missing > 0) {
    const ssize_t got = recv(fd, buffer->data + buffer->size, missing, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer->size += static_cast<uint64_t>(got);
    missing -= static_cast<size_t>(got);
  }
  return true;
}

// One recv() asks for at most this much unless the message in progress needs more: under a
// backlog the reader then touches only the first pages of its buffer, and thousands of connections
// stay small in resident memory.
constexpr size_t kReceiveChunk = 16384;

// Payload bytes announced by the big-endian header at `at` (not yet converted).
size_t announcedLength(const unsigned char* at) { return getBigEndian16(at + 7); }

}  // namespace

void buildMessageHeader(MessageHeader* header, uint16_t flags, uint16_t op, uint16_t tag,
                        uint16_t length) {
  auto* bytes = reinterpret_cast<unsigned char*>(header);
  bytes[0] = kProtocolVersion;
  putBigEndian16(bytes + 1, flags);
  putBigEndian16(bytes + 3, op);
  putBigEndian16(bytes + 5, tag);
  putBigEndian16(bytes + 7, length);
}

MessageHeader* parseMessageHeader(unsigned char* data, size_t size) {
  if (data == nullptr || size < kMessageHeaderSize) {
    writeLimitedLine(shortHeaderLines, "insufficient header data");
    return nullptr;
  }
  if (data[0] != kProtocolVersion) {
    char line[64];
    std::snprintf(line, sizeof line, "invalid header version %u", static_cast<unsigned>(data[0]));
    writeLimitedLine(foreignVersionLines, line);
    return nullptr;
  }
  // Decode every field before writing any, since the host-order values overlay the same bytes.
  const uint16_t flags = getBigEndian16(data + 1);
  const uint16_t op = getBigEndian16(data + 3);
  const uint16_t tag = getBigEndian16(data + 5);
  const uint16_t length = getBigEndian16(data + 7);
  auto* header = reinterpret_cast<MessageHeader*>(data);
  header->flags = flags;
  header->op = op;
  header->tag = tag;
  header->length = length;
  return header;
}

void forgetWireProtocolLogLimits() {
  shortHeaderLines.reset();
  foreignVersionLines.reset();
}

MessageHeader* readSocketMessage(int fd, SmartBuffer<unsigned char>* buffer) {
  if (buffer == nullptr) return nullptr;
  if (buffer->fixed) {
    if (buffer->spare() < kMaxMessageSize) return nullptr;
  } else if (buffer->capacity > kMaxMessageSize) {
    buffer->size = 0;
  } else {
    buffer->append(nullptr, 0);                    // drop the old array
    buffer->append(nullptr, kMaxMessageSize + 1);  // 65546 bytes, one allocation
  }
  const uint64_t start = buffer->size;
  if (!receiveExactly(fd, buffer, kMessageHeaderSize)) return nullptr;
  MessageHeader* header = parseMessageHeader(buffer->data + start, kMessageHeaderSize);
  if (header == nullptr) return nullptr;
  const uint16_t length = header->length;
  if (length > 0 && !receiveExactly(fd, buffer, length)) return nullptr;
  return header;
}

size_t FrameReader::_makeRoom() {
  if (!_buffer) _buffer.reset(new unsigned char[kMaxMessageSize]);
  // What is left after the last take is at most one partial message: move it to the front, so
  // every read starts near the front of the buffer.
  const size_t have = _end - _start;
  if (_start > 0) {
    std::memmove(_buffer.get(), _buffer.get() + _start, have);
    _start = 0;
    _end = have;
  }
  const size_t whole = have >= kMessageHeaderSize
                           ? kMessageHeaderSize + announcedLength(_buffer.get())
                           : kMessageHeaderSize;
  return std::min(kMaxMessageSize - _end, std::max(kReceiveChunk, whole - have));
}

FrameReader::Receive FrameReader::receive(int fd, int flags) {
  const size_t room = _makeRoom();
  const ssize_t got = recv(fd, _buffer.get() + _end, room, flags);
  if (got > 0) {
    _end += static_cast<size_t>(got);
    return Receive::kData;
  }
  if (got == 0) return Receive::kClosed;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Receive::kTimeout;
  return Receive::kFailed;
}

FrameReader::Take FrameReader::take(SmartBuffer<unsigned char>** message) {
  const size_t have = _end - _start;
  if (have < kMessageHeaderSize) return Take::kIncomplete;
  const unsigned char* at = _buffer.get() + _start;
  if (at[0] != kProtocolVersion) {
    unsigned char header[kMessageHeaderSize];
    std::memcpy(header, at, sizeof header);
    parseMessageHeader(header, sizeof header);  // prints the foreign version
    return Take::kInvalid;
  }
  const size_t whole = kMessageHeaderSize + announcedLength(at);
  if (have < whole) return Take::kIncomplete;
  SmartBuffer<unsigned char>* buffer = acquireBuffer();
  if (!buffer->ensureSpare(whole)) {
    releaseBuffer(buffer);
    throw std::bad_alloc();
  }
  std::memcpy(buffer->data, at, whole);
  buffer->size = whole;
  parseMessageHeader(buffer->data, whole);
  _start += whole;
  if (_start == _end) _start = _end = 0;
  *message = buffer;
  return Take::kMessage;
}
