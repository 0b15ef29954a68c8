#pragma once

#include <cstddef>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;

// ByteArray: an owned byte buffer (array new) with its size; carries PKCS#12 data. Not copyable.
struct ByteArray {
  ByteArray() = default;
  // A copy of `size` bytes at `bytes` (none for a null pointer or a size of 0).
  ByteArray(const void* bytes, size_t size);
  virtual ~ByteArray();
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;

  unsigned char* data = nullptr;
  size_t size = 0;  // handed to the library as an int: larger data is refused
};

// A TLS context's own credentials: certificate, private key and the rest of the chain, from
// references (Certificates.h) or from PKCS#12 data, and the parsing of PKCS#12 data alone.
//
// Every failure returns false with the failing step's text in `error` ("SSL_CTX_use_certificate()
// failed", "d2i_PKCS12_bio() failed", "PKCS12_parse() failed", ...); nothing is logged. What the
// context already took before a failure stays in it. The context takes its own references; what
// these functions load is released before they return.
//
// PKCS#12 data protected with legacy algorithms (RC2-40 and the like) is refused like a wrong
// password: the module never loads the library's legacy provider.
//
// Threads: nothing is locked; the caller serialises its use of a context.
namespace Crypto {

// The first certificate of the bundle named by `certificateReference` with the key of
// `privateKeyReference` (null or empty: certificate and chain only); every other certificate of
// the bundle, in order, becomes an extra chain certificate that the context sends to its peers.
bool useCertificateChain(SSL_CTX* context, const char* certificateReference,
                         const char* privateKeyReference, std::string& error);

// The certificate and key of the PKCS#12 data; its other certificates, in order, become extra
// chain certificates.
bool usePkcs12(SSL_CTX* context, const ByteArray& data, const char* password, std::string& error);

// The certificate and key of the PKCS#12 data into the caller's outputs, which the caller then
// owns. A key is only ever given with the certificate that matches it: a key without one fails
// with "X509_check_private_key() failed". Data without a key gives its last certificate (or none:
// true with a null certificate). On false both outputs are null and nothing was kept.
bool parsePkcs12(const ByteArray& data, const char* password, X509** certificate,
                 EVP_PKEY** privateKey, std::string& error);

}  // namespace Crypto
