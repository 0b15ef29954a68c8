#include "shared/Crypto/SecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "shared/Crypto/KeyDerivation.h"
#include "shared/Crypto/Random.h"
#include "shared/Crypto/SecureBuffer.h"
#include "shared/Crypto/Transformer.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/UtilsEncoding.h"
#include "shared/UtilsFiles.h"

namespace {

using Crypto::SecureBuffer;
using Crypto::Transformer;

constexpr const char* kTag = "platformSecretTx";
constexpr size_t kMaxNameLength = 512;
constexpr size_t kMaxDataDirValueLength = 4096;
constexpr const char* kSecretsSubdirectory = "/vornmark/plovik/secrets";
constexpr int kTemporaryNameAttempts = 8;

// A malloc'ed text that may hold a secret: wiped and freed unless released.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() {
    if (text != nullptr) Crypto::cleanse(text, std::strlen(text));
    std::free(text);
  }
  char** slot() { return &text; }
  const char* get() const { return text; }
  char* release() {
    char* released = text;
    text = nullptr;
    return released;
  }

 private:
  char* text = nullptr;
};

void wipe(std::string& text) { Crypto::cleanse(text.data(), text.size()); }

bool hasKey(const char* hexKey) { return hexKey != nullptr && hexKey[0] != '\0'; }

bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Creates a new file of mode 0600 in `directory`, never opening one that exists or a symbolic
// link; the descriptor, or -1 with `path` empty.
int createTemporaryFile(const std::string& directory, std::string& path) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "/.plovik-%016llx.tmp",
                  static_cast<unsigned long long>(Crypto::randomU64()));
    path = directory + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask may only have narrowed the mode; the owner must be able to read the secret back.
      if (fchmod(fd, 0600) == 0) return fd;
      close(fd);
      unlink(path.c_str());
      break;
    }
    if (errno != EEXIST) break;
  }
  path.clear();
  return -1;
}

// Replaces the file at `path`, which lies in `directory`, by one holding `length` bytes of `data`.
// Until the final rename the previous file stays whole; on failure the temporary file is removed.
bool replaceFile(const std::string& directory, const std::string& path, const char* data,
                 size_t length) {
  std::string temporary;
  const int fd = createTemporaryFile(directory, temporary);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data, length) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) {
    // The new content is already the visible one; syncing the directory only makes the rename
    // survive a power cut, so its failure does not undo the write.
    const int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
      (void)fsync(directoryFd);
      close(directoryFd);
    }
    return true;
  }
  unlink(temporary.c_str());
  return false;
}

// ---- File store ----

// Names of both stores: 1 to 512 bytes.
bool isStoreName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = strnlen(name, kMaxNameLength + 1);
  return length > 0 && length <= kMaxNameLength;
}

// The file store uses names unchanged, so one holding '/' could address any path.
bool isFileStoreName(const char* name) {
  return isStoreName(name) && std::strchr(name, '/') == nullptr;
}

std::string secretFilePath(const char* name) { return std::string("plovik_") + name + ".secret"; }

// ---- Data-directory store ----

bool makeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Creates the directory and every one above it with mode 0700; existing ones keep their modes.
bool createDirectories(const std::string& directory) {
  for (size_t i = 1; i < directory.size(); ++i) {
    if (directory[i] == '/' && !makeDirectory(directory.substr(0, i + 1))) return false;
  }
  return makeDirectory(directory);
}

std::string secretsDirectory() {
  const std::string home = getDataHomeDirectory();
  return home.empty() ? std::string() : home + kSecretsSubdirectory;
}

// ---- The chosen store ----

bool writeStored(const char* name, const char* value) {
  return g_useFileSecrets ? writeSecretFile(name, value) : writeDataDirSecret(name, value);
}

bool readStored(const char* name, char** out) {
  return g_useFileSecrets ? readSecretFile(name, out) : readDataDirSecret(name, out);
}

// The AES-256-CBC transformer of the stored form, keyed from the hex text; null on failure, after
// the warning of the failing step.
std::unique_ptr<Transformer> transformerFor(uint32_t direction, const char* hexKey) {
  const bool encrypting = direction == Transformer::kEncryptor;
  unsigned char* derived = nullptr;
  if (!Crypto::deriveKeyFromHex(hexKey, &derived)) {
    VTL_LOGW(kTag, "%s",
             encrypting ? "encrypt: failed to derive key from hex"
                        : "decrypt: failed to derive key from hex");
    return nullptr;
  }
  const SecureBuffer key = SecureBuffer::adopt(derived, Crypto::kDerivedKeySize);
  auto transformer = Transformer::create(direction, Transformer::kAes256Cbc, key.data(), 256);
  if (transformer == nullptr) {
    VTL_LOGW(
        kTag, "%s",
        encrypting ? "encrypt: failed to create encryptor" : "decrypt: failed to create decryptor");
  }
  return transformer;
}

