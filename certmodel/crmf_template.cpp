// The CRMF certificate template record.
#include "certmodel/crmf_template.hpp"

#include <cstdlib>

#include "certmodel/x509v3_lib.hpp"
#include "core/err.hpp"

namespace vorna {

// The zeroed fields let CRMF_CERT_TEMPLATE_free run on a template that was only partly filled.
CRMF_CERT_TEMPLATE* CRMF_CERT_TEMPLATE_new() {
  auto* t = static_cast<CRMF_CERT_TEMPLATE*>(std::calloc(1, sizeof(CRMF_CERT_TEMPLATE)));
  if (t == nullptr) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_CRMF_CERT_TEMPLATE_NEW, ERR_R_MALLOC_FAILURE);
  return t;
}

void CRMF_CERT_TEMPLATE_free(CRMF_CERT_TEMPLATE* t) {
  if (t == nullptr) return;
  // The template owns what its fields point to, so an object stored here must not also be freed
  // elsewhere.
  vorna::ASN1_STRING_free(t->version);
  vorna::ASN1_STRING_free(t->serialNumber);
  X509_ALGOR_free(t->signingAlg);
  X509_NAME_free(t->issuer);
  X509_VAL_free(t->validity);
  X509_NAME_free(t->subject);
  X509_PUBKEY_free(t->publicKey);
  vorna::ASN1_STRING_free(t->issuerUID);
  vorna::ASN1_STRING_free(t->subjectUID);
  X509_EXTENSIONS_free(t->extensions);
  std::free(t);
}

int CRMF_add_ext(CRMF_CERT_TEMPLATE* t, const X509_EXTENSION* ext) {
  if (t == nullptr) return 0;
  // Position -1 means after the last extension. The field's address is passed so that a newly made
  // list ends up in the template.
  return X509v3_add_ext(&t->extensions, ext, -1) != nullptr ? 1 : 0;
}

}  // namespace vorna
