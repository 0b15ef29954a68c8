#pragma once

#include <cstddef>

// Password-based key derivation of the crypto module: PBKDF2-HMAC-SHA1 with one fixed salt, the
// same in every build, so that keys derived earlier (and the secrets encrypted with them) stay
// reproducible. None of these operations needs Crypto::initialize; none keeps state, so all may be
// called from any thread at the same time.
//
// Buffers handed out are allocated with array new; the caller frees them with array delete, after
// wiping them (Crypto::cleanse) since they hold key material.
namespace Crypto {

constexpr int kDerivedKeySize = 32;
// The salt of every derivation: 36 bytes, the text without a terminator.
constexpr char kKeyDerivationSalt[] = "7f3e9a20-c4d8-4b61-9e57-a0c3d2b8f146";
constexpr int kKeyDerivationIterations = 15000;

// PBKDF2-HMAC-SHA1 over `count` password bytes, kKeyDerivationIterations rounds, into the
// kDerivedKeySize bytes at `out`. Returns kDerivedKeySize, or 0 when the library fails or the
// arguments are refused (negative count, null password with a count, null output).
int deriveKey(const unsigned char* password, int count, unsigned char* out);

// Decodes the hex text (pairs of digits, no separators) and derives a key from the decoded bytes
// as deriveKey does. On success `*key` receives a new kDerivedKeySize-byte key; on failure it is
// set to null and an error line (tag "Crypto") says why: "crypto password size invalid" for a
// null, empty, odd-length or undecodable text, "PBKDF2 algorithm failed" when the library fails.
bool deriveKeyFromHex(const char* hexKey, unsigned char** key);

// True for a non-empty text of fewer than 514 hex digits without separators: only texts that
// deriveKeyFromHex accepts.
bool isValidHexKey(const char* text);

// A deterministic byte stream of `outSize` bytes from the password and, when both references are
// neither null nor empty, a certificate and its private key (references as in Certificates.h:
// "@certstore://", "@file://", "@" paths or PEM text; with one of them missing the other is
// ignored). The same inputs give the same bytes in every build, and a shorter stream is a prefix
// of a longer one. On success `*out` receives a new buffer of outSize + 1,024 bytes whose first
// outSize bytes are the stream (the rest is zero), or null when outSize is 0. Fails (false, `*out`
// null) on refused arguments (negative count, null password with a count, null output, a size that
// overflows), references that do not load, a key without a DER encoding (Ed25519) and library
// failures: never a stream from less secret material than was asked for. Expensive by design:
// 25,000 PBKDF2 rounds, 10,000 of them over 512 bytes of output.
bool deriveByteStream(const unsigned char* password, int count, size_t outSize, unsigned char** out,
                      const char* certificateReference, const char* privateKeyReference);

}  // namespace Crypto
