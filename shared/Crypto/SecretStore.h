#pragma once

#include <string>

// The platform secret store: named secret texts of an application, kept as small private files of
// the current user, encrypted when the caller gives a hex key.
//
// Two stores, chosen on every call by g_useFileSecrets (Platform.h):
// - file store (true): "plovik_" + name + ".secret" in the working directory. Names are used as
//   given, so that files stored earlier keep their names; an empty name, one longer than 512
//   bytes, or one holding '/' is refused, so that a name never reaches outside the directory.
// - data-directory store (false, the default): the sanitised name (sanitizeSecretKey) in
//   "vornmark/plovik/secrets" below the data home ($XDG_DATA_HOME, else $HOME/.local/share),
//   directories created with mode 0700. Names of 1 to 512 bytes, stored texts of at most 4,096.
// Neither falls back to the other.
//
// Files are written whole and replaced atomically: a new file of mode 0600 in the same directory
// (never one that existed, never through a symbolic link), every byte written and synced, then
// renamed over the name. A failed write leaves the previous secret as it was, and a symbolic link
// at the name is replaced, not followed.
//
// Encrypted form: the Base64 text of 16 random IV bytes and the AES-256-CBC ciphertext of the
// value, with the key PBKDF2-HMAC-SHA1 (fixed salt, 15,000 rounds) of the hex key's bytes. Other
// readers depend on this form. It gives confidentiality only: there is no integrity tag, so a
// damaged file or a wrong key is refused nearly always (on the padding) but can, rarely, decrypt
// to garbage. A decrypted text that holds a NUL byte is refused.
//
// Failures return false. The cryptographic ones log a warning with the tag "platformSecretTx"
// ("encrypt: failed to derive key from hex", "encrypt: failed to create encryptor",
// "encrypt: transform failed", "decrypt: base64 decode failed", "decrypt: failed to derive key
// from hex", "decrypt: failed to create decryptor", "decrypt: transform failed"); store-level
// failures log nothing. Secrets are never logged, and the buffers that held them are wiped.
//
// Thread safety: the functions keep no state and may be called from any thread. Concurrent writers
// of one secret do not corrupt it: the last rename wins. They read the working directory and the
// environment, which the caller must not change meanwhile.

// Stores `value` under `name`; encrypted when `hexKey` is neither null nor empty.
bool setSecret(const char* name, const char* value, const char* hexKey);
// On success `*out` receives the secret, allocated with malloc (the caller frees it with free);
// otherwise it is null. An empty stored text counts as no secret.
bool getSecret(const char* name, char** out, const char* hexKey);
// True when the secret is gone: removed, or never there.
bool deleteSecret(const char* name);

// The stores behind them.
bool writeSecretFile(const char* name, const char* value);
bool readSecretFile(const char* name, char** out);
bool deleteSecretFile(const char* name);
bool writeDataDirSecret(const char* name, const char* value);
bool readDataDirSecret(const char* name, char** out);
bool deleteDataDirSecret(const char* name);

// $XDG_DATA_HOME when set and non-empty, else $HOME followed by "/.local/share" when HOME is set
// and non-empty, else the empty text.
std::string getDataHomeDirectory();
// The name with every byte outside 0x21..0x7E, and every '.', '/' and '\', replaced by '_';
// "empty_key" for an empty (or null) name. The length never changes otherwise.
std::string sanitizeSecretKey(const char* name);
