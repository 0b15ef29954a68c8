#include "shared/Crypto/RootCaCache.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "shared/Crypto/CertificateCollection.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoLog.h"
#include "shared/Crypto/CryptoModule.h"
#include "shared/UtilsTime.h"

namespace Crypto {
namespace {

constexpr uint64_t kMaxCacheAgeMs = 60000;

constexpr const char* kDefaultLocations[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
    "/etc/ssl/certs",
    "/usr/local/share/ca-certificates",
    "/usr/share/ca-certificates",
    "/etc/pki/tls/certs",
    "/etc/pki/ca-trust/source/anchors",
    "/etc/ca-certificates/trust-source/anchors",
    "/etc/ca-certificates/extracted",
};

// The log texts of one user of the cache.
struct CacheTexts {
  const char* usingCached;
  const char* expired;
  const char* rebuilding;
  const char* storeNewFailed;
  const char* nothingCached;
  const char* cached;  // "%d" for the count
};

constexpr CacheTexts kAppendTexts = {
    "appendCachedCaCertificates using cached store",
    "appendCachedCaCertificates cache expired - will rebuild",
    "appendCachedCaCertificates rebuilding cache",
    "appendCachedCaCertificates: X509_STORE_new failed",
    "appendCachedCaCertificates failed to cache any root CA certificates",
    "appendCachedCaCertificates cached %d root CA certificates/bundles",
};

constexpr CacheTexts kPemTexts = {
    "appendCachedCaCertificatesAsPem using cached store",
    "appendCachedCaCertificatesAsPem cache expired - will rebuild",
    "appendCachedCaCertificatesAsPem rebuilding cache",
    "appendCachedCaCertificatesAsPem: X509_STORE_new failed",
    "appendCachedCaCertificatesAsPem failed to cache any root CA certificates",
    "appendCachedCaCertificatesAsPem cached %d root CA certificates/bundles",
};

// The library fills a certificate's decoded extensions on first use, checking whether that was
// done without a lock; done for a certificate that several verifying threads share, two of them
// may fill and read it at once. Filled here, before the certificates are published under the
// cache mutex, they are only ever read.
void completeLazyFields(X509_STORE* store) {
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(certificate, -1, 0);
    }
  }
}

// References to certificates, released together.
struct CertificateReferences {
  std::vector<X509*> list;

  CertificateReferences() = default;
  CertificateReferences(const CertificateReferences&) = delete;
  CertificateReferences& operator=(const CertificateReferences&) = delete;
  CertificateReferences(CertificateReferences&& other) noexcept : list(std::move(other.list)) {}
  ~CertificateReferences() {
    for (X509* certificate : list) X509_free(certificate);
  }
};

