/*
 * Builds a whole X.509 test hierarchy in memory with OpenSSL and offers helpers around it. build()
 * turns one CertificateSpec into a signed certificate. Pki::get() makes, on first use, a root, an
 * intermediate, a grid of leaves and several deliberately defective certificates, and keeps their
 * keys and certificates in its Store for the life of the process. The encoding and PKCS#12
 * functions serialise these objects, and the inspection and store functions wrap OpenSSL accessors
 * for tests. handshakeWith and handshake run real TLS handshakes, over a socket and in memory.
 * TempDir and runOpenssl let the openssl command-line tool work on files.
 */
#include "support/pki/TestPki.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace TestPki {

void CertificateDeleter::operator()(X509* certificate) const { X509_free(certificate); }
void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

constexpr time_t kDay = 24 * 60 * 60;

// Every OpenSSL failure in this file ends up here as a runtime_error naming the failed step.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("TestPki: " + what + " failed");
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) fail("BIO_new");
  return bio;
}

// The text is read straight out of the memory BIO, so binary output such as DER survives intact.
// An empty BIO gives "".
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// i2d-style encoding into a string.
template <typename T>
std::string derOf(T* object, int (*encode)(T*, unsigned char**), const char* what) {
  // The encoder allocates the output buffer; it is copied into the string and then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = encode(object, &der);
  if (length <= 0) fail(what);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  // The context supplies the issuer and subject certificates that values such as "hash" and
  // "keyid" need.
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  if (extension == nullptr) fail("X509V3_EXT_conf_nid(" + value + ")");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) fail("X509_add_ext");
}

void setTime(X509* certificate, time_t when, bool before) {
  // ASN1_TIME_set allocates a new time; X509_set1_* copies it, so it is freed right away.
  ASN1_TIME* time = ASN1_TIME_set(nullptr, when);
  if (time == nullptr) fail("ASN1_TIME_set");
  const int set =
      before ? X509_set1_notBefore(certificate, time) : X509_set1_notAfter(certificate, time);
  ASN1_TIME_free(time);
  if (set != 1) fail("X509_set1_notBefore/After");
}

std::string joinDns(const std::vector<std::string>& names) {
  std::string text;
  // {"a.test","b.test"} gives "DNS:a.test,DNS:b.test".
  for (const std::string& name : names) text += (text.empty() ? "DNS:" : ",DNS:") + name;
  return text;
}

// Makes a server-auth leaf for `host`, with the host as both its common name and its only DNS
// name.
CertificateSpec leafSpec(const char* host, EVP_PKEY* key, Credential issuer) {
  CertificateSpec recipe;
  recipe.subject = {{"O", "Vantreld Test"}, {"CN", host}};
  recipe.dnsNames = {host};
  recipe.usage = Usage::kServerAuth;
  recipe.key = key;
  recipe.issuer = issuer;
  return recipe;
}

}  // namespace

KeyPtr generateKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kRsa:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case KeyType::kEc:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (key == nullptr) fail("EVP_PKEY_Q_keygen");
  return KeyPtr(key);
}

