/*
 * Resolves certificate and key references into PEM text, parses that text through read-only memory
 * BIOs, and turns certificates and keys back into PEM, hex and time texts. resolveReference
 * chooses between a store lookup, a file read or the text itself. parseCertificate and
 * parsePrivateKey then parse with noPasswordCallback, so no prompt ever appears. entryName and
 * entryValue read name entries one at a time, and getSubjectField and nameEntries share them. Key
 * material passes through SecretText, secure-memory BIOs and wiped buffers; createKeyPair fills
 * two SmartBuffers and empties both again on any failure.
 */
#include "shared/Crypto/Certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "shared/Crypto/CryptoCommon.h"
#include "shared/Crypto/CryptoModule.h"
#include "shared/ILogger.h"
#include "shared/UtilsEncoding.h"
#include "shared/UtilsFiles.h"
#include "shared/UtilsText.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
constexpr const char* kCertStorePrefix = "@certstore://";
constexpr size_t kCertStorePrefixLength = 13;
constexpr const char* kFilePrefix = "@file://";
constexpr size_t kFilePrefixLength = 8;
// The largest serial getSerialHex converts; the same value sizes its stack buffer.
constexpr size_t kMaxSerialBytes = 256;
constexpr int kRsaBits = 2048;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Copies of key texts are wiped before their memory goes back.
struct SecretText {
  std::string text;
  // OPENSSL_cleanse is not optimised away the way memset can be, so the key text's bytes are
  // overwritten before std::string frees them.
  ~SecretText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

template <typename Lookup>
void resolveReference(std::string& text, Lookup lookup) {
  if (!text.empty() && text[0] == '@') {
    if (text.compare(0, kCertStorePrefixLength, kCertStorePrefix) == 0) {
      // The name is copied out before text is cleared, because text is also the lookup's output.
      const std::string name = text.substr(kCertStorePrefixLength);
      // The lookup fills an empty text, so a lookup that appends gives the entry alone.
      text.clear();
      // A failing lookup may already have written part of an entry; clearing again drops that
      // part.
      if (lookup == nullptr || !lookup(name.c_str(), text)) text.clear();
    } else if (text.find("://") != std::string::npos) {
      if (text.compare(0, kFilePrefixLength, kFilePrefix) == 0) {
        text = Utils::readTextFile(text.c_str() + kFilePrefixLength);
      }
    } else {
      // Example: "@/etc/cert.pem" reads the file /etc/cert.pem, with the '@' skipped.
      text = Utils::readTextFile(text.c_str() + 1);
    }
  }
  // Runs for every text, resolved or not, so inline PEM with CR LF is normalised as well.
  Utils::normalizeLineEndings(text);
}

// A read-only BIO over the text; null when the text is too long for the library's int length.
BioPtr readOnlyBio(const std::string& text) {
  // BIO_new_mem_buf takes an int length. The BIO reads the string's own bytes, so the string must
  // outlive the BIO, as it does in each caller here.
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Certificate blocks never carry a password; a block that claims to be encrypted must fail
// rather than make the library prompt on the terminal.
X509* parseCertificate(const std::string& pem) {
  if (pem.empty()) return nullptr;
  BioPtr bio = readOnlyBio(pem);
  if (bio == nullptr) return nullptr;
  return PEM_read_bio_X509(bio.get(), nullptr, &noPasswordCallback, nullptr);
}

EVP_PKEY* parsePrivateKey(const std::string& pem) {
  if (pem.empty()) return nullptr;
  BioPtr bio = readOnlyBio(pem);
  if (bio == nullptr) return nullptr;
  return PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPasswordCallback, nullptr);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own storage, so the bytes are copied into the returned string
  // before the BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(length));
}

template <typename Write>
std::string keyToPem(EVP_PKEY* key, const BIO_METHOD* method, Write write) {
  if (key == nullptr) return {};
  BioPtr bio(BIO_new(method));
  // The write callback returns 0 on failure. The BIO method decides where the bytes live: secure
  // memory for the private key.
  if (bio == nullptr || write(bio.get(), key) == 0) return {};
  const uint64_t written = BIO_number_written(bio.get());
  // One extra byte is needed for the terminator, so written must stay at most INT_MAX - 1 to fit
  // the int read length.
  if (written == 0 || written > static_cast<uint64_t>(INT_MAX) - 1) return {};
  // The buffer is zero-filled, so strlen after the read stops at the end of what was read.
  std::unique_ptr<char[]> buffer(new char[written + 1]());
  const int read = BIO_read(bio.get(), buffer.get(), static_cast<int>(written));
  std::string text(buffer.get(), read > 0 ? std::strlen(buffer.get()) : 0);
  // The temporary copy is wiped whatever the read gave, so only the returned string keeps the
  // text.
  OPENSSL_cleanse(buffer.get(), written + 1);
  return text;
}

std::string hexText(const unsigned char* bytes, size_t length, const char* separator) {
  if (separator != nullptr && separator[0] != '\0') {
    // Only the first separator character is used; ":" gives pairs such as "01:A2".
    return Utils::bytesToHexWithSeparator(bytes, length, separator[0]);
  }
  return Utils::bytesToHex(bytes, length);
}

// The name of an entry as a one-line name writes it: the short name, else the dotted OID.
std::string entryName(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
  const int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) {
    if (const char* shortName = OBJ_nid2sn(nid); shortName != nullptr) return shortName;
  }
  char dotted[80] = {};
  // The dotted form takes at most 79 characters plus the NUL. A result of zero or less leaves the
  // name empty, and nameEntries then skips the entry.
  if (i2t_ASN1_OBJECT(dotted, sizeof dotted, object) <= 0) return {};
  return dotted;
}

