// The CRMF certificate template (RFC 2511 CertTemplate) as a record: ten
// optional fields, all NULL in a new template. Its DER codec belongs with the
// CRMF messages; extension lists are encoded into it by V3EXT_CRMF_add_exts,
// which takes the subject key for key identifiers from its publicKey.
#pragma once

#include "certmodel/x509.hpp"

namespace vorna {

inline constexpr int X509V3_F_CRMF_CERT_TEMPLATE_NEW = 183;

struct CRMF_CERT_TEMPLATE {
  ::ASN1_INTEGER* version;
  ::ASN1_INTEGER* serialNumber;
  X509_ALGOR* signingAlg;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  X509_PUBKEY* publicKey;
  ::ASN1_STRING* issuerUID;   // BIT STRING
  ::ASN1_STRING* subjectUID;  // BIT STRING
  X509_EXTENSIONS* extensions;
};

// Every field NULL; NULL with (34, 183, 33) when memory is short.
CRMF_CERT_TEMPLATE* CRMF_CERT_TEMPLATE_new();
void CRMF_CERT_TEMPLATE_free(CRMF_CERT_TEMPLATE* t);
// Appends a copy of ext to the template's extensions (made on first use).
// 1, or 0 when the copy cannot be stored.
int CRMF_add_ext(CRMF_CERT_TEMPLATE* t, const X509_EXTENSION* ext);

}  // namespace vorna
