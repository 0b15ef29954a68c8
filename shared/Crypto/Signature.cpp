/*
 * Makes and checks SHA-256 signatures over one EVP digest context per operation. Signer and
 * Verifier keep that context between calls: begin resolves and parses the certificate, loads the
 * key and initialises the context; update feeds bytes; finish produces or checks the signature.
 * Each begin starts with reset, so an object can be reused for any number of messages. The
 * one-shot functions build a private context per call and write the failing step's text into
 * `error`. Both paths share the null-data rules of bytesOrEmpty and validInput.
 */
#include "shared/Crypto/Signature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "shared/Crypto/Certificates.h"
#include "shared/UtilsEncoding.h"

namespace Crypto {
namespace {

// Looked up by name on each begin and each one-shot call; the library returns its own digest
// object, so reset only nulls _digest and never frees it.
constexpr const char* kDigestName = "SHA256";

// The library is never handed a null pointer, even for no data.
const void* bytesOrEmpty(const void* data) {
  // The library reads no bytes for a zero length, so any valid address serves; a static one
  // outlives every call.
  static const unsigned char kEmpty = 0;
  return data != nullptr ? data : &kEmpty;
}

// A null pointer passes only with length 0, so update(nullptr, 0) succeeds and feeds nothing.
bool validInput(const void* data, size_t length) { return data != nullptr || length == 0; }

// Lets the one-shot functions return early from any step while the context is still freed.
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

}  // namespace

// ---- Signer ----

Signer::~Signer() { reset(); }

// Each free call accepts null, so reset may run repeatedly, including from the destructor after a
// failed begin. _certificateText and _signatureHex are not touched, so the text of the last begin
// and the hex of the last finish stay readable.
void Signer::reset() {
  EVP_PKEY_free(_privateKey);
  _privateKey = nullptr;
  X509_free(_certificate);
  _certificate = nullptr;
  EVP_MD_CTX_free(_context);
  _context = nullptr;
  _digest = nullptr;
  delete[] _signature;
  _signature = nullptr;
  _signatureLength = 0;
}

bool Signer::begin(const char* certificateReference, const char* privateKeyReference) {
  // Drops everything of the previous begin, including its signature, before anything can fail.
  reset();
  if (certificateReference == nullptr || certificateReference[0] == '\0') return false;

  // Resolved once: the certificate signed with is the one whose text is kept.
  std::string certificateText(certificateReference);
  resolveCertificateReference(certificateText);
  _certificate = certificateFromPem(certificateText);
  // A missing key is not refused here: the certificate still loads and its text is kept, but the
  // sign set-up below then fails.
  const bool keyGiven = privateKeyReference != nullptr && privateKeyReference[0] != '\0';
  if (keyGiven) _privateKey = loadPrivateKey(privateKeyReference);
  // Only a key that was given and failed to parse, or a certificate that failed, resets the
  // object.
  if (_certificate == nullptr || (keyGiven && _privateKey == nullptr)) {
    reset();
    return false;
  }
  // Stored only after both loads succeed, so a failed parse leaves the text of an earlier begin in
  // place.
  _certificateText = std::move(certificateText);

  _context = EVP_MD_CTX_new();
  _digest = EVP_get_digestbyname(kDigestName);
  // Without a key this test is false, so begin returns false while the certificate and its text
  // stay loaded.
  if (_context != nullptr && _digest != nullptr && _privateKey != nullptr &&
      EVP_DigestSignInit(_context, nullptr, _digest, nullptr, _privateKey) == 1) {
    return true;
  }
  // A context whose set-up failed must never reach update or finish.
  EVP_MD_CTX_free(_context);
  _context = nullptr;
  return false;
}

bool Signer::update(const void* data, size_t length) {
  // Both checks are needed: reset frees the context, and a begin without a key never keeps one.
  if (_context == nullptr || _privateKey == nullptr || !validInput(data, length)) return false;
  return EVP_DigestSignUpdate(_context, bytesOrEmpty(data), length) == 1;
}

bool Signer::finish() {
  if (_context == nullptr || _privateKey == nullptr) return false;
  // The old signature is dropped first, so a failed finish leaves no signature bytes, while
  // _signatureHex still holds the hex of the last success.
  delete[] _signature;
  _signature = nullptr;
  _signatureLength = 0;

  size_t length = 0;
  // The first call only reports the largest size, 256 bytes for an RSA-2048 key; a size of 0 is
  // treated as failure.
  if (EVP_DigestSignFinal(_context, nullptr, &length) != 1 || length == 0) return false;
  // The unique_ptr frees the buffer if the second call fails.
  std::unique_ptr<unsigned char[]> signature(new unsigned char[length]);
  // The second call writes the signature and lowers length to the bytes actually written, which
  // for ECDSA can be less than the first answer (a P-256 signature is at most 72 bytes in DER).
  if (EVP_DigestSignFinal(_context, signature.get(), &length) != 1) return false;
  _signature = signature.release();
  _signatureLength = length;
  // Two hex digits per byte: a 256-byte signature gives 512 characters.
  _signatureHex = Utils::bytesToHex(_signature, length);
  return true;
}

// ---- Verifier ----

Verifier::~Verifier() { reset(); }

void Verifier::reset() {
  EVP_PKEY_free(_publicKey);
  _publicKey = nullptr;
  X509_free(_certificate);
  _certificate = nullptr;
  EVP_MD_CTX_free(_context);
  _context = nullptr;
  _digest = nullptr;
}

bool Verifier::begin(const char* certificateReference) {
  reset();
  if (certificateReference == nullptr || certificateReference[0] == '\0') return false;
  std::string certificateText(certificateReference);
  resolveCertificateReference(certificateText);
  _certificate = certificateFromPem(certificateText);
  // X509_get_pubkey returns a new reference, which reset frees apart from the certificate.
  if (_certificate != nullptr) _publicKey = X509_get_pubkey(_certificate);
  // Covers both a certificate that did not parse and one with no usable key.
  if (_publicKey == nullptr) {
    reset();
    return false;
  }
  _context = EVP_MD_CTX_new();
  _digest = EVP_get_digestbyname(kDigestName);
  if (_context != nullptr && _digest != nullptr &&
      EVP_DigestVerifyInit(_context, nullptr, _digest, nullptr, _publicKey) == 1) {
    return true;
  }
  // Certificate and key stay loaded, but update and finish refuse without a context.
  EVP_MD_CTX_free(_context);
  _context = nullptr;
  return false;
}

bool Verifier::update(const void* data, size_t length) {
  if (_context == nullptr || _publicKey == nullptr || !validInput(data, length)) return false;
  return EVP_DigestVerifyUpdate(_context, bytesOrEmpty(data), length) == 1;
}

bool Verifier::finish(const unsigned char* signature, size_t signatureLength) {
  if (_context == nullptr || _publicKey == nullptr) return false;
  if (signature == nullptr || signatureLength == 0) return false;
  // Only 1 means a match; 0 for a mismatch and negative values for errors both give false.
  return EVP_DigestVerifyFinal(_context, signature, signatureLength) == 1;
}

// ---- One-shot operations ----

bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                          unsigned char** signature, size_t* signatureLength, std::string& error) {
  // The outputs are cleared only after they are known to be writable, so after any later failure
  // *signature is null.
  if (signature == nullptr || signatureLength == nullptr) {
    error = "signUsingCertificate(): signature output is nullptr";
    return false;
  }
  *signature = nullptr;
  *signatureLength = 0;
  // The certificate is only tested for null; the key alone signs.
  if (certificate == nullptr || privateKey == nullptr) {
    error = "signUsingCertificate(): cert or privateKey is nullptr";
    return false;
  }
  ContextPtr context(EVP_MD_CTX_new());
  if (context == nullptr) {
    error = "EVP_MD_CTX_new() failed";
    return false;
  }
  const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
  if (digest == nullptr) {
    error = "EVP_get_digestbyname() failed";
    return false;
  }
  if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) {
    error = "EVP_DigestInit_ex() failed";
    return false;
  }
  if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, privateKey) != 1) {
    error = "EVP_DigestSignInit() failed";
    return false;
  }
  if (!validInput(data, length) ||
      EVP_DigestSignUpdate(context.get(), bytesOrEmpty(data), length) != 1) {
    error = "EVP_DigestSignUpdate() failed";
    return false;
  }
  size_t needed = 0;
  if (EVP_DigestSignFinal(context.get(), nullptr, &needed) != 1) {
    error = "EVP_DigestSignFinal()[1] failed";
    return false;
  }
  // A reported size of 0 is refused, with its own error text.
  if (needed == 0) {
    error = "EVP_DigestSignFinal()[2] failed";
    return false;
  }
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[needed]);
  if (EVP_DigestSignFinal(context.get(), bytes.get(), &needed) != 1) {
    error = "EVP_DigestSignFinal()[3] failed";
    return false;
  }
  *signature = bytes.release();
  *signatureLength = needed;
  return true;
}

