/*
 * Turns one X509 certificate into a CertificateDescriptor and, from that, into an eight-line text.
 * describeCertificate gathers each fact through the Certificates helpers: nameEntries,
 * asn1TimeToText, getSerialHex, getFingerprint and the PEM writers. Because of this, the element
 * lists use the same escaping as getSubjectField. describeCertificateReference resolves and loads
 * a reference, describes the certificate and then releases it. findSubjectElement searches the
 * element lists once they are filled.
 */
#include "shared/Crypto/CertificateDescription.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "shared/Crypto/Certificates.h"

namespace Crypto {
namespace {

std::string oneLine(const X509_NAME* name) {
  if (name == nullptr) return {};
  // With a null buffer the library allocates the line itself, so the line must be released with
  // OPENSSL_free once it has been copied.
  char* line = X509_NAME_oneline(name, nullptr, 0);
  if (line == nullptr) return {};  // also for a name past the library's one-line limit
  std::string text(line);
  OPENSSL_free(line);
  return text;
}

void appendElements(const X509_NAME* name,
                    std::vector<ConfigurationObjects::CertificateSubjectElement>& elements) {
  // nameEntries returns a fresh vector, so its strings can be moved out. The new elements are
  // appended after whatever the list already holds.
  for (auto& [field, value] : nameEntries(name)) {
    ConfigurationObjects::CertificateSubjectElement element;
    element.name = std::move(field);
    element.value = std::move(value);
    elements.push_back(std::move(element));
  }
}

}  // namespace

bool describeCertificate(X509* certificate,
                         ConfigurationObjects::CertificateDescriptor& descriptor) {
  if (certificate == nullptr) return false;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const X509_NAME* issuer = X509_get_issuer_name(certificate);
  descriptor.subject = oneLine(subject);
  appendElements(subject, descriptor.subjectElements);
  descriptor.issuer = oneLine(issuer);
  appendElements(issuer, descriptor.issuerElements);
  // The certificate is checked against itself as its issuer; X509_V_OK means the issuer tests
  // pass.
  descriptor.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
  // The stored version is zero-based: a stored 0 gives 1, and a stored 2 gives 3.
  descriptor.version = static_cast<int>(X509_get_version(certificate)) + 1;
  asn1TimeToText(X509_get0_notBefore(certificate), descriptor.notBefore);
  asn1TimeToText(X509_get0_notAfter(certificate), descriptor.notAfter);
  descriptor.serial = getSerialHex(certificate, ":");
  descriptor.fingerprint = getFingerprint(certificate, ":");
  descriptor.certificatePem = certificateToPem(certificate);
  // X509_get_pubkey hands back a new reference, which is released right after its PEM is taken.
  // When no key can be had, publicKeyPem stays empty.
  EVP_PKEY* publicKey = X509_get_pubkey(certificate);
  descriptor.publicKeyPem = publicKeyToPem(publicKey);
  EVP_PKEY_free(publicKey);
  return true;
}

std::string describeCertificateAsText(X509* certificate) {
  ConfigurationObjects::CertificateDescriptor descriptor;
  // Only a null certificate fails here. The element lists and PEM texts are gathered but left out
  // of the text.
  if (!describeCertificate(certificate, descriptor)) return "null certificate";
  std::string text;
  text += "subject..........: [" + descriptor.subject + "]\n";
  text += "issuer...........: [" + descriptor.issuer + "]\n";
  text += std::string("selfSigned.......: [") + (descriptor.selfSigned ? "1" : "0") + "]\n";
  text += "version..........: [" + std::to_string(descriptor.version) + "]\n";
  text += "notBefore........: [" + descriptor.notBefore + "]\n";
  text += "notAfter.........: [" + descriptor.notAfter + "]\n";
  text += "serial...........: [" + descriptor.serial + "]\n";
  text += "fingerprint......: [" + descriptor.fingerprint + "]";
  return text;
}

std::string describeCertificateReference(const char* certificateReference) {
  if (certificateReference == nullptr || certificateReference[0] == '\0') return {};
  X509* certificate = loadCertificate(certificateReference);
  // The reference is resolved inside loadCertificate. An unreadable file or a missing store entry
  // therefore ends here with the same parse-failure text.
  if (certificate == nullptr) return "PEM_read_bio_X509() failed";
  std::string text = describeCertificateAsText(certificate);
  X509_free(certificate);
  return text;
}

std::string findSubjectElement(
    const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
    const char* name) {
  if (name == nullptr) return {};
  for (const auto& element : elements) {
    // The comparison is an exact std::string match against the C string, so "cn" never matches
    // "CN". When a name repeats, the first match wins.
    if (element.name == name) return element.value;
  }
  return {};
}

}  // namespace Crypto
