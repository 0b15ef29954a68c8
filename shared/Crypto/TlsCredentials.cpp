/*
 * Installs a TLS context's own certificate, private key and extra chain certificates, taken from
 * references or from PKCS#12 data, and parses PKCS#12 data alone. readPkcs12 fills a
 * Pkcs12Contents, whose destructor releases whatever no caller took. useCertificateAndKey and then
 * addExtraChain load the context in that order, so the leaf is set and checked against its key
 * before any chain certificate. Each step writes its own error text and stops at its first
 * failure.
 */
#include "shared/Crypto/TlsCredentials.h"

#include <openssl/bio.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "shared/Crypto/CertificateCollection.h"
#include "shared/Crypto/Certificates.h"

ByteArray::ByteArray(const void* bytes, size_t length) {
  // A null pointer or zero length leaves data null and size 0, which readPkcs12 refuses.
  if (bytes == nullptr || length == 0) return;
  data = new unsigned char[length];
  std::memcpy(data, bytes, length);
  size = length;
}

ByteArray::~ByteArray() { delete[] data; }

namespace Crypto {
namespace {

// What PKCS12_parse gives; released on destruction unless taken.
struct Pkcs12Contents {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * others = nullptr;

  ~Pkcs12Contents() {
    X509_free(certificate);
    EVP_PKEY_free(key);
    sk_X509_pop_free(others, X509_free);
  }
};

// Parses the data into `contents`; false with the step's text in `error`.
bool readPkcs12(const ByteArray& data, const char* password, Pkcs12Contents& contents,
                std::string& error) {
  PKCS12* p12 = nullptr;
  // BIO_new_mem_buf takes an int length, so data above INT_MAX bytes is refused here and reports
  // the same error as data that does not parse.
  if (data.data != nullptr && data.size > 0 && data.size <= static_cast<size_t>(INT_MAX)) {
    BIO* bio = BIO_new_mem_buf(data.data, static_cast<int>(data.size));
    if (bio != nullptr) {
      p12 = d2i_PKCS12_bio(bio, nullptr);
      // The parsed structure does not refer to the BIO's memory, so the BIO is freed at once.
      BIO_free(bio);
    }
  }
  if (p12 == nullptr) {
    error = "d2i_PKCS12_bio() failed";
    return false;
  }
  // Writes the key, the leaf and the other certificates into contents, which frees them on every
  // later return.
  const int parsed =
      PKCS12_parse(p12, password, &contents.key, &contents.certificate, &contents.others);
  PKCS12_free(p12);
  if (parsed < 1) {
    error = "PKCS12_parse() failed";
    return false;
  }
  return true;
}

// Hands each certificate to the context as an extra chain certificate, in order, except those
// equal to `own`. The context keeps the reference it is given.
bool addExtraChain(SSL_CTX* context, const std::vector<X509*>& chain, X509* own,
                   std::string& error) {
  for (X509* certificate : chain) {
    // The leaf can appear again among the bundle or PKCS#12 certificates; an X509_cmp result of 0
    // skips it so it is not sent twice.
    if (certificate == nullptr || X509_cmp(certificate, own) == 0) continue;
    // SSL_CTX_add_extra_chain_cert takes over the reference it is given, so one is added first;
    // the caller's list keeps its own references.
    if (X509_up_ref(certificate) != 1 || SSL_CTX_add_extra_chain_cert(context, certificate) < 1) {
      X509_free(certificate);
      error = "SSL_CTX_add_extra_chain_cert() failed";
      return false;
    }
  }
  return true;
}

// The certificate, then the key and the check that they match.
bool useCertificateAndKey(SSL_CTX* context, X509* certificate, EVP_PKEY* key, std::string& error) {
  if (context == nullptr || certificate == nullptr ||
      SSL_CTX_use_certificate(context, certificate) < 1) {
    error = "SSL_CTX_use_certificate() failed";
    return false;
  }
  // Without a key the certificate alone is installed and counts as success; usePkcs12 refuses that
  // case itself.
  if (key == nullptr) return true;
  if (SSL_CTX_use_PrivateKey(context, key) < 1) {
    error = "SSL_CTX_use_PrivateKey() failed";
    return false;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    error = "SSL_CTX_check_private_key() failed";
    return false;
  }
  return true;
}

}  // namespace

bool useCertificateChain(SSL_CTX* context, const char* certificateReference,
                         const char* privateKeyReference, std::string& error) {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  if (!loadCertificateAndKey(certificateReference, privateKeyReference, &certificate, nullptr, &key,
                             error)) {
    return false;
  }
  bool ok = useCertificateAndKey(context, certificate, key, error);
  if (ok) {
    // The bundle is read again to get all its certificates; addExtraChain skips the leaf, and a
    // null collection adds no chain and is no error.
    if (CertificateCollection* bundle = loadCertificateCollection(certificateReference)) {
      ok = addExtraChain(context, bundle->certificates, certificate, error);
      deleteCertificateCollection(bundle);
    }
  }
  // Released on every path: the context holds its own references to what it took.
  EVP_PKEY_free(key);
  X509_free(certificate);
  return ok;
}

bool usePkcs12(SSL_CTX* context, const ByteArray& data, const char* password, std::string& error) {
  Pkcs12Contents contents;
  if (!readPkcs12(data, password, contents, error)) return false;
  if (!useCertificateAndKey(context, contents.certificate, contents.key, error)) return false;
  // The certificate is already installed in the context when a keyless PKCS#12 is refused.
  if (contents.key == nullptr) {
    error = "SSL_CTX_use_PrivateKey() failed";
    return false;
  }
  // Borrowed pointers: contents still owns them until it is destroyed, after addExtraChain has
  // taken its own references.
  std::vector<X509*> others;
  for (int i = 0; i < sk_X509_num(contents.others); ++i) {
    others.push_back(sk_X509_value(contents.others, i));
  }
  return addExtraChain(context, others, contents.certificate, error);
}

bool parsePkcs12(const ByteArray& data, const char* password, X509** certificate,
                 EVP_PKEY** privateKey, std::string& error) {
  if (certificate == nullptr || privateKey == nullptr) {
    error = "PKCS12_parse() failed";
    return false;
  }
  *certificate = nullptr;
  *privateKey = nullptr;
  Pkcs12Contents contents;
  if (!readPkcs12(data, password, contents, error)) return false;

  if (contents.certificate != nullptr) {
    // The library gives a certificate here only when it matches the key.
    *certificate = std::exchange(contents.certificate, nullptr);
    *privateKey = std::exchange(contents.key, nullptr);
    return true;
  }
  if (contents.key != nullptr) {
    error = "X509_check_private_key() failed";
    return false;
  }
  const int others = sk_X509_num(contents.others);
  // The last certificate is removed from the stack, so the caller owns it and the destructor frees
  // only the rest.
  if (others > 0) *certificate = sk_X509_delete(contents.others, others - 1);
  return true;
}

}  // namespace Crypto
