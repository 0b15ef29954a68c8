#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "service/WireProtocol.h"
#include "shared/SmartBuffer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One version-3 message whose tag numbers it and whose payload is derived from that number, so a
// reordered, repeated or corrupted message cannot pass for the right one.
Bytes frame(uint16_t number, size_t length) {
  Bytes bytes(kMessageHeaderSize + length);
  buildMessageHeader(reinterpret_cast<MessageHeader*>(bytes.data()), 1, OP_PUSH_PIPELINE_PCM,
                     number, static_cast<uint16_t>(length));
  for (size_t k = 0; k < length; ++k) {
    bytes[kMessageHeaderSize + k] = static_cast<unsigned char>(k * 13 + number);
  }
  return bytes;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// How a read of the stream ended after its last message.
enum class End { kClosed, kInvalid, kFailed, kTimeout };

// A socket pair: the test writes on `peer`, the reader reads from `local` (with a receive time-out,
// so that a reader that waits for bytes that never come fails the test instead of hanging it).
class FrameReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local = fds[0];
    peer = fds[1];
    const timeval timeout{10, 0};
    ASSERT_EQ(setsockopt(local, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  }
  void TearDown() override {
    if (writer.joinable()) writer.join();
    close(local);
    closePeer();
  }
  void closePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  void send(const Bytes& bytes) {
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Takes every whole message buffered, as the wire bytes they came from. kMessage when none is
  // left whole, kInvalid at a foreign header.
  static FrameReader::Take takeBuffered(FrameReader& reader, std::vector<Bytes>* out) {
    for (;;) {
      SmartBuffer<unsigned char>* message = nullptr;
      const FrameReader::Take taken = reader.take(&message);
      if (taken != FrameReader::Take::kMessage) return taken;
      const auto* header = reinterpret_cast<const MessageHeader*>(message->data);
      Bytes wire(kMessageHeaderSize);
      buildMessageHeader(reinterpret_cast<MessageHeader*>(wire.data()), header->flags, header->op,
                         header->tag, header->length);
      EXPECT_EQ(message->size, kMessageHeaderSize + header->length);
      wire.insert(wire.end(), message->data + kMessageHeaderSize, message->data + message->size);
      out->push_back(std::move(wire));
      releaseBuffer(message);
    }
  }

  // Takes and receives until `want` messages are there, or the stream ends or fails.
  End readMessages(FrameReader& reader, size_t want, std::vector<Bytes>* out) {
    for (;;) {
      if (takeBuffered(reader, out) == FrameReader::Take::kInvalid) return End::kInvalid;
      if (out->size() >= want) return End::kTimeout;
      switch (reader.receive(local)) {
        case FrameReader::Receive::kData:
          break;
        case FrameReader::Receive::kClosed:
          return End::kClosed;
        case FrameReader::Receive::kFailed:
          return End::kFailed;
        case FrameReader::Receive::kTimeout:
          return End::kTimeout;
      }
    }
  }

  int local = -1;
  int peer = -1;
  std::thread writer;
};

// A stream cut in two at every byte position still gives exactly its messages, in order: a message
// split across reads waits for its rest, and a read that brings several gives them all.
TEST_F(FrameReaderTest, SplitAtEveryBytePositionGivesTheSameMessages) {
  const std::vector<Bytes> sent = {frame(1, 0), frame(2, 5), frame(3, 321), frame(4, 1)};
  const Bytes stream = concat(sent);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    FrameReader reader;
    std::vector<Bytes> got;
    send(Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut)));
    ASSERT_EQ(reader.receive(local), FrameReader::Receive::kData);
    takeBuffered(reader, &got);
    send(Bytes(stream.begin() + static_cast<ptrdiff_t>(cut), stream.end()));
    readMessages(reader, sent.size(), &got);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Each stream gives exactly the messages sent, in order, then the way it ended.
TEST_F(FrameReaderTest, GivesEveryMessageInOrderThenTheEnd) {
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    Bytes tail;  // after the messages: a partial one, a foreign header, or nothing
    End end;
  };
  std::vector<Bytes> many;
  for (uint16_t k = 0; k < 200; ++k) many.push_back(frame(k, (k * 37) % 400));
  Bytes foreign = frame(9, 4);
  foreign[0] = 2;
  Bytes partialHeader = frame(7, 100);
  partialHeader.resize(5);
  Bytes partialPayload = frame(7, 100);
  partialPayload.resize(60);
  const Case cases[] = {
      {"many messages in one write", many, {}, End::kClosed},
      {"the largest payload", {frame(1, 65535), frame(2, 3)}, {}, End::kClosed},
      {"peer closes inside a header", {frame(1, 10)}, partialHeader, End::kClosed},
      {"peer closes inside a payload", {frame(1, 10)}, partialPayload, End::kClosed},
      {"foreign version after a good message", {frame(1, 10)}, foreign, End::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Bytes stream = concat(c.messages);
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    // From another thread: the largest message does not fit into the socket buffer at once.
    writer = std::thread([this, stream] {
      size_t at = 0;
      while (at < stream.size()) {
        const ssize_t n = write(peer, stream.data() + at, stream.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      closePeer();
    });
    FrameReader reader;
    std::vector<Bytes> got;
    forgetWireProtocolLogLimits();
    testing::internal::CaptureStdout();
    const End end = readMessages(reader, SIZE_MAX, &got);
    const std::string printed = testing::internal::GetCapturedStdout();
    writer.join();
    EXPECT_EQ(end, c.end);
    ASSERT_EQ(got.size(), c.messages.size());
    for (size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(got[k], c.messages[k]);
    }
    EXPECT_EQ(printed, c.end == End::kInvalid ? "invalid header version 2\n" : "");
  }
}

}  // namespace