// The entry's value as the library writes it in a one-line name, with "\/" turned back into "/".
// The library does the escaping on a name that holds this entry alone.
std::string entryValue(const X509_NAME_ENTRY* entry, const std::string& name) {
  X509_NAME* single = X509_NAME_new();
  if (single == nullptr) return {};
  std::string value;
  // The entry is copied into the one-entry name, which leaves the caller's name unchanged; the
  // copy is freed together with single.
  if (X509_NAME_add_entry(single, entry, -1, 0) == 1) {
    if (char* line = X509_NAME_oneline(single, nullptr, 0); line != nullptr) {
      // Example: name "CN" and line "/CN=host\/a" give a prefix of 4, and after the replacement
      // the value is "host/a".
      const size_t prefix = 1 + name.size() + 1;  // "/NAME="
      const size_t length = std::strlen(line);
      // A line shorter than the prefix leaves the value empty.
      if (length >= prefix) value = Utils::replaceAll(std::string(line + prefix), "\\/", "/");
      OPENSSL_free(line);
    }
  }
  X509_NAME_free(single);
  return value;
}

// Empties a buffer whatever its fixed flag says; the counters stay.
void emptyBuffer(SmartBuffer<unsigned char>& buffer, bool wipe) {
  // The whole capacity is wiped, not only the used size, since earlier contents may lie beyond it.
  if (wipe && buffer.data != nullptr) OPENSSL_cleanse(buffer.data, buffer.capacity);
  // Storage is released with delete[], so the buffer's data must come from new[].
  delete[] buffer.data;
  buffer.data = nullptr;
  buffer.capacity = 0;
  buffer.size = 0;
  buffer.fixed = false;
}

}  // namespace

void resolveCertificateReference(std::string& text) { resolveReference(text, certificateLookup()); }

void resolvePrivateKeyReference(std::string& text) { resolveReference(text, privateKeyLookup()); }

X509* certificateFromPem(const std::string& pem) { return parseCertificate(pem); }

EVP_PKEY* loadPrivateKey(const char* reference) {
  if (reference == nullptr || reference[0] == '\0') return nullptr;
  // The reference is copied into a SecretText, so the resolved key text is wiped when this
  // function returns, whether it succeeds or fails.
  SecretText keyText{reference};
  resolvePrivateKeyReference(keyText.text);
  return parsePrivateKey(keyText.text);
}

X509* loadCertificate(const char* reference) {
  if (reference == nullptr || reference[0] == '\0') return nullptr;
  std::string text(reference);
  resolveCertificateReference(text);
  return parseCertificate(text);
}

