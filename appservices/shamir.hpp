// Shamir's threshold scheme: a secret of 8 to 32 bytes is the constant term
// of a random polynomial of degree k - 1 modulo a fresh prime p, and each
// share is one point (x, f(x)) of it. Any k shares give the secret back by
// Lagrange interpolation at 0; a holder of k shares can also solve for the
// coefficients and issue further shares of the same polynomial.
//
// The public parameters and each share travel as small DER records:
//   SHAMIR_SHARED_SECRET_PARAMS ::= SEQUENCE { version INTEGER (0), prime
//     INTEGER, threshold INTEGER, secretBits INTEGER, checkAlgorithm
//     AlgorithmIdentifier, checkValue OCTET STRING }
//   SHAMIR_SHARED_SECRET_POINT ::= SEQUENCE { version INTEGER (0), x INTEGER,
//     y INTEGER }
// The check value is HMAC(key = secret bytes, data = secret bytes) with
// SHA-1 (hmacWithSHA1) or GOST R 34.11-94 (hmacWithR3411). Whoever holds the
// parameters can confirm a guessed secret with it, so only secrets that were
// drawn at random (SHARED_SECRET_init with NULL) are safe to share: a secret
// chosen by a person can be found by trying candidates against the check
// value without a single share.
//
// The byte interface (SHARED_SECRET_*) reports under library 66 with codes
// 224-229; the number interface (SHAMIR_SHARED_SECRET_*), the number helpers
// and the codecs under library 76 "SHAMIR routines". A threshold is at most
// SHAMIR_MAX_THRESHOLD. Every random value comes from the toolkit's random
// service (RAND_bytes); with no generator running nothing can be issued.
#pragma once

#include "core/bn.hpp"
#include "core/buffer.hpp"
#include "core/openssl.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"

