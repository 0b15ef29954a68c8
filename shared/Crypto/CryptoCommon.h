#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What every part of the crypto module shares: turning the library's errors into log lines and
// texts, the library's trace lines, its version text, and the one password callback that every
// private-key read of the module hands to the library.
//
// None of these needs Crypto::initialize and none keeps state: all may be called from any thread
// at the same time. The library's error queue is per thread, so each function works on the
// calling thread's queue only.
namespace Crypto {

// Logs the library's text for one error code (as from ERR_get_error) at error level, tag
// "Crypto", when the global logger lets error level through. The code is not taken off any queue.
void logOpenSslError(unsigned long code);

// Takes every code off the calling thread's error queue, oldest first, and returns their texts
// (at most 1,022 characters each). The queue is empty afterwards; an empty queue gives no texts.
std::vector<std::string> getOpenSslErrors();

// A trace sink with the signature of the library's trace callbacks (OSSL_trace_set_callback).
// Only the write command (1) with a non-zero count logs: the text up to 1,022 bytes, cut before a
// NUL byte and without one final line feed, at debug level with the tag "OSSL-%02d" made from
// the category. Always returns `count`. Nothing in the program registers it.
size_t openSslTraceCallback(const char* buffer, size_t count, int category, int command,
                            void* data);

// The library's version text, or "unknown" when the library gives an empty one.
std::string getOpenSslVersion();

// The password callback for every PEM_read_bio_PrivateKey of the module (pass it with null user
// data). It supplies no password and reports failure, so an encrypted key fails to load at once.
// Without it the library falls back to its default callback, which prompts on the controlling
// terminal and would block a daemon thread. Never writes to `buffer` beyond its first byte.
int noPasswordCallback(char* buffer, int size, int rwflag, void* userData);

}  // namespace Crypto
