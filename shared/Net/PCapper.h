#pragma once

// PCapper: writes payloads into a classic pcap capture file (microsecond timestamps, Ethernet link
// type) that packet analysers open. Each payload becomes one record wrapped in synthetic Ethernet,
// IPv4 and UDP headers (addresses 0, ports 998 -> 999, no checksums). With a size limit the file
// is started again from its beginning once the next record would pass the limit.
//
// Every record is written whole or not at all: a record that fails part-way (disk full, file size
// limit) is cut off again, so the file always ends at a record boundary. Payloads are limited to
// kMaxPayload bytes, the most that the 16-bit IPv4 length can describe.
//
// Ownership: the object owns its stream (close-on-exec) and closes it in close(), on the next
// open()/reopen() and in the destructor. Thread safety: none; one thread uses it at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class PCapper {
 public:
  static constexpr size_t kFileHeaderSize = 24;
  // Record header (16) plus Ethernet (14), IPv4 (20) and UDP (8) headers.
  static constexpr size_t kRecordHeadersSize = 58;
  // 65,535 (largest IPv4 total length) less the IPv4 and UDP headers.
  static constexpr size_t kMaxPayload = 65507;

  PCapper();
  virtual ~PCapper();
  PCapper(const PCapper&) = delete;
  PCapper& operator=(const PCapper&) = delete;

  // Remembers path and a limit of maxMegabytes x 1,000,000 record bytes (0: none), then opens as
  // reopen() does.
  bool open(const char* path, bool forWriting, unsigned maxMegabytes);
  // Closes an open file, then opens the remembered path again. For writing the file is created or
  // emptied and starts with the file header (false, and closed, when that cannot be written); for
  // reading it is only held open and nothing is ever written to it.
  bool reopen(bool forWriting);
  void close();
  // Appends one record and flushes it. True only when the whole record reached the file. False,
  // writing nothing: no file, a file opened for reading, a null or empty payload, a payload over
  // kMaxPayload bytes, or a failed restart at the size limit.
  bool write(const unsigned char* payload, size_t length);

  bool isOpen() const { return file != nullptr; }
  // Record bytes (headers and payloads) since the file was last opened; the file header is not
  // counted.
  uint64_t getBytesWritten() const { return bytesWritten; }

 private:
  // Opens the file for writing and writes the file header; false (and closed) on failure.
  bool _openForWriting();
  // Builds the record headers and writes them and the payload; false, with the file cut back to
  // its last whole record, on an error.
  bool _writeRecord(const unsigned char* payload, size_t length);

  unsigned char fileHeader[kFileHeaderSize];
  unsigned char packetHeaders[kRecordHeadersSize];
  FILE* file;
  std::string path;
  // 0 for no limit.
  uint64_t maxFileBytes;
  uint64_t bytesWritten;
  // The open file was opened for writing.
  bool writable;
};