namespace vorna {

inline constexpr int ERR_LIB_SHAMIR = 76;
enum : int {
  SHAMIR_F_BN_ARRAY_NEW = 100,
  SHAMIR_F_BN_SQUARE_MATRIX_NEW = 101,
  SHAMIR_F_BN_GAUSSIAN_ELIMINATION = 102,
  SHAMIR_F_SHAMIR_SOLVE = 103,
  SHAMIR_F_SHAMIR_SHARE = 104,
  SHAMIR_F_BN_LAGRANGE = 105,
  SHAMIR_F_SHAMIR_SHARED_SECRET_NEW = 106,
  SHAMIR_F_SHAMIR_SHARED_SECRET_ADD_POINT = 107,
  SHAMIR_F_SHAMIR_SHARED_SECRET_GET_POINT = 108,
  SHAMIR_F_SHAMIR_SHARED_SECRET_GET_SECRET = 109,
  SHAMIR_F_SHAMIR_SHARED_SECRET_INIT = 110,
  SHAMIR_F_D2I_SHAMIR_SHARED_SECRET_PARAMS = 111,
  SHAMIR_F_SHAMIR_SHARED_SECRET_PARAMS_NEW = 112,
  SHAMIR_F_D2I_SHAMIR_SHARED_SECRET_POINT = 113,
  SHAMIR_F_SHAMIR_SHARED_SECRET_POINT_NEW = 114,
  SHAMIR_F_SHAMIR_SHARED_SECRET_POINT_TO_ASN1 = 115,
  SHAMIR_F_SHAMIR_SHARED_SECRET_PARAMS_TO_ASN1 = 116,
};
// Function codes of the byte interface under library 66.
enum : int {
  CADB_F_SHARED_SECRET_GENERATE = 224,
  CADB_F_SHARED_SECRET_GET_PARAMS = 225,
  CADB_F_SHARED_SECRET_READ_PARAMS = 226,
  CADB_F_SHARED_SECRET_GET_POINT = 227,
  CADB_F_SHARED_SECRET_ADD_POINT = 228,
  CADB_F_SHARED_SECRET_GET_SECRET = 229,
};

// Limits on what a sharing or a parameters record may hold.
inline constexpr int SHAMIR_MAX_THRESHOLD = 255;
inline constexpr int SHAMIR_MIN_SECRET_BYTES = 8;
inline constexpr int SHAMIR_MAX_SECRET_BYTES = 32;
inline constexpr int SHAMIR_MAX_PRIME_BITS = 8 * SHAMIR_MAX_SECRET_BYTES + 1;

// Flag bit 0: the coefficients are known.
inline constexpr int SHAMIR_FLAG_COEFFICIENTS = 1;

struct SHAMIR_SHARED_SECRET {
  int threshold;          // k, at least 2
  int points;             // points held, 0 to k
  int secret_bits;        // length of the secret in bits
  int check_nid;          // NID_hmacWithSHA1, NID_hmacWithR3411 or 0
  ::ASN1_STRING* check_value;  // OCTET STRING; NULL until read from parameters
  BIGNUM** coefficients;  // a0 .. a(k-1), NULL-terminated
  BIGNUM** x;             // x of the points held, NULL-terminated (k slots)
  BIGNUM** y;             // y of the points held
  BIGNUM* prime;
  BIGNUM* secret;         // a0 while the coefficients are known
  int flags;
};

struct SHAMIR_SHARED_SECRET_PARAMS {
  ::ASN1_INTEGER* version;
  ::ASN1_INTEGER* prime;
  ::ASN1_INTEGER* threshold;
  ::ASN1_INTEGER* secret_bits;
  X509_ALGOR* check_algorithm;
  ::ASN1_STRING* check_value;  // OCTET STRING
};

struct SHAMIR_SHARED_SECRET_POINT {
  ::ASN1_INTEGER* version;
  ::ASN1_INTEGER* x;
  ::ASN1_INTEGER* y;
};

// ---- number helpers ----
// n fresh numbers in n + 1 slots, the last NULL; NULL with (76, 100, 33).
BIGNUM** BN_array_new(int n);
// Wipes and releases every number and the array; NULL accepted.
void BN_array_free(BIGNUM** a);
// n arrays of n numbers in a NULL-terminated array; NULL with (76, 101, 33).
BIGNUM*** BN_square_matrix_new(int n);
void BN_square_matrix_free(BIGNUM*** m);

// ---- number interface ----
// A sharing with threshold k (2 to SHAMIR_MAX_THRESHOLD) and k fresh numbers
// in each array; the prime is copied when given.
SHAMIR_SHARED_SECRET* SHAMIR_SHARED_SECRET_new(const BIGNUM* prime, int threshold);
// Sets a0 to the secret (below p) and a1 .. a(k-1) to random values in
// [1, p - 1]; points and flags are reset. 1 or 0.
int SHAMIR_SHARED_SECRET_init(SHAMIR_SHARED_SECRET* s, const BIGNUM* secret);
// Adds a point (x in [1, p - 1] and new, y in [0, p - 1]); with k points
// already held the point is ignored and the result is 1. 1 or 0.
int SHAMIR_SHARED_SECRET_add_point(SHAMIR_SHARED_SECRET* s, const BIGNUM* x, const BIGNUM* y);
// A new share: a random new x in [1, p - 1] and y = f(x). Without known
// coefficients they are first solved from k points held. 1 or 0.
int SHAMIR_SHARED_SECRET_get_point(SHAMIR_SHARED_SECRET* s, BIGNUM* x, BIGNUM* y);
// f(0) by Lagrange interpolation over the k points held. 1 or 0.
int SHAMIR_SHARED_SECRET_get_secret(SHAMIR_SHARED_SECRET* s, BIGNUM* secret);
// Wipes every number and the record; NULL accepted.
void SHAMIR_SHARED_SECRET_free(SHAMIR_SHARED_SECRET* s);

// ---- records ----
// The parameters of a sharing whose coefficients are known: SHA-1 selects
// hmacWithSHA1, any other digest hmacWithR3411 over GOST R 34.11-94.
SHAMIR_SHARED_SECRET_PARAMS* SHAMIR_SHARED_SECRET_PARAMS_to_asn1(const SHAMIR_SHARED_SECRET* s, const EVP_MD* md);
SHAMIR_SHARED_SECRET_POINT* SHAMIR_SHARED_SECRET_POINT_to_asn1(const BIGNUM* x, const BIGNUM* y);

SHAMIR_SHARED_SECRET_PARAMS* SHAMIR_SHARED_SECRET_PARAMS_new();
void SHAMIR_SHARED_SECRET_PARAMS_free(SHAMIR_SHARED_SECRET_PARAMS* p);
int i2d_SHAMIR_SHARED_SECRET_PARAMS(const SHAMIR_SHARED_SECRET_PARAMS* p, unsigned char** pp);
// Any version; AlgorithmIdentifier parameters are ignored. A threshold
// outside 0-255, secret bits outside 64-256 or not a multiple of 8, a
// prime that is not positive, longer than 257 bits or not above
// 2^secretBits fail like a malformed field: (76, 111, 4) with the field's
// position.
SHAMIR_SHARED_SECRET_PARAMS* d2i_SHAMIR_SHARED_SECRET_PARAMS(SHAMIR_SHARED_SECRET_PARAMS** a,
                                                             const unsigned char** pp, long length);

SHAMIR_SHARED_SECRET_POINT* SHAMIR_SHARED_SECRET_POINT_new();
void SHAMIR_SHARED_SECRET_POINT_free(SHAMIR_SHARED_SECRET_POINT* p);
int i2d_SHAMIR_SHARED_SECRET_POINT(const SHAMIR_SHARED_SECRET_POINT* p, unsigned char** pp);
SHAMIR_SHARED_SECRET_POINT* d2i_SHAMIR_SHARED_SECRET_POINT(SHAMIR_SHARED_SECRET_POINT** a,
                                                           const unsigned char** pp, long length);

// ---- byte interface ----
// A new sharing of the first length (8 to 32) bytes of secret, or of a
// random nonzero secret when secret is NULL, over a fresh prime of
// 8 * length + 1 bits; a threshold below 2 is raised to 2.
SHAMIR_SHARED_SECRET* SHARED_SECRET_init(const unsigned char* secret, int length, int threshold);
// DER parameters with the GOST R 34.11-94 check value.
BUFFER* SHARED_SECRET_get_params(SHAMIR_SHARED_SECRET* s);
// DER of a new share.
BUFFER* SHARED_SECRET_get_point(SHAMIR_SHARED_SECRET* s);
// A sharing for recovery from DER parameters: no points, no coefficients.
SHAMIR_SHARED_SECRET* SHARED_SECRET_read_params(const unsigned char* der, int length);
// Decodes a share and adds its point; 1 or 0.
int SHARED_SECRET_read_point(SHAMIR_SHARED_SECRET* s, const unsigned char* der, int length);
// The secret's bytes once the check value matched.
BUFFER* SHARED_SECRET_get_secret(SHAMIR_SHARED_SECRET* s);
void SHARED_SECRET_free(SHAMIR_SHARED_SECRET* s);

// Loads the function texts of library 76 (no reasons of its own).
void ERR_load_SHAMIR_strings();

}  // namespace vorna
