#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct asn1_string_st ASN1_TIME;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct x509_store_st X509_STORE;
struct stack_st_X509;  // STACK_OF(X509)

// TestPki: certificates, keys, bundles and PKCS#12 files for the crypto tests and benches, made
// at run time with the library's C API; no private key is stored in the repository. This header
// does not include OpenSSL's: tests reach the library through these helpers.
//
// Pki::get() builds, once per process and on first use (thread-safe), this hierarchy, all SHA-256
// signed and strong enough for Debian's security level 2:
//
//   root (RSA-2048, CA:TRUE critical, keyCertSign|cRLSign, CN "Vantreld Test Root")
//   `-- intermediate (P-256, CA:TRUE critical, pathlen 0, CN "Vantreld Test Intermediate")
//       |-- leaf(Leaf::kValid, kRsa / kEc)       CN and SAN "host.test", EKU serverAuth
//       |-- leaf(Leaf::kExpired, ...)            as valid, notAfter yesterday       (verify: 10)
//       |-- leaf(Leaf::kNotYetValid, ...)        as valid, notBefore tomorrow       (verify: 9)
//       |-- leaf(Leaf::kWrongUsage, ...)         EKU clientAuth only  (verify -purpose sslserver:
//       26)
//       |-- leaf(Leaf::kWrongHost, ...)          CN and SAN "other.test" (-verify_hostname: 62)
//       `-- ed25519Leaf                          Ed25519 key, otherwise as the valid leaf
//   leafIssuedByLeaf: issued (and signed) by leaf(kValid, kEc), which is no CA
//   expiredIntermediate (P-256, CA, expired yesterday, issued by root)
//       `-- leafOfExpiredIntermediate            valid itself, CN and SAN "host.test"
//   selfSignedLeaf: self-signed, CA:FALSE, no keyUsage (as `openssl req -x509` makes them, so the
//   library sees it as issued by itself), CN and SAN "host.test"
//   attackerRoot (P-256 key of its own, CA, CN "Vantreld Test Root" too: same name as the real
//   root, other key) `-- attackerLeaf (CN and SAN "host.test")
//
// Validity: a day back to a year ahead unless stated. All RSA leaves share one RSA-2048 key and all
// EC leaves one P-256 key (Pki::rsaLeafKey, Pki::ecLeafKey); every CA has a key of its own.
// Everything Pki::get() returns lives until the process ends: never free it.
namespace TestPki {

struct CertificateDeleter {
  void operator()(X509* certificate) const;
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using CertificatePtr = std::unique_ptr<X509, CertificateDeleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

enum class KeyType { kRsa, kEc, kEd25519 };

// A new key: RSA-2048, P-256 or Ed25519.
KeyPtr generateKey(KeyType type);

// A certificate and its private key, borrowed (owned by the Pki, or by the caller's handles).
struct Credential {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
};

enum class Leaf { kValid, kExpired, kNotYetValid, kWrongUsage, kWrongHost };

class Pki {
 public:
  static const Pki& get();

  // The leaf of that kind with an RSA (kRsa) or P-256 (kEc) key.
  Credential leaf(Leaf kind, KeyType keyType = KeyType::kRsa) const;

  Credential root;
  Credential intermediate;
  Credential ed25519Leaf;
  Credential leafIssuedByLeaf;
  Credential expiredIntermediate;
  Credential leafOfExpiredIntermediate;
  Credential selfSignedLeaf;
  Credential attackerRoot;
  Credential attackerLeaf;
  EVP_PKEY* rsaLeafKey = nullptr;
  EVP_PKEY* ecLeafKey = nullptr;