CertificatePtr build(const CertificateSpec& recipe) {
  const time_t now = std::time(nullptr);
  // A spec without a key uses the shared EC leaf key. That calls Pki::get(), so Pki's constructor
  // gives every one of its specs a key.
  EVP_PKEY* subjectKey = recipe.key != nullptr ? recipe.key : Pki::get().ecLeafKey;
  // A null issuer certificate marks the certificate as self-signed: it is signed with its own key
  // and is its own issuer name.
  const bool selfSigned = recipe.issuer.certificate == nullptr;
  EVP_PKEY* signingKey = selfSigned ? subjectKey : recipe.issuer.key;

  CertificatePtr certificate(X509_new());
  if (certificate == nullptr) fail("X509_new");
  X509* x = certificate.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) fail("X509_set_version");

  // The serial bytes are read as a big-endian unsigned number, so an empty serial gives zero. The
  // sign is then set from negativeSerial.
  BIGNUM* serial = BN_bin2bn(reinterpret_cast<const unsigned char*>(recipe.serial.data()),
                             static_cast<int>(recipe.serial.size()), nullptr);
  if (serial == nullptr) fail("BN_bin2bn");
  BN_set_negative(serial, recipe.negativeSerial ? 1 : 0);
  const bool serialSet = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
  BN_free(serial);
  if (!serialSet) fail("BN_to_ASN1_INTEGER");

  X509_NAME* subject = X509_get_subject_name(x);
  std::vector<NameEntry> entries = recipe.subject;
  // An empty subject is replaced by a fixed CN, so every certificate has a subject name.
  if (entries.empty()) entries.push_back({"CN", "one-off.test", kUtf8String});
  for (const NameEntry& entry : entries) {
    if (X509_NAME_add_entry_by_txt(subject, entry.field.c_str(), entry.type,
                                   reinterpret_cast<const unsigned char*>(entry.value.data()),
                                   static_cast<int>(entry.value.size()), -1, 0) != 1) {
      fail("X509_NAME_add_entry_by_txt(" + entry.field + ")");
    }
  }
  X509_NAME* issuerName = selfSigned ? subject : X509_get_subject_name(recipe.issuer.certificate);
  if (X509_set_issuer_name(x, issuerName) != 1) fail("X509_set_issuer_name");
  setTime(x, recipe.notBefore.value_or(now - 3600), true);
  setTime(x, recipe.notAfter.value_or(now + kDay), false);
  if (X509_set_pubkey(x, subjectKey) != 1) fail("X509_set_pubkey");

  X509V3_CTX context;
  // The issuer given to the context is either this certificate or the issuer's, so the authority
  // key identifier is taken from the right key.
  X509V3_set_ctx(&context, selfSigned ? x : recipe.issuer.certificate, x, nullptr, nullptr, 0);
  // A CA gets critical basic constraints, with pathlen only when pathLength is 0 or more. Its key
  // usage is certificate and CRL signing.
  if (recipe.ca) {
    std::string constraints = "critical,CA:TRUE";
    if (recipe.pathLength >= 0) constraints += ",pathlen:" + std::to_string(recipe.pathLength);
    addExtension(x, &context, NID_basic_constraints, constraints);
    if (recipe.keyUsage) addExtension(x, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (recipe.keyUsage) {
    // RSA leaf keys also get keyEncipherment; other key types get digitalSignature only.
    addExtension(x, &context, NID_key_usage,
                 EVP_PKEY_get_base_id(subjectKey) == EVP_PKEY_RSA
                     ? "critical,digitalSignature,keyEncipherment"
                     : "critical,digitalSignature");
  }
  if (!recipe.ca) addExtension(x, &context, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(x, &context, NID_subject_key_identifier, "hash");
  // Self-signed certificates have no separate authority, so they get no authority key identifier.
  if (!selfSigned) addExtension(x, &context, NID_authority_key_identifier, "keyid");
  if (!recipe.dnsNames.empty()) {
    addExtension(x, &context, NID_subject_alt_name, joinDns(recipe.dnsNames));
  }
  if (recipe.usage != Usage::kNone) {
    addExtension(x, &context, NID_ext_key_usage,
                 recipe.usage == Usage::kServerAuth ? "serverAuth" : "clientAuth");
  }

  // Ed25519 signs without a separate digest, so X509_sign must be given a null digest for it;
  // every other key type signs with SHA-256.
  const EVP_MD* digest =
      EVP_PKEY_get_base_id(signingKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x, signingKey, digest) <= 0) fail("X509_sign");
  return certificate;
}

// ---- The hierarchy ----

struct Pki::Store {
  std::vector<KeyPtr> keys;
  std::vector<CertificatePtr> certificates;
  // Indexed [leaf kind][key slot], where slot 0 is RSA and slot 1 is EC.
  Credential leaves[5][2];

  EVP_PKEY* keep(KeyPtr key) {
    keys.push_back(std::move(key));
    return keys.back().get();
  }
  Credential issue(const CertificateSpec& recipe) {
    certificates.push_back(build(recipe));
    // The credential points into `certificates` and at the spec's key, so it stays valid only
    // while the Store and the kept key exist.
    return {certificates.back().get(), recipe.key};
  }
};

const Pki& Pki::get() {
  // The Pki is built once and never destroyed, so every raw pointer it hands out stays valid until
  // the process ends. Initialising a function-local static is thread-safe.
  static const Pki* pki = new Pki();
  return *pki;
}

Credential Pki::leaf(Leaf kind, KeyType keyType) const {
  // Every key type other than kEc maps to the RSA slot.
  return store->leaves[static_cast<int>(kind)][keyType == KeyType::kEc ? 1 : 0];
}

Pki::Pki() : store(new Store()) {
  const time_t now = std::time(nullptr);
  rsaLeafKey = store->keep(generateKey(KeyType::kRsa));
  ecLeafKey = store->keep(generateKey(KeyType::kEc));

  CertificateSpec rootSpec;
  rootSpec.subject = {{"O", "Vantreld Test"}, {"CN", "Vantreld Test Root"}};
  rootSpec.notBefore = now - kDay;
  rootSpec.notAfter = now + 3650 * kDay;
  rootSpec.ca = true;
  // The root is an RSA CA valid for about ten years. The intermediate below it is an EC CA with
  // pathlen 0, so it may issue only leaves.
  rootSpec.key = store->keep(generateKey(KeyType::kRsa));
  rootSpec.serial = std::string(1, 0x10);  // not a literal: GCC 12 -O3 warns wrongly
  root = store->issue(rootSpec);

  CertificateSpec intermediateSpec;
  intermediateSpec.subject = {{"O", "Vantreld Test"}, {"CN", "Vantreld Test Intermediate"}};
  intermediateSpec.notBefore = now - kDay;
  intermediateSpec.notAfter = now + 1825 * kDay;
  intermediateSpec.ca = true;
  intermediateSpec.pathLength = 0;
  intermediateSpec.key = store->keep(generateKey(KeyType::kEc));
  intermediateSpec.issuer = root;
  intermediateSpec.serial = std::string(1, 0x11);
  intermediate = store->issue(intermediateSpec);

  EVP_PKEY* leafKeys[2] = {rsaLeafKey, ecLeafKey};
  unsigned char serial = 0x20;
  // Ten leaves are made, the five RSA kinds first and then the five EC kinds, with serials 0x20
  // through 0x29 in that order.
  for (int type = 0; type < 2; ++type) {
    for (int kind = 0; kind < 5; ++kind) {
      const Leaf leafKind = static_cast<Leaf>(kind);
      // Only the wrong-host kind is issued for "other.test". Each of the others differs from a
      // valid leaf only in its validity window or its extended usage.
      CertificateSpec recipe = leafSpec(leafKind == Leaf::kWrongHost ? "other.test" : "host.test",
                                        leafKeys[type], intermediate);
      recipe.serial = std::string(1, static_cast<char>(serial++));
      recipe.notBefore = now - kDay;
      recipe.notAfter = now + 365 * kDay;
      if (leafKind == Leaf::kExpired) {
        recipe.notBefore = now - 30 * kDay;
        recipe.notAfter = now - kDay;
      } else if (leafKind == Leaf::kNotYetValid) {
        recipe.notBefore = now + kDay;
        recipe.notAfter = now + 30 * kDay;
      } else if (leafKind == Leaf::kWrongUsage) {
        recipe.usage = Usage::kClientAuth;
      }
      store->leaves[kind][type] = store->issue(recipe);
    }
  }

  ed25519Leaf = store->issue(
      leafSpec("host.test", store->keep(generateKey(KeyType::kEd25519)), intermediate));

  // The issuer is the valid EC leaf, which carries CA:FALSE, so a verifier rejects this chain.
  CertificateSpec childSpec = leafSpec("child.test", store->keep(generateKey(KeyType::kEc)),
                                       leaf(Leaf::kValid, KeyType::kEc));
  leafIssuedByLeaf = store->issue(childSpec);

  CertificateSpec expiredCaSpec;
  expiredCaSpec.subject = {{"O", "Vantreld Test"}, {"CN", "Vantreld Test Expired Intermediate"}};
  expiredCaSpec.notBefore = now - 60 * kDay;
  expiredCaSpec.notAfter = now - kDay;
  expiredCaSpec.ca = true;
  expiredCaSpec.pathLength = 0;
  expiredCaSpec.key = store->keep(generateKey(KeyType::kEc));
  expiredCaSpec.issuer = root;
  expiredIntermediate = store->issue(expiredCaSpec);
  // The leaf has its own normal validity, while its issuer expired a day ago, so only the issuer
  // makes the chain fail.
  leafOfExpiredIntermediate = store->issue(leafSpec("host.test", ecLeafKey, expiredIntermediate));

  // The issuer is empty, so build() signs the leaf with its own key. keyUsage is turned off, so it
  // carries no key usage extension.
  CertificateSpec selfSpec = leafSpec("host.test", store->keep(generateKey(KeyType::kEc)), {});
  selfSpec.keyUsage = false;
  selfSignedLeaf = store->issue(selfSpec);

  // This copies the root's subject, validity and serial but uses a new EC key, so it matches the
  // test root by name while not verifying as it.
  CertificateSpec attackerSpec = rootSpec;
  attackerSpec.key = store->keep(generateKey(KeyType::kEc));
  attackerRoot = store->issue(attackerSpec);
  attackerLeaf = store->issue(leafSpec("host.test", ecLeafKey, attackerRoot));
}

// ---- Encodings ----

std::string toPem(X509* certificate) {
  BioPtr bio = memoryBio();
  if (PEM_write_bio_X509(bio.get(), certificate) != 1) fail("PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string toDer(X509* certificate) {
  return derOf<const X509>(certificate, &i2d_X509, "i2d_X509");
}

// "a\nb" becomes "a\r\nb". A '\r' already in the text is kept, so text that already has CRLF gains
// a second '\r'.
std::string withCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The certificates are written as PEM blocks one after another, in the order given.
std::string bundle(std::initializer_list<X509*> certificates) {
  std::string text;
  for (X509* certificate : certificates) text += toPem(certificate);
  return text;
}

// Each call makes new self-signed CAs. All of them share the EC leaf key, because their specs set
// no key.
std::string generatedRoots(int count) {
  const time_t now = std::time(nullptr);
  std::string text;
  for (int i = 0; i < count; ++i) {
    CertificateSpec recipe;
    recipe.subject = {{"O", "Vantreld Test"},
                      {"CN", "Vantreld Generated Root " + std::to_string(i)}};
    recipe.notBefore = now - kDay;
    recipe.notAfter = now + 3650 * kDay;
    recipe.ca = true;
    // The serial is two bytes: i = 65 gives 0x41, 0x02.
    recipe.serial =
        std::string(1, static_cast<char>(0x40 + i % 64)) + static_cast<char>(i / 64 + 1);
    text += toPem(build(recipe).get());
  }
  return text;
}

std::string chainBundle(BundleStyle style) {
  const Pki& pki = Pki::get();
  const std::string blocks[3] = {toPem(pki.leaf(Leaf::kValid).certificate),
                                 toPem(pki.intermediate.certificate), toPem(pki.root.certificate)};
  std::string text;
  switch (style) {
    case BundleStyle::kPlain:
      return blocks[0] + blocks[1] + blocks[2];
    case BundleStyle::kGarbageBetween:
      // Text that is not a certificate, including a fake BEGIN line and control bytes, is placed
      // around the three PEM blocks.
      return "subject=leaf\n" + blocks[0] + "garbage -----BEGIN NOTHING-----\n" + blocks[1] +
             "\x01\x02 binary\n" + blocks[2] + "trailing words";
    case BundleStyle::kNoFinalNewline:
      text = blocks[0] + blocks[1] + blocks[2];
      // PEM output ends with '\n', so dropping the last character removes only the final newline.
      text.pop_back();
      return text;
    case BundleStyle::kNoEndMarker:
      text = blocks[0] + blocks[1] + blocks[2];
      // Everything from the root block's END line onward is erased, so the last block is left
      // open.
      text.erase(text.rfind("-----END CERTIFICATE-----"));
      return text;
  }
  return text;
}

std::string privateKey(EVP_PKEY* key, KeyEncoding encoding) {
  BioPtr bio = memoryBio();
  int ok = 0;
  switch (encoding) {
    case KeyEncoding::kPkcs8Pem:
      ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyEncoding::kTraditionalPem:
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                nullptr);
      break;
    case KeyEncoding::kDer:
      // DER output is binary; bioText returns it unchanged.
      ok = i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyEncoding::kEncryptedPkcs8Pem: {
      char password[] = "pw";
      // The key is encrypted with AES-256-CBC under the 2-byte password "pw".
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password, 2, nullptr,
                                         nullptr);
      break;
    }
  }
  if (ok != 1) fail("writing a private key");
  return bioText(bio.get());
}

