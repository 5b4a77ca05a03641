// Elliptic curves y^2 = x^3 + a*x + b over GF(p) with a base point G of prime
// order q, their built-in parameter records, points in Jacobian coordinates,
// the fixed-base tables and the point encodings. All errors go under the
// ECGOST library (75).
#pragma once

#include <cstdint>

#include "core/bn.hpp"
#include "core/openssl.hpp"
#include "publickey/ec_field.hpp"

namespace vorna {

inline constexpr int ERR_LIB_ECGOST = 75;
inline constexpr int ECGOST_LIB_BN = 3;  // the big-number library

// Function codes of library 75.
enum : int {
  ECGOST_F_ECGOST_NEW = 100,
  ECGOST_F_ECURVE_SET = 103,
  ECGOST_F_ECURVE_NEW = 104,
  ECGOST_F_ECPOINT_NEW = 109,
  ECGOST_F_ECPOINT_DUP = 110,
  ECGOST_F_ECPOINT_COPY = 111,
  ECGOST_F_ECPOINT_TO_AFFINE = 112,
  ECGOST_F_ECPOINT_GET_X = 113,
  ECGOST_F_ECPOINT_NORMALIZE = 114,
  ECGOST_F_ECPOINT_DERIVE = 115,
  ECGOST_F_ECPOINT_HEX2POINT = 116,
  ECGOST_F_ECPOINT_BI2POINT = 117,
  ECGOST_F_ECPOINT_POINT2BIN = 118,
  ECGOST_F_ECPOINT_SET_INFINITY = 119,
  ECGOST_F_ECPOINT_ADD_PROJECTIVE = 123,
  ECGOST_F_ECPOINT_MUL = 124,
  ECGOST_F_ECPOINT_LIES = 127,
  ECGOST_F_ECURVE_GET_COEFFICIENTS = 129,
  ECGOST_F_ECURVE_INIT = 142,
  ECGOST_F_COMPUTE_WNAF = 143,
  ECGOST_F_ECPOINT_FBW_NEW = 153,
  ECGOST_F_CHECK_DATA_INTEGRITY = 156,
};
inline constexpr int ECGOST_R_ECGOST_LIB = 75;
// Big-number functions reported by this module.
inline constexpr int ECGOST_BN_F_MOD_SQRT_ODD = 121;
inline constexpr int ECGOST_BN_F_MOD_BINARY_INVERSE = 140;
inline constexpr int ECGOST_BN_R_BN_LIB = 3;
inline constexpr int ECGOST_BN_R_NO_INVERSE = 108;

struct ECURVE;
struct ECPOINT_FBW;

struct ECPOINT {
  int type;  // 1 projective, 0 affine
  BIGNUM* X;
  BIGNUM* Y;
  BIGNUM* Z;
  ECURVE* curve;  // not a counted reference
  ECPOINT_FBW* fbw;
  int z_is_one;
};

struct ECURVE_METHOD {
  const char* name;
  int (*add)(ECPOINT* p, const ECPOINT* q);
  int (*mul)(ECPOINT* p, const BIGNUM* k);
  int (*mul_base)(ECPOINT* p, const BIGNUM* k);
  void (*free_ex_data)(void* data);
};

struct ECURVE {
  int type;
  BIGNUM* p;
  BIGNUM* a;
  BIGNUM* b;
  ECPOINT* G;
  BIGNUM* q;
  BIGNUM* h;
  BIGNUM* m;
  BIGNUM* J;
  int references;
  int flags;  // bit 0: a = p - 3
  const ECURVE_METHOD* method;
  void* ex_data;
  int nid;
  // Montgomery constants of p and q, computed once when the curve is filled.
  EC_FIELD* fp;
  EC_FIELD* fq;
  uint64_t a_mont[8];  // a in Montgomery form modulo p
};

inline constexpr int ECURVE_FLAG_A_IS_MINUS_3 = 1;

// Static table record: count uncompressed point texts 2^(window*i)*G.
struct ECPOINT_FBW_PARAMS {
  int bits;
  int window;
  int count;
  const char* const* points;  // count texts, then a null pointer
};

struct ECURVE_PARAMS {
  int nid;
  const char* p;
  const char* a;
  const char* b;
  const char* G;
  const char* q;
  const char* h;
  const char* m;
  const char* J;
  const ECPOINT_FBW_PARAMS* fbw;
};

struct ECPOINT_FBW {
  int nid;
  ECPOINT** points;  // count points, projective Montgomery form, Z = 1
  int bits;
  int window;
  int count;
  int references;  // atomic operations only once shared (ecpoint_fbw_ref)
  // Private: the entries as affine Montgomery words (x then y, 8 words each),
  // and once per table the signed multiples j*T_i (j = 1 .. 2^(w-1)) for
  // i = 0 .. count, used by the constant-time comb.
  uint64_t* aff;
  uint64_t* comb;  // set once under lock 27 with release, read with acquire
  // Private: the curve a cached table's points live on, owned by the table so
  // that the points stay valid after the curve that built them is released.
  ECURVE* own_curve;
  // Private: set (under lock 27) once q times entry 0 was found to be the
  // point at infinity; the multiplications read entry 0, not the point.
  int order_checked;
  // Private: verifications through this table so far (lock 27); the second
  // one builds the comb, which later verifications read directly.
  int public_uses;
  // Private: the comb entries on the curve's twisted Edwards form where it
  // has a known one (NULL otherwise), built with the comb.
  uint64_t* edw;
  // Private: a verification attaches a public key's table before its entries
  // exist, holding the point's working-form Jacobian words here (X, Y, Z, 8
  // words each, never changed); the table's next use builds the entries
  // from them and publishes aff (release, under lock 27). NULL for a table
  // built at once.
  uint64_t* pending;
};

extern const ECURVE_METHOD fbw_method;
extern const ECURVE_PARAMS* ecurve_default;

// The sixteen records.
const ECURVE_PARAMS* ECGOST_get_secp112r2();
const ECURVE_PARAMS* ECGOST_get_secp128r1();
const ECURVE_PARAMS* ECGOST_get_secp256r1();
const ECURVE_PARAMS* ECGOST_get_gost256test();
const ECURVE_PARAMS* ECGOST_get_cp256a();
const ECURVE_PARAMS* ECGOST_get_cp256b();
const ECURVE_PARAMS* ECGOST_get_cp256c();
const ECURVE_PARAMS* ECGOST_get_cp256xa();
const ECURVE_PARAMS* ECGOST_get_cp256xb();
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_256_paramSetA();
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_512_paramSetTest();
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_512_paramSetA();
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_512_paramSetB();
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_512_paramSetC();
const ECURVE_PARAMS* ECGOST_get_brainpoolP512r1();
const ECURVE_PARAMS* ECGOST_get_brainpoolP512t1();

// ---- Curves ----
ECURVE* ECURVE_new(int type);
int ECURVE_set(ECURVE* curve, const ECURVE_PARAMS* params);
ECURVE* ECURVE_init(const ECURVE_PARAMS* params);
ECURVE* ECURVE_init_ex(const ECURVE_PARAMS* params, int type);
void ECURVE_free(ECURVE* curve);
void ECURVE_close(ECURVE* curve);
int ECURVE_cmp(const ECURVE* x, const ECURVE* y);
void ECURVE_set_method(ECURVE* curve, const ECURVE_METHOD* method);
void ECURVE_set_ex_data(ECURVE* curve, void* data);
int ECURVE_get_coefficients(const ECURVE* curve, BIGNUM* a, BIGNUM* b);
// Computes the Montgomery constants of p and q and the a = p - 3 flag of a
// curve whose numbers are filled (the record reader and the parameter
// decoders call it); 1 or 0.
int ecurve_prepare(ECURVE* curve);
int ECGOST_check_data_integrity();
void ERR_load_ECGOST_strings();

// ---- Points ----
ECPOINT* ECPOINT_new(ECURVE* curve);
void ECPOINT_free(ECPOINT* point);
ECPOINT* ECPOINT_dup(const ECPOINT* point);
int ECPOINT_copy(ECPOINT* dst, const ECPOINT* src);
int ECPOINT_is_infinity(const ECPOINT* point);
int ECPOINT_set_infinity(ECPOINT* point);
int ECPOINT_to_affine(ECPOINT* point);
int ECPOINT_to_projective(ECPOINT* point);
int ECPOINT_normalize(ECPOINT* point);
int ECPOINT_to_montgomery(ECPOINT* point, const EC_FIELD* ctx, ::BN_CTX* bnctx);
int ECPOINT_from_montgomery(ECPOINT* point, const EC_FIELD* ctx, ::BN_CTX* bnctx);
BIGNUM* ECPOINT_get_x(BIGNUM* out, const ECPOINT* point);
int ECPOINT_cmp(const ECPOINT* a, const ECPOINT* b);
int ECPOINT_double_projective_montgomery(ECPOINT* point, const EC_FIELD* ctx, ::BN_CTX* bnctx);
int ECPOINT_add_projective_montgomery(ECPOINT* p, const ECPOINT* q, const EC_FIELD* ctx, ::BN_CTX* bnctx);
int ECPOINT_add(ECPOINT* p, const ECPOINT* q);
int ECPOINT_lies_on_curve(const ECPOINT* point);

// Multiplication by a secret scalar: constant time (a comb over the table
// when the point has one, else a fixed window); the point drops its table.
int ECPOINT_mul(ECPOINT* point, const BIGNUM* k);
int ECPOINT_mul_fixed(ECPOINT* point, const BIGNUM* k);
// Multiplication by a public scalar: fixed-base windowing when the point has
// a table that covers the scalar, else the signed-digit engine.
int ECPOINT_mul_public(ECPOINT* point, const BIGNUM* k);
int ECPOINT_mul_FBW(ECPOINT* point, const BIGNUM* k);
int ECPOINT_mul_wNAF(ECPOINT* point, const BIGNUM* k);
int ECPOINT_mul_bNAF(ECPOINT* point, const BIGNUM* k);
// The two constant-time engines (the point keeps its table).
int ECPOINT_mul_comb_ct(ECPOINT* point, const BIGNUM* k);
int ECPOINT_mul_window_ct(ECPOINT* point, const BIGNUM* k);

// ---- Fixed-base tables ----
ECPOINT_FBW* ECPOINT_FBW_new();
void ECPOINT_FBW_free(ECPOINT_FBW* table);
// A new reference to the table. Its count is kept by atomic operations (no
// lock), as ECPOINT_FBW_free drops it.
void ecpoint_fbw_ref(ECPOINT_FBW* table);
int ECPOINT_FBW_init(ECPOINT* point);
ECPOINT_FBW* ECPOINT_get_fbw(ECPOINT* base);
void ECPOINT_FBW_cache_init();
void ECPOINT_FBW_cache_close();
// Under lock 27: whether the cache exists, the cached table of a NID (no new
// reference) or NULL, and the insertion of a new table (1 or 0).
bool ecpoint_fbw_cache_exists();
ECPOINT_FBW* ecpoint_fbw_cached(int nid);
int ecpoint_fbw_cache_insert(ECPOINT_FBW* t);
// Fills the table's affine word copy from its points (1 or 0).
int ecpoint_fbw_finish(ECPOINT_FBW* t, const ECURVE* curve);

// ---- Encodings ----
int ECGOST_bn2bin(const BIGNUM* a, unsigned char* buf, int n);
int ECPOINT_point2bin(ECPOINT* point, unsigned char** out, int compressed);
int CP_ECPOINT_point2bin(ECPOINT* point, unsigned char** out);
// Decoders take the available length and refuse any other than the form
// demands (1, 1 + L, 1 + 2L octets; exactly 2L for the CryptoPro form).
ECPOINT* ECPOINT_bin2point(ECPOINT** point, const unsigned char* in, long len, ECURVE* curve);
ECPOINT* CP_ECPOINT_bin2point(ECPOINT** point, const unsigned char* in, long len, ECURVE* curve);
ECPOINT* ECPOINT_hex2point(ECPOINT** point, const char* text, ECURVE* curve);
int ECPOINT_derive(ECPOINT* point, const ECURVE* curve, int odd);
int BN_mod_sqrt_odd(BIGNUM* r, const BIGNUM* a, const BIGNUM* p, int odd);
BIGNUM* BN_mod_binary_inverse(BIGNUM* r, const BIGNUM* a, const BIGNUM* n, ::BN_CTX* ctx);

// Field length L in bytes of a curve.
int ecurve_field_len(const ECURVE* curve);

}  // namespace vorna
