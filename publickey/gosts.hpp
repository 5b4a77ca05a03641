// The GOST R 34.10-94 key (GOSTS): domain parameters p, q, a, the public
// value y and the private value x, held masked or, bound to a PSE, in its
// wrapped (opaque) form; the built-in parameter sets, the CryptoPro set
// mapping, the public value, the conversion into a DH object, and domain
// parameter generation by procedures A and B of GOST R 34.10-94.
#pragma once

#include <cstdint>

#include "core/bn.hpp"
#include "publickey/dh.hpp"
#include "publickey/gosts_pse.hpp"

namespace vorna {

inline constexpr int ERR_LIB_R3410 = 65;
inline constexpr int ERR_LIB_GOSTS = 78;

// Function codes of library 78 (GOSTS).
enum : int {
  GOSTS_F_DH_NEW = 105,
  GOSTS_F_GOSTS_NEW = 108,
  GOSTS_F_GOSTS_SIGN = 111,
  GOSTS_F_GOSTS_SIGN_SETUP = 112,
  GOSTS_F_GOSTS_VERIFY = 115,
  GOSTS_F_GOSTS_KEY_PAIR_GENERATION = 117,
  GOSTS_F_D2I_CP_R3410_SIG = 119,
};
// Reason codes of library 78.
enum : int {
  GOSTS_R_INVALID_P_Q_LENGTH = 100,
  GOSTS_R_S_IS_ZERO = 101,
  GOSTS_R_R_IS_ZERO = 102,
  GOSTS_R_S_TOO_LARGE = 103,
  GOSTS_R_R_TOO_LARGE = 104,
  GOSTS_R_INVALID_PRIVATE_KEY = 105,
  GOSTS_R_INVALID_K = 106,
  GOSTS_R_INVALID_P_LENGTH = 107,
  GOSTS_R_INVALID_DOMAIN_PARAMETERS = 108,
};

// Function codes of library 65 (R3410).
enum : int {
  R3410_F_GENERATE_PARAMETERS = 100,
  R3410_F_PROC_A = 101,
  R3410_F_PROC_B = 102,
  R3410_F_GENERATE_A = 103,
  R3410_F_PARAMS_PRINT = 104,
  R3410_F_PARAMS_PRINT_FP = 105,
  R3410_F_IS_PRIME = 106,
  R3410_F_POWER_TEST = 107,
  R3410_F_PRINT = 109,
  R3410_F_PRINT_FP = 110,
  R3410_F_SIG_NEW = 116,
  R3410_F_I2D_SIG = 117,
  R3410_F_D2I_SIG = 118,
  R3410_F_DECRYPT_OPAQUE = 119,
  R3410_F_ENCRYPT_OPAQUE = 120,
  R3410_F_GENERATE_PUBKEY = 121,
};
// Reason codes of library 65 (the first six texts of library 78); shared
// reasons used: 3 "BN lib", 12 "internal error", 74 "PSE lib".
enum : int {
  R3410_R_INVALID_P_Q_LENGTH = 100,
  R3410_R_INVALID_PRIVATE_KEY = 105,
  R3410_R_BN_LIB = 3,
  R3410_R_PSE_LIB = 74,
};

struct GOSTS {
  int version;           // version of the private-key encoding
  int write_params;      // 1: the public-key encoding carries p, q, a
  int write_validation;  // nonzero: parameters carry {x0, c} when both nonzero
  BIGNUM* p;
  BIGNUM* q;
  BIGNUM* a;
  BIGNUM* y;      // a^x mod p
  BIGNUM* x;      // masked; in the opaque form the 32 wrapped bytes
  BIGNUM* check;  // NULL, or in the opaque form the 4-byte check value
  BIGNUM* k;      // sign-setup values
  BIGNUM* r;
  BIGNUM* xr;
  BIGNUM* h;  // base from which generation derived a
  int bits_p;
  int bits_q;
  uint16_t x0;     // seed of the procedures' generator
  uint16_t c;      // odd constant of that generator
  uint16_t state;  // generator state during generation
  PSE* pse;        // bound PSE, one reference held
  int references;  // under lock 24 "r3410"
  int sign_paramset;
  int hash_paramset;
  int cipher_paramset;
};

// Progress callback of parameter generation: (stage 0..3, 0, argument).
using R3410_CB = void (*)(int stage, int n, void* arg);

// ---- Lifecycle ----
GOSTS* GOSTS_new();
void GOSTS_clean(GOSTS* key);
void GOSTS_free(GOSTS* key);

// ---- Built-in sets (static big-endian bytes: p and a 128, q 32) ----
const unsigned char* GOSTS_get_p_parameter();
const unsigned char* GOSTS_get_q_parameter();
const unsigned char* GOSTS_get_a_parameter();
const unsigned char* GOSTS_get_dh_p_parameter();
const unsigned char* GOSTS_get_dh_a_parameter();
const unsigned char* GOSTS_get_test_p_parameter();
const unsigned char* GOSTS_get_test_q_parameter();
const unsigned char* GOSTS_get_test_a_parameter();
// CryptoPro A, B, C, D, XchA, XchB, XchC by index 0..6; above 6 gives A.
const unsigned char* CP_R3410_get_p_parameter(int index);
const unsigned char* CP_R3410_get_q_parameter(int index);
const unsigned char* CP_R3410_get_a_parameter(int index);

int R3410_assign_parameters(GOSTS* key);
int CP_R3410_assign_parameters(GOSTS* key);
int CP_R3410_nid2params(GOSTS* key, int nid);
int CP_R3410_params2nid(const GOSTS* key);
int CP_R3410_nid2ndx(int nid);

// ---- Sizes ----
int GOSTS_size(const GOSTS* key);
int CP_R3410_size(const GOSTS* key);

// ---- Public value, PSE and conversion ----
int R3410_generate_pubkey(GOSTS* key);
int R3410_set_pse(GOSTS* key, PSE* pse);
PSE* R3410_get_pse(const GOSTS* key);
int R3410_encrypt_opaque(GOSTS* key, PSE* pse);
int R3410_decrypt_opaque(GOSTS* key, PSE* pse);
DH* R3410_dup_DH(const GOSTS* key);

// ---- Parameter generation ----
GOSTS* R3410_generate_parameters(int bits_p, int bits_q, unsigned int x0, unsigned int c, const char* h,
                                 R3410_CB cb, void* cb_arg);
int R3410_proc_A(GOSTS* key, int t, R3410_CB cb, void* cb_arg);
int R3410_is_prime(GOSTS* key, BIGNUM* p, const BIGNUM* q, int t, R3410_CB cb, void* cb_arg);
unsigned int R3410_pseudo_random16(GOSTS* key);

// The first 2048 primes, 2 .. 17863.
inline constexpr int R3410_NUM_PRIMES = 2048;
extern const uint16_t R3410_primes[R3410_NUM_PRIMES];

// Texts of libraries 78 and 65 (run by the start-up's error-text loading).
void ERR_load_GOSTS_strings();
void ERR_load_R3410_strings();

}  // namespace vorna
