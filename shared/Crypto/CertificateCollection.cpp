/*
 * Reads PEM certificate bundles into collections and verifies a certificate against the cached
 * root CAs plus a collection. loadCertificateCollection resolves the reference to text, then
 * parses each marker-delimited block into a certificate. buildVerifyStore sorts a collection's
 * certificates: CA and self-issued ones become anchors in a new store, and the rest go onto an
 * untrusted stack. verifyCallback is installed on that store and tolerates a fixed set of failure
 * codes. isCertVerifiedByCollection either borrows a caller's store and stack or builds its own,
 * runs one verification with an optional host check, and releases only what it took.
 */
#include "shared/Crypto/CertificateCollection.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoLog.h"
#include "shared/Crypto/RootCaCache.h"
#include "shared/UtilsText.h"

namespace Crypto {
namespace {

constexpr const char* kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEndMarker = "-----END CERTIFICATE-----";

// Failures that leave the chain anchored at a trusted certificate: validity times, CRL times,
// extensions and the strict profile's shape checks. Everything else fails the verification.
bool isToleratedFailure(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
    case X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY:
      return true;
    default:
      // X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA .. X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3
      return code >= 80 && code <= 93;
  }
}

void setError(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
}

}  // namespace

CertificateCollection::~CertificateCollection() { clearCertificateCollection(this); }

CertificateCollection* loadCertificateCollection(const char* reference) {
  if (reference == nullptr || reference[0] == '\0') return nullptr;
  std::string text(reference);
  resolveCertificateReference(text);
  // Anything after an embedded NUL is dropped, so the marker search sees only the text a C string
  // would show.
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);

  CertificateCollection* collection = nullptr;
  const size_t endLength = std::strlen(kEndMarker);
  size_t position = 0;
  // Each block runs from a begin marker to the first end marker after it, and position moves past
  // that end marker. A begin marker with no end marker after it ends the scan. For example, "B…E
  // junk B…E" yields two substrings, and the junk between them is ignored.
  while (true) {
    const size_t begin = text.find(kBeginMarker, position);
    if (begin == std::string::npos) break;
    const size_t end = text.find(kEndMarker, begin);
    if (end == std::string::npos) break;
    position = end + endLength;
    X509* certificate = certificateFromPem(text.substr(begin, position - begin));
    // The unparsable block is skipped. Position has already moved past it, so the loop cannot
    // repeat on the same text.
    if (certificate == nullptr) continue;
    // The collection is created only for the first parsed certificate, so text with no usable
    // block returns null rather than an empty collection.
    if (collection == nullptr) collection = new CertificateCollection();
    collection->certificates.push_back(certificate);
  }
  return collection;
}

void clearCertificateCollection(CertificateCollection* collection) {
  if (collection == nullptr) return;
  for (X509* certificate : collection->certificates) X509_free(certificate);
  collection->certificates.clear();
}

void deleteCertificateCollection(CertificateCollection* collection) { delete collection; }

int verifyCallback(int ok, X509_STORE_CTX* context) {
  // A check the library already passed is returned unchanged; only failures are examined.
  if (ok != 0) return ok;
  const int code = X509_STORE_CTX_get_error(context);
  if (!isToleratedFailure(code)) return 0;
  try {  // called by the library: nothing may escape
    VTL_LOGD(kCryptoTag, "verifyCallback accepted errorCode=%d at depth=%d, msg=%s", code,
             X509_STORE_CTX_get_error_depth(context), X509_verify_cert_error_string(code));
  } catch (...) {
  }
  return 1;
}

int buildVerifyStore(const CertificateCollection* collection, std::string* error,
                     X509_STORE** store, stack_st_X509** untrusted) {
  if (collection == nullptr || store == nullptr || untrusted == nullptr) return 0;
  X509_STORE* made = X509_STORE_new();
  if (made == nullptr) {
    setError(error, "X509_STORE_new failed");
    return 0;
  }
  STACK_OF(X509)* stack = sk_X509_new_null();
  if (stack == nullptr) {
    setError(error, "sk_X509_new_null failed");
    X509_STORE_free(made);
    return 0;
  }
  X509_STORE_set_verify_cb(made, &verifyCallback);
  // The cached roots go in first, and the collection's anchors are added beside them.
  appendCachedCaCertificates(made);

  for (X509* certificate : collection->certificates) {
    if (certificate == nullptr) continue;
    // Only CA or self-issued certificates become trust anchors; every other certificate can serve
    // only as an intermediate.
    if (isCaOrSelfIssued(certificate)) {
      X509_STORE_add_cert(made, certificate);
    } else if (sk_X509_push(stack, certificate) <= 0) {
      setError(error, "sk_X509_push failed");
      // The stack holds no references of its own, so freeing it leaves the certificates to the
      // collection. The store is freed as well, so on failure the outputs stay untouched.
      sk_X509_free(stack);
      X509_STORE_free(made);
      return 0;
    }
  }
  *store = made;
  *untrusted = stack;
  return 1;
}

bool isCertVerifiedByCollection(X509* certificate, const CertificateCollection* collection,
                                std::string* error, X509_STORE* store, stack_st_X509* untrusted,
                                const char* expectedHost) {
  if (error != nullptr) error->clear();
  bool builtHere = false;
  if (store != nullptr && untrusted != nullptr) {
    // The extra reference lets the single X509_STORE_free at the end serve both paths, so the
    // caller's store survives the call.
    if (X509_STORE_up_ref(store) != 1) return false;
    VTL_LOGD(kCryptoTag, "isCertVerifiedByCollection using provided store and stack");
  } else {
    // A store or stack given without the other is ignored, and this call builds and owns both.
    store = nullptr;
    untrusted = nullptr;
    if (collection == nullptr) return false;
    if (buildVerifyStore(collection, error, &store, &untrusted) != 1) return false;
    builtHere = true;
  }

  bool verified = false;
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  if (context == nullptr) {
    setError(error, "X509_STORE_CTX_new failed");
  } else if (X509_STORE_CTX_init(context, store, certificate, untrusted) != 1) {
    setError(error, "X509_STORE_CTX_init failed");
  } else if (expectedHost != nullptr &&
             (expectedHost[0] == '\0' ||  // the library would take "" as "no host check"
              X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(context), expectedHost, 0) !=
                  1)) {
    setError(error, "X509_VERIFY_PARAM_set1_host failed");
  } else {
    const int result = X509_verify_cert(context);
    verified = result == 1;
    if (!verified && error != nullptr) {
      const int code = X509_STORE_CTX_get_error(context);
      // 128 bytes hold the two integers and the fixed words with room to spare.
      char numbers[128];
      Utils::safeSnprintf(numbers, sizeof numbers, "%d, errorCode=%d, msg=", result, code);
      *error =
          std::string("X509_verify_cert returned ") + numbers + X509_verify_cert_error_string(code);
    }
  }
  // Only a stack built here is freed, and only the stack itself; a caller's stack is left alone.
  if (builtHere) sk_X509_free(untrusted);
  X509_STORE_CTX_free(context);
  // This releases either the store built here or the reference taken on the caller's store.
  X509_STORE_free(store);
  return verified;
}

}  // namespace Crypto
