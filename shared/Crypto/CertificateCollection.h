#pragma once

#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;
struct stack_st_X509;  // STACK_OF(X509)

// Certificate collections read from PEM bundles, and the verification of a certificate against
// the cached root CAs (RootCaCache.h) plus a collection.
//
// Trust: a collection given to Crypto::buildVerifyStore or Crypto::isCertVerifiedByCollection is
// TRUSTED. Its CA certificates and its self-issued certificates become trust anchors beside the
// cached roots; only its other certificates are merely untrusted intermediates. A peer's chain is
// never such a collection: it belongs on the untrusted stack of the store-and-stack form (build a
// store from the application's own collection, push the peer's certificates onto the stack).
//
// Trust always ends at an anchor: Crypto::verifyCallback tolerates some failures (an expired
// certificate, code 10, among them) but never one that lets an untrusted or unqualified issuer
// stand in the chain.
//
// Ownership: a collection owns one reference on each non-null certificate of `certificates`
// (null entries are skipped everywhere) and releases them when cleared or destroyed. Stores and
// stacks made here belong to the caller (X509_STORE_free; the stack with the stack-only free, and
// it must not outlive the collection whose certificates it lists).
//
// Threads: nothing here is locked except the root-CA cache; whoever shares a collection, store or
// stack across threads guards it. Different objects may be used on different threads at once.
namespace Crypto {

class CertificateCollection {
 public:
  CertificateCollection() = default;
  ~CertificateCollection();
  CertificateCollection(const CertificateCollection&) = delete;
  CertificateCollection& operator=(const CertificateCollection&) = delete;

  std::vector<X509*> certificates;  // one owned reference each
};

// The PEM blocks of the reference's text ("@file://PATH", "@PATH", "@certstore://NAME" or the
// text itself), in order, as a new collection; blocks that do not parse are skipped. Null for a
// null or empty reference and when no block parses.
CertificateCollection* loadCertificateCollection(const char* reference);
// Releases every certificate and empties the list; nothing for null.
void clearCertificateCollection(CertificateCollection* collection);
// Clears and deletes; nothing for null.
void deleteCertificateCollection(CertificateCollection* collection);

// The verify callback of every store made here. Passes a non-zero `ok` through; for a failure it
// accepts only codes that leave the chain anchored: 10 (expired), 11 and 12 (CRL times), 34, 37,
// 43, 78 and the profile codes 80-93 (which only the strict profile raises). Every accepted
// failure is logged at debug level with its code and depth. Never accepted among others: 9, 18,
// 19, 20, 24, 25, 26 (a purpose the caller asked for), 62 (host), 79.
int verifyCallback(int ok, X509_STORE_CTX* context);

// Makes a store (verifyCallback installed, the cached roots added, the collection's CA and
// self-issued certificates added as trusted) and an untrusted stack listing the collection's other
// certificates. Returns 1 and fills both outputs; 0 for a null collection (outputs untouched) or
// a failure ("X509_STORE_new failed", "sk_X509_new_null failed" or "sk_X509_push failed" into
// `error` when given). The caller may set a purpose or flags on the store before verifying.
int buildVerifyStore(const CertificateCollection* collection, std::string* error,
                     X509_STORE** store, stack_st_X509** untrusted);

// Verifies `certificate` against the cached roots plus `collection`, or, when both `store` and
// `untrusted` are given, against them (the collection is then ignored and the caller keeps both).
// With `expectedHost`, the certificate must also be issued for that DNS name (an empty one fails
// with "X509_VERIFY_PARAM_set1_host failed"). `error`, when given,
// is emptied first and on failure holds the reason, for example
// "X509_verify_cert returned 0, errorCode=20, msg=unable to get local issuer certificate".
// A null collection without store and stack gives false with an empty text.
bool isCertVerifiedByCollection(X509* certificate, const CertificateCollection* collection,
                                std::string* error, X509_STORE* store = nullptr,
                                stack_st_X509* untrusted = nullptr,
                                const char* expectedHost = nullptr);

}  // namespace Crypto
