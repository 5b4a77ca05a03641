// Requests made and signed from key records, and the checks that match key
// records with certificates, requests and SPKACs.
#pragma once

#include "certmodel/pkcs10.hpp"
#include "certmodel/x509_name.hpp"

namespace vorna {

struct PKEY;

// Option bit of PKCS10_make: hand the request body to the signing key's
// token digest operation before signing.
inline constexpr int PKCS10_MAKE_TOKEN_DIGEST = 1;

// A new view (kind 2) of a request for key's public key, signed with sign_key
// (key when NULL) and the digest the key type gives for md_nid. The
// attributes are added in order (strict string types), then, for a
// non-empty extension list, one extensionRequest attribute. DSA keys always
// carry their parameters; others as save_params says. NULL with
// (66, 142, 12 / 109), (66, 141, 66) when the extensionRequest attribute
// cannot be built, and (66, 142, 66).
PKCS10* PKCS10_make(X509_NAME* subject, const PKEY* key, const PKEY* sign_key, int md_nid, const ATTRIBUTE* attrs,
                    V3EXTS* exts, int save_params, int options);

// X509_REQ_verify / NETSCAPE_SPKI_verify with the record's key: 1, 0, -1; 0
// when something is missing (or the request's kind is neither 2 nor 3).
int PKCS10_verify_by_PKEY(const PKCS10* p, const PKEY* key);
int SPKAC_verify_by_PKEY(const SPKAC* s, const PKEY* key);

// 1 when the two records hold equal keys; the certificate's key belongs to
// the record's; the record's key equals the request's public key. 0
// otherwise or for a missing argument.
int PKEY_cmp(const PKEY* a, const PKEY* b);
int CERT_PKEY_is_pair(const CERT* cert, const PKEY* key);
int PKEY_PKCS10_is_pair(const PKEY* key, const PKCS10* p);

}  // namespace vorna
