#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "shared/SmartBuffer.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct asn1_string_st ASN1_TIME;
typedef struct X509_name_st X509_NAME;

// Certificate and private-key references, loading, PEM encoding and single facts of a
// certificate.
//
// A reference names where PEM text comes from, tested in this order:
//   "@certstore://NAME"  the entry NAME of the application's certificate store, fetched through
//                        the lookup given to Crypto::initialize (none, or one that reports
//                        failure: the empty text);
//   "@file://PATH"       the whole content of the file PATH (empty when it cannot be read);
//   "@PATH"              the same, when the text holds no "://" anywhere;
//   anything else        the PEM text itself ("@http://x" stays as it is and does not parse).
// The text is cut at a NUL byte of a file, and every CR LF becomes LF.
// A reference can name any local file the process may read, and the file's text may then show up
// in results and error texts: never pass text that comes from outside (a client, a peer, a
// request) as a reference. Give such text to the library parsers as PEM instead.
//
// Ownership: every X509 or EVP_PKEY returned or stored in an output belongs to the caller, who
// releases it with Crypto::freeCertificate or Crypto::freeKey. Objects given to these functions
// are never kept or released.
//
// Threads: no state of its own; every function may run on any thread. The lookups run on the
// calling thread. Nothing here drains the library's error queue.
//
// Private keys never prompt for a password: an encrypted key fails to load at once.
namespace Crypto {

// Replace `text` by the PEM text it refers to (certificate, respectively private-key lookup).
void resolveCertificateReference(std::string& text);
void resolvePrivateKeyReference(std::string& text);

// The first certificate of the reference's PEM text; null for a null, empty or unparsable one.
X509* loadCertificate(const char* reference);

// The first certificate of PEM text that is already resolved (it is never read as a reference);
// null when none parses.
X509* certificateFromPem(const std::string& pem);

// The private key of the reference's PEM text; null for a null, empty or unparsable one. The
// resolved key text is wiped before its memory goes back.
EVP_PKEY* loadPrivateKey(const char* reference);

// Loads the certificate of `certificateReference` into *certificate, its public key into
// *publicKey (when given) and the key of `privateKeyReference` into *privateKey (when both are
// given and the reference is not empty). A null or empty certificate reference returns false and
// touches nothing. Any other failure releases what this call stored, sets those outputs to null,
// puts "PEM_read_bio_X509() failed", "X509_get_pubkey() failed" or
// "PEM_read_bio_PrivateKey() failed" into `error` and returns false.
bool loadCertificateAndKey(const char* certificateReference, const char* privateKeyReference,
                           X509** certificate, EVP_PKEY** publicKey, EVP_PKEY** privateKey,
                           std::string& error);

// A new reference to the certificate's public key; null for a null certificate.
EVP_PKEY* getPublicKey(X509* certificate);
void freeCertificate(X509* certificate);
void freeKey(EVP_PKEY* key);

// PEM texts; empty on failure or for a null argument. The private key is written unencrypted
// (PKCS#8) through memory that is wiped before it is freed; the returned text is the caller's to
// wipe.
std::string certificateToPem(X509* certificate);
std::string publicKeyToPem(EVP_PKEY* key);
std::string privateKeyToPem(EVP_PKEY* key);

// Validity now: 0 valid, 1 not yet valid (notBefore later than now, or not comparable), 2 expired
// (notAfter now or earlier, or not comparable). A null certificate gives 1.
int checkValidity(X509* certificate);

// The time as the library prints it ("Jan  2 03:04:05 2030 GMT"), at most 255 characters, into
// `text`; false (text unchanged) when it cannot be printed.
bool asn1TimeToText(const ASN1_TIME* time, std::string& text);

// The value of the first subject entry whose short name ("CN", "O", or the dotted OID of an
// unnamed type) equals `field` exactly; empty when there is none. The value is the entry as the
// library writes it in a one-line name (bytes outside ' '..'~' as \xHH), with "\/" shown as "/".
// The entries are read one by one, so a '/' inside a value can never fake another entry.
std::string getSubjectField(X509* certificate, const char* field);

// Every entry of the name in order: its short name (or dotted OID) and its value, each as
// getSubjectField gives them. Read entry by entry, so a '/' inside a value never makes an entry.
std::vector<std::pair<std::string, std::string>> nameEntries(const X509_NAME* name);

// The serial number's magnitude (big-endian, no leading zero bytes), respectively the SHA-1 of
// the certificate's DER form, as upper-case hex pairs joined by the first character of
// `separator` (nothing between them for a null or empty separator). Empty on failure, for a
// serial of 0 and for a serial longer than 256 bytes.
std::string getSerialHex(X509* certificate, const char* separator);
std::string getFingerprint(X509* certificate, const char* separator);

// True for a CA certificate (X509_check_ca gives 1) or one issued by itself.
bool isCaOrSelfIssued(X509* certificate);

// A new RSA-2048 key pair; its public key as DER SubjectPublicKeyInfo in `publicKeyDer` and its
// private key as DER in `privateKeyDer`. Both buffers are emptied first, whatever they held
// (fixed ones included; the private-key buffer's old bytes are wiped). On failure (logged at error
// level, tag "Crypto") both stay empty and the result is null.
EVP_PKEY* createKeyPair(SmartBuffer<unsigned char>& publicKeyDer,
                        SmartBuffer<unsigned char>& privateKeyDer);

// The public key of a DER SubjectPublicKeyInfo; null when it does not decode.
EVP_PKEY* publicKeyFromDer(const unsigned char* der, size_t length);

}  // namespace Crypto
