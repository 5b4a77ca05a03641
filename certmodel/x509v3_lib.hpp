// Extension lists: the generic operations on a stack of extensions and the
// accessors of certificates over them (CRLs, revoked entries, requests and
// CRMF templates have theirs beside their encoders).
#pragma once

#include "certmodel/x509.hpp"
#include "certmodel/x509v3_ext.hpp"

namespace vorna {

inline constexpr int X509_F_X509V3_ADD_EXT = 104;

// 0 for a NULL list.
int X509v3_get_ext_count(const X509_EXTENSIONS* x);
X509_EXTENSION* X509v3_get_ext(const X509_EXTENSIONS* x, int loc);
// Index of the next match after lastpos, or -1 (-2 for an unknown NID).
int X509v3_get_ext_by_NID(const X509_EXTENSIONS* x, int nid, int lastpos);
int X509v3_get_ext_by_OBJ(const X509_EXTENSIONS* x, const ASN1_OBJECT* obj, int lastpos);
// The next extension whose critical flag is (crit != 0).
int X509v3_get_ext_by_critical(const X509_EXTENSIONS* x, int crit, int lastpos);
// Takes the extension at loc out of the list (the caller owns it); NULL when
// out of range.
X509_EXTENSION* X509v3_delete_ext(X509_EXTENSIONS* x, int loc);
// Inserts a copy of ex at loc (-1 or beyond the end: at the end), creating
// the list in *x. The list, or NULL with (11, 104, 33/35).
X509_EXTENSIONS* X509v3_add_ext(X509_EXTENSIONS** x, const X509_EXTENSION* ex, int loc);

int X509_get_ext_count(const X509* x);
X509_EXTENSION* X509_get_ext(const X509* x, int loc);
int X509_get_ext_by_NID(const X509* x, int nid, int lastpos);
int X509_get_ext_by_OBJ(const X509* x, const ASN1_OBJECT* obj, int lastpos);
int X509_get_ext_by_critical(const X509* x, int crit, int lastpos);
X509_EXTENSION* X509_delete_ext(X509* x, int loc);
// 1 when the copy was inserted, else 0.
int X509_add_ext(X509* x, const X509_EXTENSION* ex, int loc);

}  // namespace vorna
