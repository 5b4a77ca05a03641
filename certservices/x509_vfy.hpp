// Chain building, the chain walk with CRL checks, and the verification of a
// parsed certificate view that records every problem in the views of the
// chain.
#pragma once

#include <cstdint>
#include <ctime>

#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certservices/x509_lu.hpp"
#include "certservices/x509_vfy_err.hpp"

namespace vorna {

inline constexpr int X509_R_NO_CERT_SET_FOR_US_TO_VERIFY = 105;
inline constexpr int X509_F_X509_VERIFY_CERT = 127;
inline constexpr int X509_F_X509_GET_PUBKEY_PARAMETERS = 110;
inline constexpr int X509_R_UNABLE_TO_FIND_PARAMETERS_IN_CHAIN = 107;
inline constexpr int X509_R_UNABLE_TO_GET_CERTS_PUBLIC_KEY = 108;
inline constexpr int PKCS7_R_MISSING_ARGUMENT = 12;
inline constexpr int PKCS7_R_CALLBACK_FAILED = 66;
// Chains stop growing at this many certificates.
inline constexpr int X509_VERIFY_MAX_CHAIN = 32;

// Application data 0 of the context during a view verification.
struct X509_VERIFY_RECORD {
  Stack<CERT>* views;
  X509_STORE* crl_store;    // extra CRLs, or NULL
  const struct tm* time;    // NULL: now
  uint64_t mask;
  X509_CRL* current_crl;
  const CERT* target;       // the caller's view of the target, or NULL
};

// Gives the domain parameters of the first key of the chain that has them
// (counting from the target) to every key before it, and to key when given.
// 1 when key (or, without key, the target's key) ends with parameters; 0
// with (11, 110, 108) for a certificate whose key does not decode, or (11,
// 110, 107) when no key of the chain has parameters.
int X509_get_pubkey_parameters(EVP_PKEY* key, Stack<X509>* chain);

// -1 with (11, 127, 105) without a target; else the walk's result.
int X509_verify_cert(X509_STORE_CTX* ctx);
// The chain walk with CRLs, by the record's time and extra CRL store.
int CADB_verify(X509_STORE_CTX* ctx);
// The same walk now, without extra CRLs or record.
int SSL_verify(X509_STORE_CTX* ctx);
// Records every result in the record's views; 1, or 0 without record.
int CERT_verify_callback(int ok, X509_STORE_CTX* ctx);

// Verifies the view against the store (extra untrusted views and CRL views
// may be NULL); the view's resulting valid value. 0 with (33, 12) for a NULL
// certificate or store.
int _CERT_verify(CERT* cert, X509_STORE* store, Stack<CERT>* certs, Stack<CRL>* crls, uint64_t mask,
                 const struct tm* time);
int CERT_verify(CERT* cert, X509_STORE* store, uint64_t mask, const struct tm* time);
// Passes an invalid issuer's 0 down the chain; the view's resulting value.
int CERT_set_valid(CERT* cert);

}  // namespace vorna
