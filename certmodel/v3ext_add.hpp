// Pending-extension lists encoded into certificates, requests, CRMF
// templates, CRLs and revoked entries, and the extension accessors of CRLs,
// revoked entries and requests.
#pragma once

#include "certmodel/crmf_template.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509v3_lib.hpp"

namespace vorna {

// Each entry in list order is encoded (V3EXT_i2d) and a copy appended to the
// target's extensions; the first failure pushes the function's entry with
// reason 11 and returns 0, keeping what was added. A NULL list gives 1; a
// NULL target encodes every entry and keeps nothing. The certificate,
// request and CRMF encoders set ctx's list.
int V3EXT_X509_add_exts(V3EXTS* list, X509V3_CTX* ctx, X509* x);
int V3EXT_X509_REQ_add_exts(V3EXTS* list, X509V3_CTX* ctx, X509_REQ* req);
int V3EXT_CRMF_add_exts(V3EXTS* list, X509V3_CTX* ctx, CRMF_CERT_TEMPLATE* tmpl);
int V3EXT_X509_CRL_add_exts(V3EXTS* list, X509V3_CTX* ctx, X509_CRL* crl);
int V3EXT_X509_REVOKED_add_exts(V3EXTS* list, X509V3_CTX* ctx, X509_REVOKED* rev);

V3EXTS* V3EXT_X509_CRL_EXTENSIONS_parse(const X509_CRL* crl);
V3EXTS* V3EXT_X509_REVOKED_EXTENSIONS_parse(const X509_REVOKED* r);

int X509_CRL_get_ext_count(const X509_CRL* x);
X509_EXTENSION* X509_CRL_get_ext(const X509_CRL* x, int loc);
int X509_CRL_get_ext_by_NID(const X509_CRL* x, int nid, int lastpos);
int X509_CRL_get_ext_by_OBJ(const X509_CRL* x, const ASN1_OBJECT* obj, int lastpos);
int X509_CRL_get_ext_by_critical(const X509_CRL* x, int crit, int lastpos);
X509_EXTENSION* X509_CRL_delete_ext(X509_CRL* x, int loc);
int X509_CRL_add_ext(X509_CRL* x, const X509_EXTENSION* ex, int loc);

int X509_REVOKED_get_ext_count(const X509_REVOKED* x);
X509_EXTENSION* X509_REVOKED_get_ext(const X509_REVOKED* x, int loc);
int X509_REVOKED_get_ext_by_NID(const X509_REVOKED* x, int nid, int lastpos);
int X509_REVOKED_get_ext_by_OBJ(const X509_REVOKED* x, const ASN1_OBJECT* obj, int lastpos);
int X509_REVOKED_get_ext_by_critical(const X509_REVOKED* x, int crit, int lastpos);
X509_EXTENSION* X509_REVOKED_delete_ext(X509_REVOKED* x, int loc);
int X509_REVOKED_add_ext(X509_REVOKED* x, const X509_EXTENSION* ex, int loc);

// Appends a copy to the request's staged extensions; 1 or 0.
int X509_REQ_add_ext(X509_REQ* req, const X509_EXTENSION* ex);

}  // namespace vorna
