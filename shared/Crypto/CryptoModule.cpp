#include "shared/Crypto/CryptoModule.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/ILogger.h"
#include "shared/UtilsText.h"

namespace Crypto {

std::atomic<bool> fipsActive{false};
std::vector<std::string>* rootCaLocations = nullptr;
CaStoreCache cachedCaStore;

namespace {

constexpr const char* kTag = "Crypto";
constexpr size_t kMaxModuleDirectory = 4096;
constexpr size_t kMacPairs = 32;
constexpr const char* kDefaultCurves = "secp521r1:secp384r1:secp256r1";
constexpr const char* kDefaultCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

// Variables through which the environment could point the library at a configuration file,
// modules, engines, CA paths, a processor-capability mask, a seed file or QUIC logs.
constexpr const char* kLibraryVariables[] = {
    "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER",
};

std::atomic<bool> g_initialized{false};
std::atomic<bool> g_initializeResult{false};
std::atomic<bool> g_fipsAttempted{false};
std::atomic<certStoreCertificateLookup> g_certificateLookup{nullptr};
std::atomic<certStorePrivateKeyLookup> g_privateKeyLookup{nullptr};

// Written only by Crypto::loadFipsModule during set-up; read by createSslContext afterwards.
char g_moduleDirectory[kMaxModuleDirectory + 1];
std::string g_curves;
std::string g_cipherSuites;

// The directory goes into configuration syntax: no control bytes, and none of the characters
// that start variables, comments or quoted strings there.
bool isSafeModuleDirectory(const char* directory) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(directory); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7f || *p == '$' || *p == '#' || *p == '"' || *p == '\'') {
      return false;
    }
  }
  return true;
}

// 32 hex pairs joined by ':', returned in upper case; empty when `mac` is not of that form.
std::string normalizeModuleMac(const char* mac) {
  if (mac == nullptr || std::strlen(mac) != kMacPairs * 3 - 1) return {};
  std::string normalized(mac);
  for (size_t i = 0; i < normalized.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(normalized[i]);
    if (i % 3 == 2) {
      if (c != ':') return {};
    } else if (!std::isxdigit(c)) {
      return {};
    } else {
      normalized[i] = static_cast<char>(std::toupper(c));
    }
  }
  return normalized;
}

std::string fipsConfiguration(const std::string& modulePath, const std::string& mac) {
  static constexpr const char* kLines[] = {
      "openssl_conf = openssl_init",
      "config_diagnostics = 1",
      "[openssl_init]",
      "providers = provider_sect",
      "[provider_sect]",
      "fips = fips_sect",
      "[fips_sect]",
      "activate = 1",
      "conditional-errors = 1",
      "security-checks = 1",
      "module = @VMK_FIPS_MODULE@",
  };
  std::string text;
  for (const char* line : kLines) {
    text += line;
    text += '\n';
  }
  text += "module-mac = " + mac + "\n";
  return Utils::replaceAll(std::move(text), "@VMK_FIPS_MODULE@", modulePath);
}

// Steps 9 to 11 of the attempt: the "null" provider, the configuration, the "fips" and "base"
// providers and the FIPS default property. True when FIPS mode is on.
bool loadFipsProviders(BIO* bio, const std::string& configuration) {
  OSSL_PROVIDER_load(nullptr, "null");
  if (BIO_puts(bio, configuration.c_str()) <= 0) {
    VTL_LOGF(kTag, "BIO_puts failed\n");
    return false;
  }
  CONF* conf = NCONF_new_ex(nullptr, nullptr);
  if (conf == nullptr) return false;
  if (NCONF_load_bio(conf, bio, nullptr) != 1) {
    NCONF_free(conf);
    return false;
  }
  const int applied = CONF_modules_load(conf, nullptr, 0);
  NCONF_free(conf);
  if (applied != 1) {
    VTL_LOGF(kTag, "CONF_modules_load failed");
    return false;
  }
  if (OSSL_PROVIDER_load(nullptr, "fips") == nullptr) {
    VTL_LOGF(kTag, "OSSL_PROVIDER_load (fips) failed");
    return false;
  }
  if (OSSL_PROVIDER_load(nullptr, "base") == nullptr) {
    VTL_LOGF(kTag, "OSSL_PROVIDER_load (base) failed");
    return false;
  }
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    VTL_LOGF(kTag, "EVP_default_properties_enable_fips failed");
    return false;
  }
  return true;
}

