#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/Net/PCapper.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<unsigned char>;

Bytes contentOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t host32(const unsigned char* at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}
uint16_t net16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

struct Record {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  Bytes payload;
};

// What a capture reader sees: the global header, then records up to the end. `complete` is false
// when the file ends inside a record or a header field contradicts the layout.
struct Capture {
  bool complete = false;
  std::vector<Record> records;
};

// A small pcap reader: checks the global header and, for every record, the lengths of the record
// header, IPv4 and UDP against each other and the fixed fields of the synthetic headers.
Capture readCapture(const std::string& file) {
  Capture capture;
  const Bytes data = contentOf(file);
  if (data.size() < 24 || host32(&data[0]) != 0xA1B2C3D4 || host32(&data[20]) != 1) {
    ADD_FAILURE() << "bad global header in " << file;
    return capture;
  }
  size_t at = 24;
  while (at < data.size()) {
    if (data.size() - at < 58) return capture;
    const unsigned char* r = &data[at];
    const uint32_t captured = host32(r + 8);
    if (captured != host32(r + 12) || captured < 43 || data.size() - at - 16 < captured) {
      return capture;
    }
    const size_t length = captured - 42;
    EXPECT_EQ(net16(r + 28), 0x0800);
    EXPECT_EQ(r[30], 0x45);
    EXPECT_EQ(net16(r + 32), length + 28);
    EXPECT_EQ(r[38], 63);
    EXPECT_EQ(r[39], 17);
    EXPECT_EQ(net16(r + 50), 998);
    EXPECT_EQ(net16(r + 52), 999);
    EXPECT_EQ(net16(r + 54), length + 8);
    capture.records.push_back({host32(r), host32(r + 4), Bytes(r + 58, r + 58 + length)});
    at += 16 + captured;
  }
  capture.complete = true;
  return capture;
}

Bytes pattern(size_t length, unsigned char seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
  return bytes;
}

size_t openDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class PCapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "pcapper-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
    file_ = root_ + "/capture.pcap";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string root_;
  std::string file_;
};

TEST_F(PCapperTest, RecordIsLaidOutByteForByte) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "expected bytes are written for a little-endian machine";
  }
  PCapper capper;
  ASSERT_TRUE(capper.open(file_.c_str(), true, 0));
  const Bytes payload = pattern(100, 0);
  timeval before{}, after{};
  gettimeofday(&before, nullptr);
  ASSERT_TRUE(capper.write(payload.data(), payload.size()));
  gettimeofday(&after, nullptr);
  EXPECT_EQ(capper.getBytesWritten(), 158u);

  const Bytes data = contentOf(file_);
  ASSERT_EQ(data.size(), 24u + 58u + 100u);
  const Bytes fileHeader = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4,    0, 0, 0, 0, 0,
                            0,    0,    0,    0,    0, 0, 0x20, 0, 1, 0, 0, 0};
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 24), fileHeader);

  const uint64_t stamp = uint64_t{host32(&data[24])} * 1000000 + host32(&data[28]);
  EXPECT_GE(stamp, uint64_t(before.tv_sec) * 1000000 + before.tv_usec);
  EXPECT_LE(stamp, uint64_t(after.tv_sec) * 1000000 + after.tv_usec);
  EXPECT_LT(host32(&data[28]), 1000000u);

  const Bytes lengthsAndHeaders = {
      142,  0,    0,    0,    142, 0,   0, 0,                            // captured, on the wire
      0,    0,    0,    0,    0,   0,   0, 0, 0,  0,  0, 0, 0x08, 0x00,  // Ethernet
      0x45, 0,    0,    128,  0,   0,   0, 0, 63, 17, 0, 0,              // IPv4 ...
      0,    0,    0,    0,    0,   0,   0, 0,                            // ... addresses
      0x03, 0xE6, 0x03, 0xE7, 0,   108, 0, 0};                           // UDP
  EXPECT_EQ(Bytes(data.begin() + 32, data.begin() + 82), lengthsAndHeaders);
  EXPECT_EQ(Bytes(data.begin() + 82, data.end()), payload);
}

// Payloads the 16-bit IPv4 and UDP lengths can describe are written; others, and empty ones,
// write nothing and say so.
TEST_F(PCapperTest, PayloadLengthsAtTheLimits) {
  PCapper capper;
  ASSERT_TRUE(capper.open(file_.c_str(), true, 0));
  const Bytes big = pattern(70000, 7);
  struct Case {
    const unsigned char* payload;
    size_t length;
    bool written;
  };
  const Case cases[] = {
      {nullptr, 10, false},      {big.data(), 0, false},     {big.data(), 1, true},
      {big.data(), 65507, true}, {big.data(), 65508, false}, {big.data(), 70000, false},
  };
  std::vector<size_t> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(capper.write(c.payload, c.length), c.written);
    if (c.written) expected.push_back(c.length);
  }
  const Capture capture = readCapture(file_);
  EXPECT_TRUE(capture.complete);
  ASSERT_EQ(capture.records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(capture.records[i].payload, Bytes(big.begin(), big.begin() + expected[i]));
  }
  EXPECT_EQ(capper.getBytesWritten(), 1u + 58u + 65507u + 58u);
}

