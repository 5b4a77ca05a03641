// The message-library and processing calls the CMS object runs on, until
// their own headers are in the tree.
#pragma once

#include "core/openssl.hpp"
#include "messages/p7_asn1.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"

namespace vorna {

enum : int {
  PKCS7_R_EVP_LIB = 6,
  PKCS7_R_UNSUPPORTED_CONTENT_TYPE = 112,
};

int PKCS7_set_type(PKCS7* p7, int nid);
int PKCS7_set_content(PKCS7* p7, PKCS7* inner);
int PKCS7_content_new(PKCS7* p7, int nid);
int PKCS7_set_cipher(PKCS7* p7, const EVP_CIPHER* cipher);
int PKCS7_add_certificate(PKCS7* p7, X509* x509);
int PKCS7_add_crl(PKCS7* p7, X509_CRL* crl);
PKCS7_SIGNER_INFO* PKCS7_add_signature(PKCS7* p7, X509* x509, EVP_PKEY* pkey, const EVP_MD* md);
int PKCS7_add_signed_attribute(PKCS7_SIGNER_INFO* si, int nid, int atrtype, void* value);
int PKCS7_add_signing_cert(PKCS7_SIGNER_INFO* si, X509* x);
::BIO* PKCS7_dataInit(PKCS7* p7, ::BIO* bio);
int PKCS7_dataFinal(PKCS7* p7, ::BIO* bio);

}  // namespace vorna