// The location list is read and replaced under the cache mutex (by a rebuild, respectively by
// Crypto::setRootCaLocations), so it is freed under it too.
void freeCachedStore() {
  std::lock_guard<std::mutex> lock(cachedCaStore.mutex);
  X509_STORE_free(cachedCaStore.store);
  cachedCaStore.store = nullptr;
  delete rootCaLocations;
  rootCaLocations = nullptr;
}

}  // namespace

bool initialize(certStoreCertificateLookup certificateLookup,
                certStorePrivateKeyLookup privateKeyLookup) {
  if (g_initialized.load()) return g_initializeResult.load();
  for (const char* name : kLibraryVariables) unsetenv(name);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  g_initialized.store(true);
  fipsActive.store(false);
  {
    std::lock_guard<std::mutex> lock(cachedCaStore.mutex);
    cachedCaStore.buildTimeMs = 0;
    cachedCaStore.store = nullptr;
    delete rootCaLocations;
    rootCaLocations = new std::vector<std::string>();
  }
  g_certificateLookup.store(certificateLookup);
  g_privateKeyLookup.store(privateKeyLookup);
  g_initializeResult.store(true);
  return true;
}

void deinitialize() {
  g_initialized.store(false);
  g_initializeResult.store(false);
  fipsActive.store(false);
  freeCachedStore();
}

bool isInitialized() { return g_initializeResult.load(); }

bool isFipsActive() { return fipsActive.load(); }

certStoreCertificateLookup certificateLookup() { return g_certificateLookup.load(); }
certStorePrivateKeyLookup privateKeyLookup() { return g_privateKeyLookup.load(); }

bool loadFipsModule(const char* moduleDirectory, const char* moduleMac, const char* curves,
                    const char* cipherSuites) {
  if (!g_initialized.load()) return false;
  if (g_fipsAttempted.exchange(true)) return false;

  std::memset(g_moduleDirectory, 0, sizeof g_moduleDirectory);
  if (moduleDirectory != nullptr) {
    std::strncpy(g_moduleDirectory, moduleDirectory, kMaxModuleDirectory);
  }
  g_curves = curves != nullptr && curves[0] != '\0' ? curves : kDefaultCurves;
  g_cipherSuites =
      cipherSuites != nullptr && cipherSuites[0] != '\0' ? cipherSuites : kDefaultCipherSuites;

  fipsActive.store(false);
  if (moduleDirectory != nullptr && !isSafeModuleDirectory(moduleDirectory)) {
    VTL_LOGF(kTag, "loadFipsModule: invalid module directory");
    return false;
  }
  const std::string mac = normalizeModuleMac(moduleMac);
  if (mac.empty()) {
    VTL_LOGF(kTag, "loadFipsModule: invalid module-mac");
    return false;
  }

  const std::string modulePath =
      Utils::replaceAll(std::string(g_moduleDirectory) + "/vmk-fips.so", "\\", "/");
  const std::string configuration = fipsConfiguration(modulePath, mac);
  VTL_LOGI(kTag, "loading fips module '%s'\n%s", modulePath.c_str(), configuration.c_str());

  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    VTL_LOGF(kTag, "BIO_new failed\n");
    return false;
  }
  const bool active = loadFipsProviders(bio, configuration);
  BIO_free(bio);
  if (active) {
    fipsActive.store(true);
    return true;
  }
  // Loading "null" keeps the library from activating its default provider on first use, and a
  // failed attempt may have left no other provider: without this the process could not even
  // digest or draw random numbers.
  if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
    VTL_LOGF(kTag, "OSSL_PROVIDER_load (default) failed");
  }
  return false;
}

SSL_CTX* createSslContext(const SSL_METHOD* method) {
  SSL_CTX* context = SSL_CTX_new(method);
  if (context == nullptr || !fipsActive.load()) return context;

  const char* failure = nullptr;
  if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1) {
    failure = "SSL_CTX_set_min_proto_version failed";
  } else if (SSL_CTX_set1_curves_list(context, g_curves.c_str()) != 1) {
    failure = "SSL_CTX_set1_curves_list failed";
  } else if (SSL_CTX_set_ciphersuites(context, g_cipherSuites.c_str()) != 1) {
    failure = "SSL_CTX_set_ciphersuites failed";
  }
  if (failure == nullptr) return context;
  VTL_LOGE(kTag, "%s", failure);
  SSL_CTX_free(context);
  return nullptr;
}

}  // namespace Crypto
