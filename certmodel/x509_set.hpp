// Setters of certificates and requests, the conversions between the two, and
// UTCTime set from the system clock. libcrypto has functions of several of
// these names: call them as vorna::X509_gmtime_adj etc.
#pragma once

#include <ctime>

#include "certmodel/x509.hpp"
#include "certmodel/x509_req.hpp"

namespace vorna {

inline constexpr int X509_F_X509_REQ_TO_X509 = 123;
inline constexpr int X509_F_X509_TO_X509_REQ = 126;

// Sets t (a new UTCTime when t is NULL) to the current time plus seconds;
// t, or NULL when the time cannot be set (a time outside UTCTime's years).
::ASN1_TIME* X509_gmtime_adj(::ASN1_TIME* t, long seconds);

// Each gives 1 or 0; a NULL object or a missing body gives 0. Values are
// copied; a field's own object is kept as it is.
int X509_set_version(X509* x, long version);
int X509_set_serialNumber(X509* x, ::ASN1_INTEGER* serial);
int X509_set_notBefore(X509* x, ::ASN1_TIME* t);
int X509_set_notAfter(X509* x, ::ASN1_TIME* t);
int X509_set_issuer_name(X509* x, X509_NAME* name);
int X509_set_subject_name(X509* x, X509_NAME* name);
int X509_set_pubkey(X509* x, EVP_PKEY* pkey);
int X509_REQ_set_version(X509_REQ* req, long version);
int X509_REQ_set_subject_name(X509_REQ* req, X509_NAME* name);
int X509_REQ_set_pubkey(X509_REQ* req, EVP_PKEY* pkey);

// The digest record that signs with the key's type: GOST R 34.10-2012 256 and
// 512, CryptoPro 2001 and 94, the toolkit's EC GOST and GOST R 34.10-94 keys
// their GOST records, RSA SHA-256, DSA DSS1; NULL for another type.
const EVP_MD* X509_sign_md_for_key(const EVP_PKEY* pkey);

// A certificate from the request: version 3 only when the request has
// attributes, subject and issuer the request's subject, valid from now for
// days days, the request's key, signed with pkey and the digest record
// paired with pkey's type. NULL on failure; (11, 123, 33) when memory is short.
X509* X509_REQ_to_X509(X509_REQ* req, int days, EVP_PKEY* pkey);
// A request with version 0, x's subject and key, signed with pkey and md when
// pkey is given. NULL on failure; (11, 126, 33) when memory is short.
X509_REQ* X509_to_X509_REQ(X509* x, EVP_PKEY* pkey, const EVP_MD* md);

}  // namespace vorna
