#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct x509_store_st X509_STORE;

// Process-wide set-up of the crypto module: the library initialised in a cleaned environment,
// the application's two certificate-store lookups, the optional FIPS provider and the TLS
// contexts that follow it. One instance per process, plain functions over module globals.
//
// Calling order and threads:
// - Crypto::initialize must run before any other use of libcrypto in the process, libcurl's
//   included: a library that has already initialised itself may have read the file named by
//   OPENSSL_CONF, and cleaning the environment afterwards changes nothing. It must also run before
//   other threads start, since it calls unsetenv.
// - Crypto::loadFipsModule at most once, after Crypto::initialize and before any TLS context is
//   made; Crypto::deinitialize last. These three take no lock: call them from one thread while
//   no other thread uses the module (start-up and shut-down).
// - Crypto::isInitialized, Crypto::isFipsActive and Crypto::createSslContext may be called from
//   any thread once set-up is over.
namespace Crypto {

// Fills `pem` with the PEM text of the certificate-store entry `name`; true when it was found.
// Called on whatever thread resolves a "@certstore://" reference, so it must be safe there.
using certStoreCertificateLookup = bool (*)(const char* name, std::string& pem);
using certStorePrivateKeyLookup = bool (*)(const char* name, std::string& pem);

// Removes the library's environment variables (OPENSSL_CONF, OPENSSL_CONF_INCLUDE,
// OPENSSL_MODULES, OPENSSL_ENGINES, SSL_CERT_FILE, SSL_CERT_DIR, OPENSSL_ia32cap, RANDFILE,
// QLOGDIR, OSSL_QFILTER), initialises libcrypto without reading a configuration file, and stores
// the lookups (either may be null: a reference to the store then resolves to an empty text).
// A second call before Crypto::deinitialize returns true at once and changes nothing.
bool initialize(certStoreCertificateLookup certificateLookup,
                certStorePrivateKeyLookup privateKeyLookup);

// Ends what Crypto::initialize began: clears the flags, frees the root-CA location list and the
// cached CA store. The lookups stay; the FIPS attempt stays used up.
void deinitialize();

bool isInitialized();

// Loads the FIPS provider "vmk-fips.so" from `moduleDirectory` (null: the root directory) through
// a generated provider configuration, and makes FIPS the default property. Allowed once per
// process, after Crypto::initialize; every later call returns false. `moduleMac` is the MAC that
// the FIPS installation step reported for the deployed module: 32 hex pairs joined by ':'.
// `curves` and `cipherSuites` are the TLS groups and TLS 1.3 suites of FIPS-mode contexts (null
// or empty: "secp521r1:secp384r1:secp256r1" and
// "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256").
// A directory holding a control byte, '$', '#', '"' or '\'' and a malformed MAC are refused before
// anything is loaded. When loading fails after the library's provider set-up was touched, the
// default provider is loaded explicitly, so the process never ends up without crypto. Returns
// whether FIPS mode is active; every failure is logged at fatal level.
bool loadFipsModule(const char* moduleDirectory, const char* moduleMac, const char* curves,
                    const char* cipherSuites);

bool isFipsActive();

// SSL_CTX_new(method). Outside FIPS mode the context keeps the library's defaults; in FIPS mode it
// gets TLS 1.3 as its minimum and the stored groups and suites, or is freed (null) when one of
// them is refused. The caller owns the context.
SSL_CTX* createSslContext(const SSL_METHOD* method);

// True once the FIPS default properties are enabled; cleared by Crypto::initialize,
// Crypto::deinitialize and at the start of every Crypto::loadFipsModule that runs.
extern std::atomic<bool> fipsActive;

// ---- State shared with the certificate code of the module ----

// The lookups stored by Crypto::initialize (null when none was given or before it ran).
certStoreCertificateLookup certificateLookup();
certStorePrivateKeyLookup privateKeyLookup();

// Paths of the root-CA files, in order: an empty list after Crypto::initialize, null before it
// and after Crypto::deinitialize. Guarded by cachedCaStore.mutex (RootCaCache.h replaces it).
extern std::vector<std::string>* rootCaLocations;

// The process-wide cache of root CAs built from rootCaLocations. `mutex` guards `store`,
// `buildTimeMs` (steady milliseconds, 0 when never built) and the rootCaLocations pointer and
// list. Crypto::initialize resets it; Crypto::deinitialize frees the store.
struct CaStoreCache {
  std::mutex mutex;
  X509_STORE* store = nullptr;  // guarded by mutex
  uint64_t buildTimeMs = 0;     // guarded by mutex
};
extern CaStoreCache cachedCaStore;

}  // namespace Crypto
