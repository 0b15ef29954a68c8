#pragma once

// Text and number utilities of the runtime library: a bounded formatter for fixed-size buffers,
// strict decimal parsing, trimming, replacement, case-insensitive search, a tolerant reader of
// key = value pairs, tokenisers, sanitisers, a UTF-8-aware truncating copy, masking of values that
// must not be shown whole, and bit-pattern texts.
//
// Thread safety: every function may be called from any thread on distinct arguments. The pointer
// that byteToBinary returns points into a buffer of the calling thread and stays valid until that
// thread's next call of byteToBinary. Nothing here logs or allocates beyond the returned strings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Utils {

// Formats into buffer[0..size). Returns the number of characters written (terminator not
// counted), or -1 when buffer is null, size is 0, the format fails, or the text did not fit; in
// the last two cases the buffer still holds a terminated (possibly truncated) text.
// Allocates nothing.
int safeSnprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Strict, locale-independent decimal parsing: the whole text must be the number (leading white
// space and a leading '+' are accepted, anything after the digits is not). out is written only on
// success.
bool parseInt32(const char* text, int32_t* out);
// As parseInt32 for unsigned values; a '-' sign is refused rather than wrapped around.
bool parseUInt32(const char* text, uint32_t* out);
// parseInt32 with a default for a null text or any failure.
int parseInt(const char* text, int defaultValue);
// parseUInt32 with a default for a null text or any failure.
uint32_t parseUInt(const char* text, uint32_t defaultValue);

// In-place trimming of every leading/trailing character that occurs in set; return text.
std::string& trimRight(std::string& text, const char* set);
std::string& trimLeft(std::string& text, const char* set);
std::string& trim(std::string& text, const char* set);

// Replaces every occurrence of from by to, scanning left to right; replaced text is never scanned
// again. An empty from leaves the text unchanged.
std::string replaceAll(std::string&& text, const std::string& from, const std::string& to);

// Turns every CR LF pair into LF; a lone CR stays.
void normalizeLineEndings(std::string& text);

// First position in haystack where needle matches ignoring ASCII case, or null. An empty needle
// matches at the start.
const char* findCaseInsensitive(const char* haystack, const char* needle);

// Finds the first occurrence of key (ignoring case) in a free-form text, then '=' and a value,
// quoted with '"' or '\'' or ending at white space, ';' or ','. Copies at most outSize bytes of
// the value to out WITHOUT a terminator and returns their count. *found (when not null) tells
// whether the key itself occurred.
size_t extractKeyValue(const char* text, const char* key, char* out, size_t outSize, bool* found);

// Splits text (up to its first NUL) at runs of delimiter characters; empty tokens never appear.
// With reverse the tokens come in reverse order.
std::vector<std::string> tokenize(const std::string& text, const char* delimiters, bool reverse);

// Splits at ','; each token loses its leading spaces, and tokens that are then empty are dropped.
std::vector<std::string> splitCommaList(const char* text);

// True when some element of a equals some element of b (compared up to their first NUL).
bool intersects(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Same length; every byte other than A-Z, a-z, 0-9, '-' and '_' becomes '_'.
std::string sanitizeIdentifier(const std::string& text);

// Same length; non-printable bytes, white space and ',' '/' ';' '\' become '_'.
std::string sanitizePrintable(const char* text);

// Copies src to dst, dropping whole trailing UTF-8 characters until it fits in dstSize bytes with
// room for a terminator; writes the terminator when terminate is true. Returns dst.
char* copyUtf8Truncated(char* dst, const char* src, size_t dstSize, bool terminate);

// Same length; keeps a short head (and for long texts the last four characters) and shows '*'
// for the rest, so that a secret can be recognised in a log without being revealed.
std::string maskText(const std::string& text);

// "01000001" for 0x41. The text lives in a buffer of the calling thread that the next call on
// that thread overwrites.
const char* byteToBinary(uint8_t value);

// The eight-character pattern of each byte, separated by single spaces.
std::string bytesToBinary(const uint8_t* data, size_t length);

}  // namespace Utils