std::string publicKeyPem(EVP_PKEY* key) {
  BioPtr bio = memoryBio();
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) fail("PEM_write_bio_PUBKEY");
  return bioText(bio.get());
}

std::string publicKeyDer(EVP_PKEY* key) {
  return derOf<const EVP_PKEY>(key, &i2d_PUBKEY, "i2d_PUBKEY");
}

KeyPtr privateKeyFromDer(const unsigned char* der, size_t length) {
  const unsigned char* cursor = der;
  // d2i_AutoPrivateKey detects the key type. Input it cannot read gives an empty KeyPtr.
  return KeyPtr(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(length)));
}

// ---- PKCS#12 ----

namespace {

std::string pkcs12Of(const char* password, EVP_PKEY* key, X509* certificate,
                     std::initializer_list<X509*> chain) {
  STACK_OF(X509)* ca = sk_X509_new_null();
  if (ca == nullptr) fail("sk_X509_new_null");
  // The stack holds borrowed pointers: sk_X509_free below frees only the stack itself, not the
  // certificates.
  for (X509* c : chain) sk_X509_push(ca, c);
  // Zero for the algorithm, iteration and MAC arguments makes OpenSSL use its defaults.
  PKCS12* p12 = PKCS12_create(password, "vantreld test", key, certificate, ca, 0, 0, 0, 0, 0);
  sk_X509_free(ca);
  if (p12 == nullptr) fail("PKCS12_create");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (length <= 0) fail("i2d_PKCS12");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string pkcs12(Pkcs12Kind kind) {
  const Pki& pki = Pki::get();
  const Credential leaf = pki.leaf(Leaf::kValid);
  switch (kind) {
    case Pkcs12Kind::kFull:
      return pkcs12Of("pw", leaf.key, leaf.certificate,
                      {pki.intermediate.certificate, pki.root.certificate});
    case Pkcs12Kind::kCertificateOnly:
      return pkcs12Of("pw", nullptr, leaf.certificate, {});
    case Pkcs12Kind::kUnrelatedCaList:
      // A private key with no certificate, and a CA list holding only a root that did not issue
      // the leaf's chain.
      return pkcs12Of("pw", leaf.key, nullptr, {pki.attackerRoot.certificate});
    case Pkcs12Kind::kEmptyPassword:
      return pkcs12Of("", leaf.key, leaf.certificate,
                      {pki.intermediate.certificate, pki.root.certificate});
    case Pkcs12Kind::kLegacy: {
      // A legacy file is made by the openssl tool from files in a temporary folder. Paths are
      // quoted with single quotes in the shell command.
      TempDir dir;
      const std::string certificate = dir.write("leaf.pem", toPem(leaf.certificate));
      const std::string key = dir.write("leaf.key", privateKey(leaf.key, KeyEncoding::kPkcs8Pem));
      const std::string chain =
          dir.write("chain.pem", bundle({pki.intermediate.certificate, pki.root.certificate}));
      const std::string out = dir.path() + "/legacy.p12";
      const CommandResult result =
          runOpenssl("pkcs12 -export -legacy -passout pass:pw -in '" + certificate + "' -inkey '" +
                     key + "' -certfile '" + chain + "' -out '" + out + "'");
      // An empty string means the tool failed; its output is not returned.
      if (result.exitCode != 0) return {};
      return readFile(out);
    }
  }
  return {};
}

// ---- Inspection ----

const ASN1_TIME* notBefore(X509* certificate) { return X509_get0_notBefore(certificate); }
const ASN1_TIME* notAfter(X509* certificate) { return X509_get0_notAfter(certificate); }

bool sameKey(EVP_PKEY* a, EVP_PKEY* b) {
  // A null on either side counts as not equal.
  return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
}

bool sameCertificate(X509* a, X509* b) {
  return a != nullptr && b != nullptr && X509_cmp(a, b) == 0;
}

int keyBits(EVP_PKEY* key) { return key != nullptr ? EVP_PKEY_get_bits(key) : 0; }

bool isRsaKey(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

const SSL_METHOD* tlsMethod() { return TLS_method(); }

void freeSslContext(SSL_CTX* context) { SSL_CTX_free(context); }

int minProtocolVersion(SSL_CTX* context) {
  return static_cast<int>(SSL_CTX_get_min_proto_version(context));
}

std::vector<std::string> tls13CipherSuites(SSL_CTX* context) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  // Only suites whose version string is "TLSv1.3" are kept, in the context's order.
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    if (std::strcmp(SSL_CIPHER_get_version(cipher), "TLSv1.3") == 0) {
      names.emplace_back(SSL_CIPHER_get_name(cipher));
    }
  }
  return names;
}

std::string libraryDigestHex(const char* name, const std::string& data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fail(std::string("EVP_MD_fetch(") + name + ")");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const int ok = EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
  EVP_MD_free(md);
  if (ok != 1) fail("EVP_Digest");
  // Two upper-case hex digits per byte: 0xAB gives "AB".
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// ---- Verification stores ----

void StoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

StorePtr newStore() {
  StorePtr store(X509_STORE_new());
  if (store == nullptr) fail("X509_STORE_new");
  return store;
}

std::vector<X509*> storeCertificates(X509_STORE* store) {
  std::vector<X509*> certificates;
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Store objects that are not certificates, such as CRLs, give null and are skipped.
    if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); c != nullptr) {
      certificates.push_back(c);
    }
  }
  return certificates;
}