bool signUsingCertificateReference(const void* data, size_t length,
                                   const char* certificateReference,
                                   const char* privateKeyReference, unsigned char** signature,
                                   size_t* signatureLength, std::string& error) {
  // Returns before error or the outputs are touched.
  if (certificateReference == nullptr || certificateReference[0] == '\0') return false;
  X509* certificate = nullptr;
  EVP_PKEY* privateKey = nullptr;
  if (!loadCertificateAndKey(certificateReference, privateKeyReference, &certificate, nullptr,
                             &privateKey, error)) {
    return false;
  }
  const bool signed_ = signUsingCertificate(data, length, certificate, privateKey, signature,
                                            signatureLength, error);
  // Both loads are released on every path after signing; only the signature buffer survives, owned
  // by the caller.
  EVP_PKEY_free(privateKey);
  X509_free(certificate);
  return signed_;
}

bool verifyUsingPublicKey(const void* data, size_t length, EVP_PKEY* publicKey,
                          const unsigned char* signature, size_t signatureLength,
                          std::string& error) {
  ContextPtr context(EVP_MD_CTX_new());
  if (context == nullptr) {
    error = "EVP_MD_CTX_new() failed";
    return false;
  }
  const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
  if (digest == nullptr) {
    error = "EVP_get_digestbyname() failed";
    return false;
  }
  // A null key is reported as an init failure.
  if (publicKey == nullptr ||
      EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, publicKey) != 1) {
    error = "EVP_DigestVerifyInit() failed";
    return false;
  }
  if (!validInput(data, length) ||
      EVP_DigestVerifyUpdate(context.get(), bytesOrEmpty(data), length) != 1) {
    error = "EVP_DigestVerifyUpdate() failed";
    return false;
  }
  // Tested only after the data is hashed, and with no error text, so a missing signature reads
  // like a mismatch.
  if (signature == nullptr || signatureLength == 0) return false;
  return EVP_DigestVerifyFinal(context.get(), signature, signatureLength) == 1;
}

bool verifyUsingCertificate(const void* data, size_t length, const char* certificateReference,
                            const unsigned char* signature, size_t signatureLength,
                            std::string& error) {
  if (certificateReference == nullptr || certificateReference[0] == '\0') return false;
  // The error text names the PEM read whatever the cause of the failure.
  X509* certificate = loadCertificate(certificateReference);
  if (certificate == nullptr) {
    error = "PEM_read_bio_X509() failed";
    return false;
  }
  EVP_PKEY* publicKey = X509_get_pubkey(certificate);
  // The key holds its own reference, so the certificate can be freed at once.
  X509_free(certificate);
  if (publicKey == nullptr) {
    error = "X509_get_pubkey() failed";
    return false;
  }
  const bool verified =
      verifyUsingPublicKey(data, length, publicKey, signature, signatureLength, error);
  EVP_PKEY_free(publicKey);
  return verified;
}

}  // namespace Crypto