// References to the cached root CAs. The cache is
// checked, and rebuilt when it is missing or too old, under the cache mutex; the certificates are
// used after it is released, and the log lines are written after it too.
CertificateReferences cachedCertificates(const CacheTexts& texts) {
  bool usedCache = false;
  bool expired = false;
  bool storeNewFailed = false;
  int loaded = -1;  // -1: no rebuild
  CertificateReferences certificates;
  {
    std::lock_guard<std::mutex> lock(cachedCaStore.mutex);
    const uint64_t now = static_cast<uint64_t>(Utils::nowMs());
    const uint64_t age = now - cachedCaStore.buildTimeMs;
    if (cachedCaStore.store != nullptr && age <= kMaxCacheAgeMs) {
      usedCache = true;
    } else {
      if (cachedCaStore.store != nullptr) {
        expired = true;
        X509_STORE_free(cachedCaStore.store);
        cachedCaStore.store = nullptr;
      }
      cachedCaStore.buildTimeMs = now;
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr) {
        storeNewFailed = true;
      } else {
        loaded = loadCaLocations(store, rootCaLocations);
        if (loaded > 0) {
          completeLazyFields(store);
          cachedCaStore.store = store;
        } else {
          X509_STORE_free(store);
        }
      }
    }
    if (cachedCaStore.store != nullptr) {
      const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(cachedCaStore.store);
      const int count = sk_X509_OBJECT_num(objects);
      certificates.list.reserve(static_cast<size_t>(count > 0 ? count : 0));
      for (int i = 0; i < count; ++i) {
        const X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(object) != X509_LU_X509) continue;
        X509* certificate = X509_OBJECT_get0_X509(object);
        if (certificate == nullptr || X509_up_ref(certificate) != 1) continue;
        certificates.list.push_back(certificate);
      }
    }
  }

  if (usedCache) {
    VTL_LOGD(kCryptoTag, "%s", texts.usingCached);
    return certificates;
  }
  if (expired) VTL_LOGD(kCryptoTag, "%s", texts.expired);
  VTL_LOGD(kCryptoTag, "%s", texts.rebuilding);
  if (storeNewFailed) {
    VTL_LOGE(kCryptoTag, "%s", texts.storeNewFailed);
  } else if (loaded <= 0) {
    VTL_LOGW(kCryptoTag, "%s", texts.nothingCached);
  } else {
    VTL_LOGD(kCryptoTag, texts.cached, loaded);
  }
  return certificates;
}

}  // namespace

void getDefaultCaLocations(std::vector<std::string>& locations) {
  locations.insert(locations.end(), std::begin(kDefaultLocations), std::end(kDefaultLocations));
}

int loadCaLocations(X509_STORE* store, const std::vector<std::string>* locations) {
  if (store == nullptr || locations == nullptr) return 0;
  int loaded = 0;
  for (const std::string& path : *locations) {
    // A missing location is normal (most defaults are absent on any one system): its errors are
    // not left on the caller's queue, where they would confuse a later TLS call of the thread.
    ERR_set_mark();
    if (X509_STORE_load_locations(store, path.c_str(), nullptr) == 1) {
      ++loaded;
      ERR_clear_last_mark();
    } else {
      ERR_pop_to_mark();
    }
  }
  return loaded;
}

void setRootCaLocations(const std::vector<std::string>* locations) {
  std::vector<std::string> replacement;
  if (locations == nullptr) {
    getDefaultCaLocations(replacement);
  } else {
    replacement = *locations;
  }
  bool initialized = false;
  {
    std::lock_guard<std::mutex> lock(cachedCaStore.mutex);
    if (rootCaLocations != nullptr) {
      rootCaLocations->swap(replacement);
      initialized = true;
    }
  }
  if (!initialized) VTL_LOGE(kCryptoTag, "setRootCaLocations: crypto not initialized");
}

void appendCachedCaCertificates(X509_STORE* target) {
  if (target == nullptr) return;
  const CertificateReferences roots = cachedCertificates(kAppendTexts);
  for (X509* certificate : roots.list) {
    X509_STORE_add_cert(target, certificate);  // takes its own reference; a duplicate is fine
  }
}

void appendCachedCaCertificatesAsPem(std::string& text) {
  const CertificateReferences roots = cachedCertificates(kPemTexts);
  for (X509* certificate : roots.list) {
    const std::string pem = certificateToPem(certificate);
    if (pem.empty()) continue;
    if (!text.empty()) text += '\n';
    text += pem;
  }
}

void copyCachedCaCertificates(CertificateCollection* collection) {
  if (collection == nullptr) return;
  const CertificateReferences roots = cachedCertificates(kAppendTexts);
  for (X509* certificate : roots.list) {
    if (X509* copy = X509_dup(certificate); copy != nullptr) {
      collection->certificates.push_back(copy);
    }
  }
}

namespace internal {

void setCaCacheBuildTimeMs(uint64_t buildTimeMs) {
  std::lock_guard<std::mutex> lock(cachedCaStore.mutex);
  cachedCaStore.buildTimeMs = buildTimeMs;
}

}  // namespace internal
}  // namespace Crypto