 private:
  Pki();
  struct Store;
  Store* store;  // owns every object above; never freed
};

// ---- One-off certificates ----

// ASN.1 string types for subject entries (the library's V_ASN1_* values).
constexpr int kUtf8String = 12;
constexpr int kPrintableString = 19;
constexpr int kT61String = 20;
constexpr int kIa5String = 22;
constexpr int kBmpString = 30;

// One subject entry: field short name ("CN", "O") or dotted OID, raw value bytes (NUL, newline,
// '/' and any length allowed) stored unchanged with the given string type.
struct NameEntry {
  std::string field;
  std::string value;
  int type = kUtf8String;
};

enum class Usage { kNone, kServerAuth, kClientAuth };

struct CertificateSpec {
  std::vector<NameEntry> subject;   // empty: CN "one-off.test"
  std::optional<time_t> notBefore;  // exact second; default an hour ago
  std::optional<time_t> notAfter;   // exact second; default a day ahead
  std::string serial = "\x01";      // big-endian magnitude bytes; "" or "\x00" give serial 0
  bool negativeSerial = false;
  bool ca = false;                    // basicConstraints CA:TRUE (critical) with keyCertSign
  int pathLength = -1;                // CA path length, -1 none
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  Usage usage = Usage::kNone;         // extendedKeyUsage
  bool keyUsage = true;               // keyUsage extension (CA: keyCertSign, cRLSign)
  EVP_PKEY* key = nullptr;            // subject key; null: Pki::ecLeafKey
  Credential issuer;                  // null certificate: self-signed with `key`
};

// Signs a certificate as described (SHA-256; no digest for an Ed25519 issuer key). Never null: a
// library failure throws std::runtime_error.
CertificatePtr build(const CertificateSpec& recipe);

// ---- Encodings ----

std::string toPem(X509* certificate);  // LF line ends
std::string toDer(X509* certificate);
std::string withCrLf(const std::string& text);  // every LF becomes CR LF

// The valid RSA leaf, the intermediate and the root as one PEM text, in that order.
enum class BundleStyle {
  kPlain,           // three blocks
  kGarbageBetween,  // a line of text before, between and after the blocks
  kNoFinalNewline,  // the last END line without its line feed
  kNoEndMarker,     // the last block lacks its END line
};
std::string chainBundle(BundleStyle style = BundleStyle::kPlain);
// Any certificates as one PEM text, in the given order.
std::string bundle(std::initializer_list<X509*> certificates);
// `count` self-signed CA certificates ("Vantreld Generated Root N", one shared P-256 key) as one
// PEM text: a CA file of many roots.
std::string generatedRoots(int count);

enum class KeyEncoding {
  kPkcs8Pem,           // "BEGIN PRIVATE KEY"
  kTraditionalPem,     // "BEGIN RSA PRIVATE KEY" (or EC) for RSA and EC keys
  kDer,                // PKCS#8 DER
  kEncryptedPkcs8Pem,  // "BEGIN ENCRYPTED PRIVATE KEY", AES-256-CBC, password "pw"
};
std::string privateKey(EVP_PKEY* key, KeyEncoding encoding);
std::string publicKeyPem(EVP_PKEY* key);                            // "BEGIN PUBLIC KEY"
std::string publicKeyDer(EVP_PKEY* key);                            // DER SubjectPublicKeyInfo
KeyPtr privateKeyFromDer(const unsigned char* der, size_t length);  // any DER private key

// ---- PKCS#12 (DER bytes) ----

enum class Pkcs12Kind {
  kFull,             // valid RSA leaf, its key, intermediate and root as chain; password "pw"
  kCertificateOnly,  // valid RSA leaf alone; password "pw"
  kUnrelatedCaList,  // the RSA leaf key with no certificate; attacker root as its CA list; "pw"
  kEmptyPassword,    // as kFull with the password ""
  kLegacy,           // as kFull, written by `openssl pkcs12 -export -legacy` (RC2/3DES)
};
// Made with PKCS12_create and the library's default protection; kLegacy is empty when the
// openssl tool is missing or fails.
std::string pkcs12(Pkcs12Kind kind);

// ---- Inspection ----

const ASN1_TIME* notBefore(X509* certificate);
const ASN1_TIME* notAfter(X509* certificate);
bool sameKey(EVP_PKEY* a, EVP_PKEY* b);  // the same public key
bool sameCertificate(X509* a, X509* b);
int keyBits(EVP_PKEY* key);
bool isRsaKey(EVP_PKEY* key);

// TLS contexts: a method for Crypto::createSslContext, and what a context was given.
const SSL_METHOD* tlsMethod();
void freeSslContext(SSL_CTX* context);
int minProtocolVersion(SSL_CTX* context);  // 0: none set; 0x304: TLS 1.3
std::vector<std::string> tls13CipherSuites(SSL_CTX* context);

// The library's own digest ("MD5", "SHA256") of the bytes, in upper-case hex.
std::string libraryDigestHex(const char* name, const std::string& data);

// ---- Verification stores ----

struct StoreDeleter {
  void operator()(X509_STORE* store) const;
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;
StorePtr newStore();
// The store's certificates (borrowed), in the store's order.
std::vector<X509*> storeCertificates(X509_STORE* store);
// Verification with the store then checks the TLS server purpose (extended key usage).
void setTlsServerPurpose(X509_STORE* store);
// Lists the certificate on the stack (no reference taken); frees the stack itself only.
void pushCertificate(stack_st_X509* stack, X509* certificate);
void freeStack(stack_st_X509* stack);

// ---- TLS ----

X509_STORE* certificateStore(SSL_CTX* context);  // the context's own, borrowed
X509* contextCertificate(SSL_CTX* context);      // borrowed; null when none
EVP_PKEY* contextKey(SSL_CTX* context);          // borrowed; null when none
// The extra chain certificates the context sends after its own, in order (borrowed).
std::vector<X509*> extraChainCertificates(SSL_CTX* context);

struct HandshakeResult {
  bool completed = false;   // both ends finished the handshake
  long verifyResult = -1;   // the client's verification result (0: ok, else the library code)
  int peerChainLength = 0;  // certificates the server sent
};
// A TLS handshake between a server and a client made from the two contexts, over an in-memory
// BIO pair. The client verifies the peer (SSL_VERIFY_PEER) and its host name `host`.
HandshakeResult handshake(SSL_CTX* server, SSL_CTX* client, const std::string& host);
// A TLS handshake as a client over TCP with the server at 127.0.0.1:`port`, verifying the peer
// and the host name `host` against the test root (`trustTestRoot`) or the system's roots; then
// the connection is closed. Ten seconds at most; peerChainLength is not filled in.
HandshakeResult handshakeWith(uint16_t port, const std::string& host, bool trustTestRoot);

// ---- Files and the openssl tool ----

// A fresh directory under the temporary directory, removed with its files when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes the bytes to path()/name (mode 0600) and returns the full path; throws on failure.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

struct CommandResult {
  int exitCode = -1;   // -1 when the command could not run or did not exit normally
  std::string output;  // standard output and standard error
};
// Runs `openssl <arguments>` through the shell. The arguments are the test's own text.
CommandResult runOpenssl(const std::string& arguments);

}  // namespace TestPki