bool loadCertificateAndKey(const char* certificateReference, const char* privateKeyReference,
                           X509** certificate, EVP_PKEY** publicKey, EVP_PKEY** privateKey,
                           std::string& error) {
  if (certificateReference == nullptr || certificateReference[0] == '\0') return false;
  if (certificate == nullptr) return false;

  // *certificate is set before the check, so after a load failure the caller's pointer is null
  // rather than stale.
  X509* loaded = loadCertificate(certificateReference);
  *certificate = loaded;
  if (loaded == nullptr) {
    error = "PEM_read_bio_X509() failed";
    return false;
  }
  if (publicKey != nullptr) {
    *publicKey = X509_get_pubkey(loaded);
    if (*publicKey == nullptr) {
      freeCertificate(loaded);
      *certificate = nullptr;
      error = "X509_get_pubkey() failed";
      return false;
    }
  }
  // Without a private-key reference or output, success leaves *privateKey untouched.
  if (privateKeyReference == nullptr || privateKeyReference[0] == '\0' || privateKey == nullptr) {
    return true;
  }
  *privateKey = loadPrivateKey(privateKeyReference);
  if (*privateKey != nullptr) return true;

  // Everything this call stored is released, so a false result never leaves the caller owning
  // objects.
  freeCertificate(loaded);
  *certificate = nullptr;
  if (publicKey != nullptr) {
    freeKey(*publicKey);
    *publicKey = nullptr;
  }
  error = "PEM_read_bio_PrivateKey() failed";
  return false;
}

EVP_PKEY* getPublicKey(X509* certificate) {
  return certificate != nullptr ? X509_get_pubkey(certificate) : nullptr;
}

void freeCertificate(X509* certificate) { X509_free(certificate); }

void freeKey(EVP_PKEY* key) { EVP_PKEY_free(key); }

std::string certificateToPem(X509* certificate) {
  if (certificate == nullptr) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  return bioText(bio.get());
}

std::string publicKeyToPem(EVP_PKEY* key) {
  return keyToPem(key, BIO_s_mem(),
                  [](BIO* bio, EVP_PKEY* k) { return PEM_write_bio_PUBKEY(bio, k); });
}

