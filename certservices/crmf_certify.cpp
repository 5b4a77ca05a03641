/*
 * Issues a certificate from a CRMF request by taking the public key, and when needed the subject,
 * from the request's template and passing them with the caller's issuer, validity, serial and
 * extensions to CERT_make.
 */
#include "certservices/cert_make.hpp"
#include "certservices/crmf.hpp"
#include "core/err.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

CERT* CRMF_certify(X509_NAME* subject, const CRMF* crmf, const CERT* issuer, const PKEY* issuer_key, int md_nid,
                   const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial,
                   V3EXTS* exts, int save_parameters) {
  // A null at any link of the chain leaves t null, so one check below covers them all.
  const CRMF_CERT_TEMPLATE* t =
      crmf != nullptr && crmf->msg != nullptr && crmf->msg->certReq != nullptr ? crmf->msg->certReq->certTemplate
                                                                                : nullptr;
  if (t == nullptr || issuer == nullptr || issuer_key == nullptr) {
    VORNA_ERR(66, CADB_F_CRMF_CERTIFY, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  EVP_PKEY* key = t->publicKey != nullptr ? X509_PUBKEY_get(t->publicKey) : nullptr;
  if (key == nullptr) {
    VORNA_ERR(66, CADB_F_CRMF_CERTIFY, CADB_R_UNABLE_TO_GET_PUBLIC_KEY);
    return nullptr;
  }
  // The caller's subject wins; the template's is used only when subject is null.
  CERT* c = CERT_make(subject != nullptr ? subject : t->subject, key, issuer, issuer_key, md_nid, not_before,
                      not_after, days, serial, exts, save_parameters);
  // Released before the result is checked, so success and failure both drop the key.
  EVP_PKEY_free(key);
  if (c == nullptr) VORNA_ERR(66, CADB_F_CRMF_CERTIFY, 66);
  return c;
}

}  // namespace vorna
