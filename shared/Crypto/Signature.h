#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

// SHA-256 signatures with the key of a certificate, made and checked over the library's EVP
// interface (RSA PKCS#1 v1.5, ECDSA). Certificates and keys come as references (Certificates.h):
// never pass text from outside as a reference.
//
// A signature check proves only that the holder of the certificate's key signed the data: it is
// no certificate check. Whoever relies on the signer's identity also verifies the certificate
// (Crypto::isCertVerifiedByCollection).
//
// Signatures handed out are array-new buffers that the caller frees with delete[]. Private-key
// texts are wiped before their memory goes back; no key read prompts for a password.
namespace Crypto {

// Signer: an incremental signature. begin with a certificate and its private key, any number of
// updates, finish; then the signature bytes, their length and their upper-case hex. The object owns
// its certificate, key, context and signature; the pointers it returns stay valid until the next
// begin, finish, reset or the destructor. begin and finish release what an earlier call left.
// Failures are reported only as false. One thread at a time per object; not copyable.
class Signer {
 public:
  Signer() = default;
  virtual ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // False for a null or empty certificate reference, a certificate or given key that does not
  // parse (certificate and key then stay null), and when signing cannot start (no key, or a key
  // type that does not sign SHA-256, such as Ed25519).
  bool begin(const char* certificateReference, const char* privateKeyReference);
  // False before a successful begin, and for null data with a non-zero length.
  bool update(const void* data, size_t length);
  bool finish();
  // Frees certificate, key, context and signature; the certificate text and signature hex stay.
  void reset();

  // The certificate reference of the last begin, resolved to its PEM text.
  const char* getCertificateText() const { return _certificateText.c_str(); }
  const char* getSignatureHex() const { return _signatureHex.c_str(); }
  const unsigned char* getSignature() const { return _signature; }
  uint64_t getSignatureLength() const { return _signatureLength; }

 private:
  X509* _certificate = nullptr;
  EVP_PKEY* _privateKey = nullptr;
  EVP_MD_CTX* _context = nullptr;
  const EVP_MD* _digest = nullptr;      // the library's SHA256, not freed
  unsigned char* _signature = nullptr;  // array new
  uint64_t _signatureLength = 0;
  std::string _certificateText;
  std::string _signatureHex;
};

// Verifier: the incremental check of a signature made by Signer (or anything producing SHA-256
// signatures with the certificate's key). Ownership and threads as for Signer.
class Verifier {
 public:
  Verifier() = default;
  virtual ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // False for a null or empty reference, a certificate that does not parse or has no usable key.
  bool begin(const char* certificateReference);
  bool update(const void* data, size_t length);
  // True when the signature matches the data given since begin.
  bool finish(const unsigned char* signature, size_t signatureLength);
  void reset();

 private:
  X509* _certificate = nullptr;
  EVP_PKEY* _publicKey = nullptr;
  EVP_MD_CTX* _context = nullptr;
  const EVP_MD* _digest = nullptr;
};

// One-shot signing and checking. On failure the error text is replaced by the failing step's
// text ("signUsingCertificate(): cert or privateKey is nullptr", "EVP_DigestSignInit() failed",
// "PEM_read_bio_X509() failed", ...); on success it is left untouched. Nothing is logged.
// The certificate takes no part in the signature: only the key signs.
bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                          unsigned char** signature, size_t* signatureLength, std::string& error);
// A null or empty certificate reference gives false without an error text and leaves the outputs.
bool signUsingCertificateReference(const void* data, size_t length,
                                   const char* certificateReference,
                                   const char* privateKeyReference, unsigned char** signature,
                                   size_t* signatureLength, std::string& error);
// A signature that does not match gives false with the error text untouched.
bool verifyUsingPublicKey(const void* data, size_t length, EVP_PKEY* publicKey,
                          const unsigned char* signature, size_t signatureLength,
                          std::string& error);
bool verifyUsingCertificate(const void* data, size_t length, const char* certificateReference,
                            const unsigned char* signature, size_t signatureLength,
                            std::string& error);

}  // namespace Crypto