void setTlsServerPurpose(X509_STORE* store) {
  if (X509_STORE_set_purpose(store, X509_PURPOSE_SSL_SERVER) != 1) fail("X509_STORE_set_purpose");
}

void pushCertificate(stack_st_X509* stack, X509* certificate) {
  // Any result of 0 or less from the push counts as a failure.
  if (sk_X509_push(stack, certificate) <= 0) fail("sk_X509_push");
}

void freeStack(stack_st_X509* stack) { sk_X509_free(stack); }

// ---- TLS ----

X509_STORE* certificateStore(SSL_CTX* context) { return SSL_CTX_get_cert_store(context); }

X509* contextCertificate(SSL_CTX* context) { return SSL_CTX_get0_certificate(context); }

EVP_PKEY* contextKey(SSL_CTX* context) { return SSL_CTX_get0_privatekey(context); }

std::vector<X509*> extraChainCertificates(SSL_CTX* context) {
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get_extra_chain_certs_only(context, &chain);
  std::vector<X509*> certificates;
  // sk_X509_num returns -1 for a null stack, so a context without extra certificates gives an
  // empty list.
  for (int i = 0; i < sk_X509_num(chain); ++i) certificates.push_back(sk_X509_value(chain, i));
  return certificates;
}

HandshakeResult handshakeWith(uint16_t port, const std::string& host, bool trustTestRoot) {
  HandshakeResult result;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()),
                                                       SSL_CTX_free);
  if (!context) fail("client context");
  // Without the test root, the client trusts only the system's default certificate locations.
  const int trusted = trustTestRoot ? X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()),
                                                          Pki::get().root.certificate)
                                    : SSL_CTX_set_default_verify_paths(context.get());
  if (trusted != 1) fail("client trust store");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("client socket");
  // A 10-second receive time-out keeps SSL_connect from blocking for ever on a server that never
  // answers.
  const timeval limit{10, 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  SSL* ssl = nullptr;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (ssl = SSL_new(context.get())) == nullptr || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    close(fd);
    fail("client connection");
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // SSL_set1_host makes verification check the certificate against `host`; the next line sends the
  // same name as SNI.
  SSL_set1_host(ssl, host.c_str());
  SSL_set_tlsext_host_name(ssl, host.c_str());
  result.completed = SSL_connect(ssl) == 1;
  result.verifyResult = SSL_get_verify_result(ssl);
  // A close_notify is sent only after a completed handshake. The verify result above is read in
  // either case.
  if (result.completed) SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  return result;
}