// A record that would take the record bytes over the limit first empties the file; a record that
// reaches the limit exactly still fits. The limit is not cut to 32 bits (4,295 MB would become
// 32,704 bytes).
TEST_F(PCapperTest, FileStartsAgainAtTheSizeLimit) {
  const Bytes payload = pattern(10000 - 58, 1);
  {
    PCapper capper;
    ASSERT_TRUE(capper.open(file_.c_str(), true, 1));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(capper.write(payload.data(), payload.size()));
    EXPECT_EQ(capper.getBytesWritten(), 1000000u);
    EXPECT_EQ(fs::file_size(file_), 1000024u);
    EXPECT_EQ(readCapture(file_).records.size(), 100u);

    const Bytes last = pattern(500, 99);
    ASSERT_TRUE(capper.write(last.data(), last.size()));
    EXPECT_EQ(capper.getBytesWritten(), 558u);
    const Capture capture = readCapture(file_);
    EXPECT_TRUE(capture.complete);
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].payload, last);
  }
  PCapper large;
  ASSERT_TRUE(large.open(file_.c_str(), true, 4295));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(large.write(payload.data(), payload.size()));
  EXPECT_EQ(readCapture(file_).records.size(), 10u);
}

// A file opened for reading is only held: never written, never emptied, even when a limit would
// have restarted a file opened for writing.
TEST_F(PCapperTest, FileOpenedForReadingIsNeverWritten) {
  {
    PCapper writer;
    ASSERT_TRUE(writer.open(file_.c_str(), true, 0));
    const Bytes payload = pattern(100, 3);
    ASSERT_TRUE(writer.write(payload.data(), payload.size()));
  }
  const Bytes before = contentOf(file_);

  PCapper reader;
  ASSERT_TRUE(reader.open(file_.c_str(), false, 1));
  EXPECT_TRUE(reader.isOpen());
  const Bytes payload = pattern(65507, 5);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(reader.write(payload.data(), payload.size()));
  EXPECT_EQ(reader.getBytesWritten(), 0u);
  EXPECT_EQ(contentOf(file_), before);

  PCapper missing;
  EXPECT_FALSE(missing.open((root_ + "/missing.pcap").c_str(), false, 0));
  EXPECT_FALSE(missing.isOpen());
  EXPECT_FALSE(missing.write(payload.data(), 10));
  EXPECT_FALSE(fs::exists(root_ + "/missing.pcap"));
}

// Opening again closes what was open, and the stream is not inherited by programs started later.
TEST_F(PCapperTest, ReopeningKeepsTheDescriptorCount) {
  const size_t before = openDescriptorCount();
  PCapper capper;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(i % 2 == 0 ? capper.open(file_.c_str(), true, 0) : capper.reopen(i % 4 == 1));
  }
  EXPECT_EQ(openDescriptorCount(), before + 1);

  for (const bool forWriting : {true, false}) {
    SCOPED_TRACE(forWriting ? "writing" : "reading");
    ASSERT_TRUE(capper.reopen(forWriting));
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error) != fs::path(file_)) continue;
      ++found;
      const int fd = std::stoi(entry.path().filename().string());
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(found, 1);
  }
  capper.close();
  EXPECT_EQ(openDescriptorCount(), before);
}

// A file whose header cannot be written is not left open.
TEST_F(PCapperTest, OpenFailsWhenTheHeaderCannotBeWritten) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const size_t before = openDescriptorCount();
  PCapper capper;
  EXPECT_FALSE(capper.open("/dev/full", true, 0));
  EXPECT_FALSE(capper.isOpen());
  const Bytes payload = pattern(10, 0);
  EXPECT_FALSE(capper.write(payload.data(), payload.size()));
  EXPECT_EQ(openDescriptorCount(), before);
}

// Under a file size limit that ends inside the fourth record, the writer reports the failure and
// the file still ends at the third record, so every reader sees whole records only.
TEST_F(PCapperTest, RecordCutOffByAFileSizeLimitIsRemoved) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = 24 + 3 * 158 + 50;
    const rlimit fileSize{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(100);
    PCapper capper;
    if (!capper.open(file_.c_str(), true, 0)) _exit(101);
    const Bytes payload = pattern(100, 0);
    int written = 0;
    while (written < 10 && capper.write(payload.data(), payload.size())) ++written;
    // Failing again does not leave anything behind either.
    if (capper.write(payload.data(), payload.size())) _exit(102);
    _exit(capper.getBytesWritten() == uint64_t(written) * 158 ? written : 103);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(fs::file_size(file_), 24u + 3 * 158u);
  const Capture capture = readCapture(file_);
  EXPECT_TRUE(capture.complete);
  EXPECT_EQ(capture.records.size(), 3u);
}

// With tcpdump installed, a real reader agrees with ours; skipped without it.
TEST_F(PCapperTest, TcpdumpReadsTheCapture) {
  std::string tcpdump;
  for (const char* candidate : {"/usr/sbin/tcpdump", "/usr/bin/tcpdump", "/sbin/tcpdump"}) {
    if (access(candidate, X_OK) == 0) {
      tcpdump = candidate;
      break;
    }
  }
  if (tcpdump.empty()) GTEST_SKIP() << "tcpdump is not installed";
  {
    PCapper capper;
    ASSERT_TRUE(capper.open(file_.c_str(), true, 0));
    for (size_t length : {1, 100, 65507}) {
      const Bytes payload = pattern(length, 0);
      ASSERT_TRUE(capper.write(payload.data(), payload.size()));
    }
  }
  FILE* out = popen((tcpdump + " -nn -r '" + file_ + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  EXPECT_EQ(pclose(out), 0);
  for (const char* line : {"UDP, length 1\n", "UDP, length 100\n", "UDP, length 65507\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

}  // namespace
