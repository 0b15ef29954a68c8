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

}  // namespace Crypto
