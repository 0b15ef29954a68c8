#include "shared/Net/PCapper.h"

#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;
constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;
constexpr uint32_t kSnapshotLength = 0x200000;
constexpr uint32_t kLinkTypeEthernet = 1;
constexpr uint64_t kBytesPerMegabyte = 1000000;

constexpr size_t kRecordHeaderSize = 16;
constexpr size_t kNetworkHeadersSize = 42;  // Ethernet 14, IPv4 20, UDP 8
constexpr size_t kIpAndUdpSize = 28;
constexpr size_t kUdpSize = 8;
constexpr uint8_t kTimeToLive = 63;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint16_t kSourcePort = 998;
constexpr uint16_t kDestinationPort = 999;

// pcap header fields are in the writing machine's byte order.
void putHost32(unsigned char* at, uint32_t value) { memcpy(at, &value, sizeof value); }
void putHost16(unsigned char* at, uint16_t value) { memcpy(at, &value, sizeof value); }
// Network headers are big-endian.
void putNet16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value);
}

// Writes every byte of iov[0..count) at the descriptor's offset, resuming after short writes and
// EINTR; false on the first error. The vector is consumed.
bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

}  // namespace

PCapper::PCapper()
    : fileHeader{},
      packetHeaders{},
      file(nullptr),
      maxFileBytes(0),
      bytesWritten(0),
      writable(false) {}

PCapper::~PCapper() { close(); }

bool PCapper::open(const char* newPath, bool forWriting, unsigned maxMegabytes) {
  maxFileBytes = static_cast<uint64_t>(maxMegabytes) * kBytesPerMegabyte;
  path = newPath != nullptr ? newPath : "";
  bytesWritten = 0;
  return reopen(forWriting);
}

bool PCapper::reopen(bool forWriting) {
  close();
  bytesWritten = 0;
  if (path.empty()) return false;
  if (forWriting) return _openForWriting();
  memset(fileHeader, 0, sizeof fileHeader);
  file = fopen(path.c_str(), "rbe");
  return file != nullptr;
}

void PCapper::close() {
  if (file != nullptr) {
    fclose(file);
    file = nullptr;
  }
  writable = false;
}

bool PCapper::_openForWriting() {
  file = fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  putHost32(fileHeader + 0, kMagicMicroseconds);
  putHost16(fileHeader + 4, kVersionMajor);
  putHost16(fileHeader + 6, kVersionMinor);
  putHost32(fileHeader + 8, 0);   // time-zone correction
  putHost32(fileHeader + 12, 0);  // timestamp accuracy
  putHost32(fileHeader + 16, kSnapshotLength);
  putHost32(fileHeader + 20, kLinkTypeEthernet);
  // Records go straight to the descriptor (one writev each, nothing left in a stdio buffer that a
  // failed flush could push out later), so the header does too.
  iovec iov{fileHeader, sizeof fileHeader};
  if (!writeAll(fileno(file), &iov, 1)) {
    close();
    return false;
  }
  writable = true;
  return true;
}

bool PCapper::write(const unsigned char* payload, size_t length) {
  if (file == nullptr || !writable || payload == nullptr || length == 0 || length > kMaxPayload) {
    return false;
  }
  if (maxFileBytes != 0 && bytesWritten + kRecordHeadersSize + length > maxFileBytes) {
    if (!reopen(true)) return false;
  }
  return _writeRecord(payload, length);
}

bool PCapper::_writeRecord(const unsigned char* payload, size_t length) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto onWire = static_cast<uint32_t>(length + kNetworkHeadersSize);
  unsigned char* h = packetHeaders;
  memset(h, 0, sizeof packetHeaders);
  // Record header.
  putHost32(h + 0, static_cast<uint32_t>(now.tv_sec));
  putHost32(h + 4, static_cast<uint32_t>(now.tv_usec));
  putHost32(h + 8, onWire);
  putHost32(h + 12, onWire);
  // Ethernet: both addresses zero, IPv4.
  putNet16(h + 28, 0x0800);
  // IPv4: no options, no fragmenting, checksum left 0, addresses 0.0.0.0.
  h[30] = 0x45;
  putNet16(h + 32, static_cast<uint16_t>(length + kIpAndUdpSize));
  h[38] = kTimeToLive;
  h[39] = kProtocolUdp;
  // UDP, no checksum.
  putNet16(h + 50, kSourcePort);
  putNet16(h + 52, kDestinationPort);
  putNet16(h + 54, static_cast<uint16_t>(length + kUdpSize));
  static_assert(kRecordHeaderSize + kNetworkHeadersSize == kRecordHeadersSize);

  const int fd = fileno(file);
  iovec iov[2] = {{packetHeaders, sizeof packetHeaders},
                  {const_cast<unsigned char*>(payload), length}};
  if (!writeAll(fd, iov, 2)) {
    // Cut off whatever part of the record got out, so that readers never meet half a record and
    // the next record starts where this one should have.
    const auto start = static_cast<off_t>(kFileHeaderSize + bytesWritten);
    if (ftruncate(fd, start) == 0) lseek(fd, start, SEEK_SET);
    return false;
  }
  bytesWritten += kRecordHeadersSize + length;
  return true;
}