std::string privateKeyToPem(EVP_PKEY* key) {
  return keyToPem(key, BIO_s_secmem(), [](BIO* bio, EVP_PKEY* k) {
    return PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

int checkValidity(X509* certificate) {
  if (certificate == nullptr) return 1;
  time_t now = std::time(nullptr);
  // X509_cmp_time gives -1 for a time before now, 1 for a time after, and 0 when it cannot
  // compare. Any result but -1 for notBefore counts as not yet valid.
  if (X509_cmp_time(X509_get0_notBefore(certificate), &now) != -1) return 1;
  // Only a notAfter strictly later than now counts as valid; 0 or -1 gives 2.
  return X509_cmp_time(X509_get0_notAfter(certificate), &now) == 1 ? 0 : 2;
}

bool asn1TimeToText(const ASN1_TIME* time, std::string& text) {
  if (time == nullptr) return false;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || ASN1_TIME_print(bio.get(), time) <= 0) return false;
  char line[256] = {};
  // BIO_gets reads one line of at most 255 characters plus the NUL. text changes only after a
  // positive length.
  const int length = BIO_gets(bio.get(), line, sizeof line);
  if (length <= 0) return false;
  text.assign(line, static_cast<size_t>(length));
  return true;
}

std::string getSubjectField(X509* certificate, const char* field) {
  if (certificate == nullptr || field == nullptr) return {};
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int count = subject != nullptr ? X509_NAME_entry_count(subject) : 0;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (entry == nullptr) continue;
    const std::string name = entryName(entry);
    // An entry without a name never matches, and only the matching entry's value is escaped.
    if (!name.empty() && name == field) return entryValue(entry, name);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> nameEntries(const X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> entries;
  const int count = name != nullptr ? X509_NAME_entry_count(name) : 0;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (entry == nullptr) continue;
    std::string entryField = entryName(entry);
    // Entries whose name cannot be written are left out, so the list can be shorter than the entry
    // count.
    if (entryField.empty()) continue;
    std::string value = entryValue(entry, entryField);
    entries.emplace_back(std::move(entryField), std::move(value));
  }
  return entries;
}

std::string getSerialHex(X509* certificate, const char* separator) {
  if (certificate == nullptr) return {};
  const ASN1_INTEGER* serial = X509_get_serialNumber(certificate);
  if (serial == nullptr) return {};
  BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
  if (number == nullptr) return {};
  std::string text;
  const int bytes = BN_num_bytes(number);
  // BN_num_bits is 0 for a zero serial, which therefore gives an empty text.
  if (BN_num_bits(number) > 0 && bytes > 0 && static_cast<size_t>(bytes) <= kMaxSerialBytes) {
    unsigned char work[kMaxSerialBytes];
    // BN_bn2bin writes the big-endian magnitude. Example: serial 0x01A2 gives bytes 01 A2 and,
    // with ":", the text "01:A2".
    const int written = BN_bn2bin(number, work);
    if (written > 0) text = hexText(work, static_cast<size_t>(written), separator);
  }
  BN_free(number);
  return text;
}

std::string getFingerprint(X509* certificate, const char* separator) {
  if (certificate == nullptr) return {};
  // SHA-1 is looked up by name, so a library without it gives an empty text instead of failing.
  const EVP_MD* sha1 = EVP_get_digestbyname("sha1");
  if (sha1 == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // X509_digest hashes the certificate's DER encoding. For SHA-1 the length becomes 20, which
  // gives 20 hex pairs.
  if (X509_digest(certificate, sha1, digest, &length) != 1 || length == 0) return {};
  return hexText(digest, length, separator);
}

bool isCaOrSelfIssued(X509* certificate) {
  if (certificate == nullptr) return false;
  // X509_check_issued returns X509_V_OK, which is 0, when the certificate passes as its own
  // issuer.
  return X509_check_ca(certificate) == 1 || X509_check_issued(certificate, certificate) == 0;
}

EVP_PKEY* createKeyPair(SmartBuffer<unsigned char>& publicKeyDer,
                        SmartBuffer<unsigned char>& privateKeyDer) {
  // Both buffers are emptied before anything else, so no old content survives either outcome; only
  // the private one is wiped.
  emptyBuffer(publicKeyDer, false);
  emptyBuffer(privateKeyDer, true);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* generated = nullptr;
  const char* failure = nullptr;
  // The chain stops at the first step that fails and keeps that step's message for the log.
  if (context == nullptr) {
    failure = "createKeyPair: EVP_PKEY_CTX_new_id failed";
  } else if (EVP_PKEY_keygen_init(context.get()) < 1) {
    failure = "createKeyPair: EVP_PKEY_keygen_init failed";
  } else if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kRsaBits) < 1) {
    failure = "createKeyPair: EVP_PKEY_CTX_set_rsa_keygen_bits failed";
  } else if (EVP_PKEY_keygen(context.get(), &generated) < 1) {
    failure = "createKeyPair: EVP_PKEY_keygen failed";
  }
  // The key is owned from here on, so every failure path below frees it, and only success releases
  // it to the caller.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(generated, &EVP_PKEY_free);

  if (failure == nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length < 1) {
      failure = "createKeyPair: i2d_PublicKey failed";
    } else {
      // i2d_PUBKEY allocated der, and this owner frees it with OPENSSL_free when it goes out of
      // scope.
      std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
          der, [](unsigned char* p) { OPENSSL_free(p); });
      publicKeyDer.append(nullptr, static_cast<size_t>(length));
      publicKeyDer.append(der, static_cast<size_t>(length));
    }
  }
  if (failure == nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key.get(), &der);
    if (length <= 0) {
      failure = "createKeyPair: i2d_PrivateKey failed";
    } else {
      // The private DER is wiped over its full length as it is freed, when its owner goes out of
      // scope.
      const auto wipe = [length](unsigned char* p) {
        OPENSSL_clear_free(p, static_cast<size_t>(length));
      };
      std::unique_ptr<unsigned char, decltype(wipe)> owned(der, wipe);
      privateKeyDer.append(nullptr, static_cast<size_t>(length));
      privateKeyDer.append(der, static_cast<size_t>(length));
    }
  }
  if (failure == nullptr) return key.release();

  VTL_LOGE(kTag, "%s", failure);
  // Either buffer may already hold bytes from an earlier step, so both are emptied again before
  // the null result.
  emptyBuffer(publicKeyDer, false);
  emptyBuffer(privateKeyDer, true);
  return nullptr;
}

EVP_PKEY* publicKeyFromDer(const unsigned char* der, size_t length) {
  // d2i_PUBKEY takes a long length, hence the LONG_MAX bound.
  if (der == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX)) return nullptr;
  // d2i advances the pointer it is given past the decoded bytes, so a copy is passed and der stays
  // unchanged.
  const unsigned char* cursor = der;
  return d2i_PUBKEY(nullptr, &cursor, static_cast<long>(length));
}

}  // namespace Crypto
