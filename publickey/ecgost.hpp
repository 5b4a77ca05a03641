// The elliptic-curve GOST key (GOST R 34.10-2001 and -2012), its signatures
// in the raw, CryptoPro and DER forms, the Diffie-Hellman object and the VKO
// point, and the validation of public points and domain parameters.
//
// The private number rests masked, or wrapped under a key store's
// key-encryption key (the opaque form: L wrapped bytes in d, 4 check bytes in
// check). Secret scalars go through the constant-time point engines.
#pragma once

#include "core/bn.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/gosts_pse.hpp"

namespace vorna {

// Function codes of library 75 used here (texts in ecurve.cpp).
enum : int {
  ECGOST_F_ECGOST_SIG_NEW = 101,
  ECGOST_F_D2I_ECGOST_SIG = 102,
  ECGOST_F_ECDH_GENERATE_KEY = 105,
  ECGOST_F_ECDH_COMPUTE_KEY = 106,
  ECGOST_F_ECDH_NEW = 107,
  ECGOST_F_ECGOST_KEY_PAIR_GENERATION = 108,
  ECGOST_F_ECGOST_SIGN_SETUP = 125,
  ECGOST_F_ECGOST_DO_SIGN = 126,
  ECGOST_F_ECGOST_IS_PUBKEY_VALID = 128,
  ECGOST_F_ECURVE_GOST_IS_VALID = 130,
  ECGOST_F_ECGOST_DO_VERIFY = 131,
  ECGOST_F_I2D_ECGOST_SIG = 149,
  ECGOST_F_ECGOST_GENERATE_PUBKEY = 150,
  ECGOST_F_ECGOST_ENCRYPT_OPAQUE = 151,
  ECGOST_F_ECGOST_DECRYPT_OPAQUE = 152,
  ECGOST_F_GOST_IS_VALID_DETAIL = 158,
};
// Reason codes of library 75.
enum : int {
  ECGOST_R_ZERO_R = 101,
  ECGOST_R_R_TOO_BIG = 102,
  ECGOST_R_ZERO_S = 103,
  ECGOST_R_S_TOO_BIG = 104,
  ECGOST_R_SIGNATURE_FAILURE = 105,
  ECGOST_R_INVALID_NONCE = 107,
  ECGOST_R_PSE_LIB = 74,
  ECGOST_R_NESTED_ASN1 = 4,
};
// Big-number function of BN_rand_bytes; its reason "RAND lib".
inline constexpr int ECGOST_BN_F_RAND_BYTES = 141;
inline constexpr int ECGOST_BN_R_RAND_LIB = 69;
// The PKCS7 library (full VKO).
inline constexpr int ECGOST_ERR_LIB_PKCS7 = 33;

// Parameter-set NIDs of new keys.
inline constexpr int ECGOST_DEFAULT_SIGN_NID = 283;
inline constexpr int ECGOST_DEFAULT_HASH_NID = 275;

struct ECGOST {
  int version;
  int param_form;  // 0 named curve, 1 explicit, 2 NULL
  int compressed;
  ECURVE* curve;   // counted reference
  BIGNUM* d;       // masked; for an opaque key the wrapped value
  BIGNUM* check;   // opaque key only: the 4-byte check value
  ECPOINT* Q;
  unsigned char* pub_octets;  // from CRYPTO_malloc
  BIGNUM* k;       // precomputed nonce and its r, used once
  BIGNUM* r;
  PSE* pse;        // counted reference
  int references;  // lock 27
  int sign_nid;
  int hash_nid;
  int cipher_nid;
};

struct ECGOST_SIG {
  BIGNUM* r;
  BIGNUM* s;
};

struct R3410_SIG {
  BIGNUM* r;
  BIGNUM* s;
};

struct ECDH {
  ECURVE* curve;   // counted reference
  BIGNUM* d;       // masked
  ECPOINT* Q;
  BIGNUM* secret;
  int mode;        // 0 plain, 1 cofactor, 2 compatible cofactor
  int references;  // lock 27
  int test_tag;    // set on the self-tests' own objects: no nested check
};

// ---- Keys ----
ECGOST* ECGOST_new(ECURVE* curve);
ECGOST* ECGOST_new_null();
void ECGOST_free(ECGOST* key);
void ECGOST_clean(ECGOST* key);
int ECGOST_assign_parameters(ECGOST* key);
PSE* ECGOST_get_pse(const ECGOST* key);
int ECGOST_set_pse(ECGOST* key, PSE* pse);
int ECGOST_key_pair_generation(ECGOST* key);
int ECGOST_generate_pubkey(ECGOST* key);
int ECGOST_encrypt_opaque(ECGOST* key, PSE* pse);
int ECGOST_decrypt_opaque(ECGOST* key, PSE* pse);
// L = bytes of q.
int ecgost_order_len(const ECURVE* curve);
// A clear copy of the key's private number (unwrapped when opaque), to be
// released with BN_clear_free; NULL on failure.
BIGNUM* ecgost_clear_d(ECGOST* key);
// A uniform number in [1, q - 1] from the installed random generator.
int ecgost_rand_range(BIGNUM* out, const BIGNUM* q);

// ---- Signatures ----
ECGOST_SIG* ECGOST_SIG_new();
void ECGOST_SIG_free(ECGOST_SIG* sig);
int i2d_ECGOST_SIG(const ECGOST_SIG* sig, unsigned char** out);
int i2d_ECGOST_SIG_TLS(const ECGOST_SIG* sig, unsigned char** out, int len);
ECGOST_SIG* d2i_ECGOST_SIG(ECGOST_SIG** sig, const unsigned char** in, long len);
ECGOST_SIG* d2i_ECGOST_SIG_TLS(ECGOST_SIG** sig, const unsigned char** in, long len);
int ECGOST_size(const ECGOST* key);
int CP_ECGOST_size(const ECGOST* key);
int BN_rand_bytes(BIGNUM* out, int n);
int ECGOST_sign_setup(ECGOST* key, const unsigned char* nonce, int len, ::BN_CTX* ctx);
ECGOST_SIG* ECGOST_do_sign(const unsigned char* dgst, int dlen, ECGOST* key);
int ECGOST_sign(int type, ECGOST* key, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen);
int ECGOST_do_verify(const unsigned char* dgst, int dlen, const ECGOST_SIG* sig, ECGOST* key);
int ECGOST_verify(int type, ECGOST* key, const unsigned char* dgst, int dlen, const unsigned char* sig, int siglen);
int ECGOST_test();
// The form of a signature type: 0 raw, 1 CryptoPro, 2 DER.
int ecgost_sig_form(int type);

// The CryptoPro form s then r shared with GOST R 34.10-94.
R3410_SIG* R3410_SIG_new();
void R3410_SIG_free(R3410_SIG* sig);
int i2d_CP_R3410_SIG(const R3410_SIG* sig, unsigned char** out, int n);
R3410_SIG* d2i_CP_R3410_SIG(R3410_SIG** sig, const unsigned char** in, long len);

// ---- Key agreement ----
ECDH* ECDH_new(ECURVE* curve, int mode);
void ECDH_free(ECDH* ecdh);
ECDH* ECDH_dup(const ECDH* ecdh);
ECDH* ECGOST_dup_ECDH(const ECGOST* key);
int ECDH_size(const ECDH* ecdh);
int CP_ECDH_size(const ECDH* ecdh);
int ECDH_generate_key(ECDH* ecdh);
int ECDH_compute_key(ECPOINT* peer, ECDH* ecdh);
ECPOINT* CP_ECDH_compute_key(ECPOINT* peer, const BIGNUM* ukm, ECDH* ecdh);

// ---- Validation ----
int ECURVE_is_pubkey_valid(const ECPOINT* point, int full);
int ECDH_is_pubkey_valid(const ECPOINT* point, int mode);
int ECURVE_gost_is_valid(ECURVE* curve);

// ---- Known-answer gates ----
// The self-tests of publickey/selftest_ec.cpp; each returns 1 when passed or
// skipped.
int ECGOST_check(void* any);
int ECGOST_check_verify(void* any);
int ECGOST_DH_check(ECDH* ecdh);

}  // namespace vorna
