#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Byte and identifier encodings: hexadecimal text, Base64 (RFC 4648), CRC-16/CCITT-FALSE,
// 128-bit identifiers in the braced text form, random bytes and SHA-256 fingerprints.
// Every function is reentrant and may be called from any thread.
//
// Hexadecimal input follows the pair rule: whole pairs of digits (either case), optionally one ':'
// between two pairs. Conversions skip the ':' separators and return the number of bytes written
// (the number of pairs); 0 means the text was refused and nothing was written. Input that comes
// from outside must go through the bounded overloads, which also refuse text with more pairs than
// the output has room for. Hexadecimal output is upper case ("0123456789ABCDEF").
namespace Utils {

constexpr size_t kUuidSize = 16;
constexpr size_t kUuidTextLength = 38;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"

// True when the first `length` characters follow the pair rule; false for a null or empty text
// or a length of 0.
bool isHex(const char* text, size_t length);

// Converts the NUL-terminated `text`. The unbounded forms trust the caller to give room for
// strlen(text) / 2 bytes; the bounded forms write at most `outSize` bytes.
size_t hexToBytes(const char* text, uint8_t* out);
size_t hexToBytes(const char* text, uint8_t* out, size_t outSize);
// The same over exactly `length` characters of `text`.
size_t hexToBytesN(const char* text, size_t length, uint8_t* out);
size_t hexToBytesN(const char* text, size_t length, uint8_t* out, size_t outSize);

std::string bytesToHex(const uint8_t* data, size_t length);
// As bytesToHex, with `separator` between consecutive bytes unless it is 0.
std::string bytesToHexWithSeparator(const uint8_t* data, size_t length, char separator);
// The four digits of data[0] and data[1].
std::string twoBytesToHex(const uint8_t* data);

// Standard alphabet, '=' padding, no line breaks.
std::string base64Encode(const uint8_t* data, size_t length);
// Strict decoding: white space anywhere is skipped; the rest must be whole groups of four with
// padding only at the very end. On failure returns false and `out` holds the groups decoded
// before the failing one.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);
// As base64Decode; `out` is emptied on failure.
bool base64DecodeToString(const std::string& text, std::string& out);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
uint16_t crc16(const uint8_t* data, size_t length);

// Accepts 36 characters, or 38 with braces (or 38 of which the last two are ignored); the group
// separators may be any character. Each group must be all digit pairs. On failure returns false
// and leaves the 16 bytes 0.
bool parseUuid(const char* text, uint8_t out[kUuidSize]);
// Replaces `out` by the 38-character lower-case braced form. Always true.
bool formatUuid(const uint8_t id[kUuidSize], std::string& out);
// A new identifier in the braced form: the kernel's (/proc/sys/kernel/random/uuid) when it can be
// read, else 16 random bytes.
std::string generateUuid();
bool uuidFromText(const char* text, uint8_t out[kUuidSize]);
bool uuidToText(const uint8_t id[kUuidSize], std::string& out);
bool isNullUuid(const uint8_t id[kUuidSize]);
int compareUuid(const uint8_t a[kUuidSize], const uint8_t b[kUuidSize]);

// Fills `length` bytes with random values over the whole byte range.
void fillRandomBytes(uint8_t* buffer, size_t length);
// Replaces each byte by its bitwise complement.
void invertBytes(uint8_t* data, size_t length);

// SHA-256 of the text's bytes as 64 upper-case digits; empty if the digest cannot be computed.
std::string sha256Hex(const std::string& text);
// sha256Hex of a, "|", b, "|", c joined.
std::string identityFingerprint(const std::string& a, const std::string& b, const std::string& c);

namespace internal {
// generateUuid reading the kernel's identifier from `kernelUuidPath`; exposed for tests.
std::string generateUuidFrom(const char* kernelUuidPath);
}  // namespace internal

}  // namespace Utils
