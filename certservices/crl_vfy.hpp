// CRL verification against a store, and the certification paths of
// certificate and CRL views (linked, not judged).
#pragma once

#include <cstdint>
#include <ctime>

#include "certservices/x509_vfy.hpp"

namespace vorna {

struct CMS;

// The store of a message's certificates and CRLs (one local lookup "cms" at
// level 0); installed by the message layer at start-up, until then messages
// add nothing.
using CMS_CREATE_STORE_HOOK = X509_STORE* (*)(CMS* msg);
void CRL_set_cms_store_hook(CMS_CREATE_STORE_HOOK hook);

// Application data 0 of the context during a CRL verification.
struct CRL_VERIFY_RECORD {
  CRL* crl;
  uint64_t mask;
};

// The view's resulting valid value; 0 with (33, 12) for a NULL view or store
// and when the issuer is not found.
int CRL_verify(CRL* crl, X509_STORE* store, uint64_t mask, const struct tm* time);
int CRL_verify_callback(int ok, X509_STORE_CTX* ctx);
// 1 when the path reached a self-issued certificate (at most 32 levels).
int CERT_get_cert_path(CERT* cert, X509_STORE* store, CMS* msg);
int CRL_get_cert_path(CRL* crl, X509_STORE* store, CMS* msg);

}  // namespace vorna