// Runs client and server in one thread over an in-memory BIO pair, with no sockets involved.
HandshakeResult handshake(SSL_CTX* server, SSL_CTX* client, const std::string& host) {
  HandshakeResult result;
  SSL* serverSsl = SSL_new(server);
  SSL* clientSsl = SSL_new(client);
  BIO* serverBio = nullptr;
  BIO* clientBio = nullptr;
  if (serverSsl == nullptr || clientSsl == nullptr ||
      BIO_new_bio_pair(&serverBio, 0, &clientBio, 0) != 1) {
    SSL_free(serverSsl);
    SSL_free(clientSsl);
    fail("handshake set-up");
  }
  SSL_set_bio(serverSsl, serverBio, serverBio);
  SSL_set_bio(clientSsl, clientBio, clientBio);
  SSL_set_accept_state(serverSsl);
  SSL_set_connect_state(clientSsl);
  SSL_set_verify(clientSsl, SSL_VERIFY_PEER, nullptr);
  SSL_set1_host(clientSsl, host.c_str());
  SSL_set_tlsext_host_name(clientSsl, host.c_str());

  // Each end runs until it finishes or fails; a failed end stops the exchange.
  bool done[2] = {false, false};
  SSL* ends[2] = {clientSsl, serverSsl};
  bool failed = false;
  // The ends take turns, client first. WANT_READ and WANT_WRITE only mean waiting for the other
  // end's bytes. Fifty rounds bound the exchange if neither end finishes.
  for (int round = 0; round < 50 && !failed && !(done[0] && done[1]); ++round) {
    for (int i = 0; i < 2 && !failed; ++i) {
      if (done[i]) continue;
      const int r = SSL_do_handshake(ends[i]);
      if (r == 1) {
        done[i] = true;
      } else {
        const int error = SSL_get_error(ends[i], r);
        failed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
      }
    }
  }
  result.completed = done[0] && done[1];
  result.verifyResult = SSL_get_verify_result(clientSsl);
  // A client with no peer chain gets -1 here, which is reported as 0.
  const int sent = sk_X509_num(SSL_get_peer_cert_chain(clientSsl));
  result.peerChainLength = sent > 0 ? sent : 0;
  SSL_free(clientSsl);
  SSL_free(serverSsl);
  // A failed handshake leaves errors on OpenSSL's thread queue; they are cleared, so later calls
  // on the thread do not see them.
  ERR_clear_error();
  return result;
}

// ---- Files and the openssl tool ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vtl-pki-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Only the entries directly inside the folder are unlinked, then the folder itself is removed.
  // Errors are ignored.
  if (DIR* dir = opendir(path_.c_str()); dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(path_.c_str());
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string path = path_ + "/" + name;
  // Files are created readable and writable only by the owner, and an existing file is truncated.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open(" + path + ")");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      fail("write(" + path + ")");
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) fail("close(" + path + ")");
  return path;
}

CommandResult runOpenssl(const std::string& arguments) {
  CommandResult result;
  // The arguments pass through the shell unescaped, and stderr is merged into the captured output.
  const std::string command = "openssl " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = pclose(pipe);
  // exitCode is set only when the tool exits normally. If popen fails or the tool dies on a
  // signal, it keeps CommandResult's default.
  if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace TestPki
