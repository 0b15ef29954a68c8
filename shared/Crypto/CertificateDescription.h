#pragma once

#include <string>
#include <vector>

#include "shared/ConfigurationObjectBase.h"

typedef struct x509_st X509;

namespace ConfigurationObjects {

// One entry of a certificate's subject or issuer: its short name ("CN", "O", or the dotted OID of
// an unnamed type) and its value as a one-line name writes it (bytes outside ' '..'~' as \xHH).
// A plain value; copies copy the base's document and flag too.
class CertificateSubjectElement : public ConfigurationObjectBase {
 public:
  std::string name;
  std::string value;
};

// The facts of one certificate, filled by Crypto::describeCertificate. A plain value owned by the
// caller; no lock. The base's document and flag take no part in describing.
class CertificateDescriptor : public ConfigurationObjectBase {
 public:
  std::string subject;  // one line, /KEY=value/KEY=value; empty when the library gives none
  std::string issuer;
  bool selfSigned = false;  // issued by itself
  int version = 0;          // 1, 2 or 3
  std::string notBefore;    // as the library prints times ("Jan  2 03:04:05 2030 GMT")
  std::string notAfter;
  std::string serial;       // upper-case hex pairs joined by ':'
  std::string fingerprint;  // SHA-1 of the DER form, upper-case hex pairs joined by ':'
  std::vector<CertificateSubjectElement> subjectElements;  // the subject's entries in order
  std::vector<CertificateSubjectElement> issuerElements;
  std::string certificatePem;
  std::string publicKeyPem;
};

}  // namespace ConfigurationObjects

// Certificate descriptions, for logs and diagnostics. Hostile certificates are described safely:
// the elements are read entry by entry (a '/' inside a value never makes an element of its own)
// and control bytes show as \xHH, so a text description is always eight lines.
//
// No shared state: every function may run on any thread, each on its own descriptor.
namespace Crypto {

// Fills `descriptor`; false (descriptor untouched) only for a null certificate. The texts are
// replaced (a time the library cannot print keeps its previous text), the element lists appended
// to. A name longer than the library's one-line limit (1 MiB) leaves that one-line text empty.
bool describeCertificate(X509* certificate,
                         ConfigurationObjects::CertificateDescriptor& descriptor);

// Eight labelled lines ("subject..........: [...]" to "fingerprint......: [...]", the last
// without a line end), or "null certificate".
std::string describeCertificateAsText(X509* certificate);

// The description of the reference's certificate; "PEM_read_bio_X509() failed" when it does not
// parse, an empty text for a null or empty reference. Never pass text from outside as a reference.
std::string describeCertificateReference(const char* certificateReference);

// The value of the first element named exactly `name` (case-sensitive); empty when there is none.
std::string findSubjectElement(
    const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements, const char* name);

}  // namespace Crypto