bool writeEncrypted(const char* name, const char* value, const char* hexKey) {
  const auto encryptor = transformerFor(Transformer::kEncryptor, hexKey);
  if (encryptor == nullptr) return false;
  const size_t length = std::strlen(value);
  SecureBuffer message(encryptor->requiredOutputSize(length) + 1);
  const uint64_t written = message.data() != nullptr
                               ? encryptor->transform(reinterpret_cast<const unsigned char*>(value),
                                                      length, 0, message.data())
                               : 0;
  if (written == 0) {
    VTL_LOGW(kTag, "encrypt: transform failed");
    return false;
  }
  const std::string text = Utils::base64Encode(message.data(), written);
  return !text.empty() && writeStored(name, text.c_str());
}

// Decrypts the stored Base64 text into a new malloc'ed text; null on failure (logged).
char* decryptStored(const char* stored, const char* hexKey) {
  std::vector<uint8_t> message;
  if (!Utils::base64Decode(stored, message) || message.empty()) {
    VTL_LOGW(kTag, "decrypt: base64 decode failed");
    return nullptr;
  }
  const auto decryptor = transformerFor(Transformer::kDecryptor, hexKey);
  if (decryptor == nullptr) return nullptr;
  SecureBuffer plain(message.size() + 17);
  const uint64_t length =
      plain.data() != nullptr
          ? decryptor->transform(message.data(), message.size(), 0, plain.data())
          : 0;
  // setSecret never stores a NUL byte: one in the plaintext means a wrong key or a damaged file
  // that passed the padding check.
  if (length == 0 || std::memchr(plain.data(), '\0', length) != nullptr) {
    VTL_LOGW(kTag, "decrypt: transform failed");
    return nullptr;
  }
  plain.data()[length] = '\0';
  return strdup(reinterpret_cast<const char*>(plain.data()));
}

}  // namespace

std::string getDataHomeDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share";
  return std::string();
}

std::string sanitizeSecretKey(const char* name) {
  if (name == nullptr || name[0] == '\0') return "empty_key";
  std::string sanitized(name);
  for (char& c : sanitized) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || c == '.' || c == '/' || c == '\\') c = '_';
  }
  return sanitized;
}

bool writeSecretFile(const char* name, const char* value) {
  if (!isFileStoreName(name) || value == nullptr) return false;
  return replaceFile(".", secretFilePath(name), value, std::strlen(value));
}

bool readSecretFile(const char* name, char** out) {
  if (!isFileStoreName(name) || out == nullptr) return false;
  *out = nullptr;
  std::string text = Utils::readTextFile(secretFilePath(name).c_str());
  if (text.empty()) return false;
  *out = strdup(text.c_str());
  wipe(text);
  return *out != nullptr;
}

bool deleteSecretFile(const char* name) {
  if (!isFileStoreName(name)) return false;
  return unlink(secretFilePath(name).c_str()) == 0 || errno == ENOENT;
}

bool writeDataDirSecret(const char* name, const char* value) {
  if (!isStoreName(name) || value == nullptr) return false;
  const size_t length = strnlen(value, kMaxDataDirValueLength + 1);
  if (length > kMaxDataDirValueLength) return false;
  const std::string directory = secretsDirectory();
  if (directory.empty() || !createDirectories(directory)) return false;
  return replaceFile(directory, directory + "/" + sanitizeSecretKey(name), value, length);
}

bool readDataDirSecret(const char* name, char** out) {
  if (out == nullptr || !isStoreName(name)) return false;
  *out = nullptr;
  const std::string directory = secretsDirectory();
  if (directory.empty()) return false;
  FILE* file = std::fopen((directory + "/" + sanitizeSecretKey(name)).c_str(), "rbe");
  if (file == nullptr) return false;

  char* text = nullptr;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  bool ok = size >= 1 && static_cast<size_t>(size) <= kMaxDataDirValueLength &&
            std::fseek(file, 0, SEEK_SET) == 0;
  if (ok) {
    text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    ok = text != nullptr &&
         std::fread(text, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
  }
  std::fclose(file);
  if (!ok) {
    if (text != nullptr) Crypto::cleanse(text, static_cast<size_t>(size));
    std::free(text);
    return false;
  }
  text[size] = '\0';
  *out = text;
  return true;
}

bool deleteDataDirSecret(const char* name) {
  if (!isStoreName(name)) return false;
  const std::string directory = secretsDirectory();
  if (directory.empty()) return false;
  return unlink((directory + "/" + sanitizeSecretKey(name)).c_str()) == 0 || errno == ENOENT;
}

bool setSecret(const char* name, const char* value, const char* hexKey) {
  if (name == nullptr || value == nullptr) return false;
  return hasKey(hexKey) ? writeEncrypted(name, value, hexKey) : writeStored(name, value);
}

bool getSecret(const char* name, char** out, const char* hexKey) {
  if (name == nullptr || out == nullptr) return false;
  *out = nullptr;
  SecretText stored;
  if (!readStored(name, stored.slot())) return false;
  if (!hasKey(hexKey)) {
    *out = stored.release();
    return true;
  }
  *out = decryptStored(stored.get(), hexKey);
  return *out != nullptr;
}

bool deleteSecret(const char* name) {
  if (name == nullptr) return false;
  return g_useFileSecrets ? deleteSecretFile(name) : deleteDataDirSecret(name);
}
