// SubjectPublicKeyInfo to and from a key: X509_PUBKEY_get decodes the
// record's key once and caches it under lock 10 "evp_pkey"; X509_PUBKEY_set
// builds a record from a key with its type's parameter form. And the built-in
// curves by parameter-set NID or OID.
//
// Errors go under library 11 (X509): function 119 for X509_PUBKEY_get and the
// curve look-ups, 120 for X509_PUBKEY_set.
#pragma once

#include "core/obj.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/x509_pubkey.hpp"

namespace vorna {

inline constexpr int X509_PUBKEY_ERR_LIB = 11;
inline constexpr int X509_F_X509_PUBKEY_GET = 119;
inline constexpr int X509_F_X509_PUBKEY_SET = 120;
inline constexpr int X509_R_ERR_ASN1_LIB = 102;
inline constexpr int X509_R_UNSUPPORTED_ALGORITHM = 111;

// A new reference to the record's key, decoded on first use; NULL on failure.
EVP_PKEY* X509_PUBKEY_get(X509_PUBKEY* key);
// A new record from pkey replaces *x on success only; 1 or 0.
int X509_PUBKEY_set(X509_PUBKEY** x, EVP_PKEY* pkey);

// A new curve from the built-in record of the NID: 191 secp256r1, 283-287
// CryptoPro A, B, C, XchA, XchB, 407 and 408 TC 26 512 A and B, 419 TC 26 256
// A, 420 TC 26 512 C. Another NID: (11, 119, 12), NULL.
ECURVE* ECURVE_find_params_by_nid(int nid);
ECURVE* ECURVE_find_params_by_oid(const ASN1_OBJECT* oid);

}  // namespace vorna
