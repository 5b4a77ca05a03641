// Curves, the built-in parameter records, their integrity check and the
// error texts of the ECGOST library.
#include "publickey/ecurve.hpp"

#include <cstring>
#include <new>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "symmetric/gosth.hpp"

namespace vorna {
namespace {

#include "publickey/ecurve_records.inc"

// The records of the integrity check, in its order.
const ECURVE_PARAMS* const curves[] = {
    &secp256r1,
    &cp256a,
    &cp256b,
    &cp256c,
    &cp256xa,
    &cp256xb,
    &gost_3410_2012_256_paramSetA,
    &gost_3410_2012_512_paramSetA,
    &gost_3410_2012_512_paramSetB,
    &gost_3410_2012_512_paramSetC,
    &gost256test,
    &secp112r2,
    nullptr,
};

// Filled by the first successful ECGOST_check_data_integrity in the process and compared by later
// ones; CRYPTO_LOCK_CHECK guards it together with integrity_stored.
unsigned char integrity_reference[32];
bool integrity_stored = false;

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

int hex_to_bn(BIGNUM* r, const char* hex) {
  ::BIGNUM* t = nullptr;
  ::ERR_set_mark();
  int n = ::BN_hex2bn(&t, hex);
  ::ERR_pop_to_mark();
  // BN_hex2bn returns the number of characters it took and stops at the first that is no hex
  // digit. For "1FZ" n is 2 and hex[2] is 'Z', so the text is refused instead of read as 1F.
  if (n == 0 || t == nullptr || hex[n] != '\0') {
    ::BN_free(t);
    return 0;
  }
  int ok = bn_from_openssl(r, t);
  ::BN_free(t);
  return ok;
}

// An empty text counts as missing: ECURVE_set refuses it for a required number, and set_optional
// drops the field.
bool present(const char* s) { return s != nullptr && s[0] != '\0'; }

// Sets an optional number of the curve from a text, or drops it.
int set_optional(BIGNUM** field, const char* text) {
  if (!present(text)) {
    BN_clear_free(*field);
    *field = nullptr;
    return 1;
  }
  if (*field == nullptr && (*field = BN_new()) == nullptr) return 0;
  return hex_to_bn(*field, text);
}

int ecurve_add(ECPOINT* p, const ECPOINT* q) { return ECPOINT_add(p, q); }
int ecurve_mul(ECPOINT* p, const BIGNUM* k) { return ECPOINT_mul(p, k); }

// Builds the cached table of a record on the curve: the points parsed, in
// Montgomery form. NULL on failure (errors pushed).
ECPOINT_FBW* build_table(const ECURVE* from, const ECURVE_PARAMS* params) {
  const ECPOINT_FBW_PARAMS* rec = params->fbw;
  ECPOINT_FBW* t = ECPOINT_FBW_new();
  if (t == nullptr) return nullptr;
  // The table gets a curve of its own, so its points do not depend on the caller's curve, which
  // may be freed while the table stays in the cache.
  ECURVE* curve = ECURVE_new(1);
  t->own_curve = curve;
  // p, a, b and q are copied as words; ecurve_prepare then derives the field data that converting
  // the points below relies on.
  if (curve == nullptr || !ec_bn_set_words(curve->p, from->p->d, from->p->top) ||
      !ec_bn_set_words(curve->a, from->a->d, from->a->top) || !ec_bn_set_words(curve->b, from->b->d, from->b->top) ||
      !ec_bn_set_words(curve->q, from->q->d, from->q->top) || !ecurve_prepare(curve)) {
    err(ECGOST_F_ECURVE_SET, ERR_R_MALLOC_FAILURE);
    ECPOINT_FBW_free(t);
    return nullptr;
  }
  curve->nid = params->nid;
  t->nid = params->nid;
  t->bits = rec->bits;
  t->window = rec->window;
  t->count = rec->count;
  // The trailing () sets the pointers to null, so a table abandoned halfway has no undefined
  // entries.
  t->points = new (std::nothrow) ECPOINT*[static_cast<size_t>(rec->count)]();
  if (t->points == nullptr) {
    err(ECGOST_F_ECURVE_SET, ERR_R_MALLOC_FAILURE);
    ECPOINT_FBW_free(t);
    return nullptr;
  }
  for (int i = 0; i < rec->count; i++) {
    ECPOINT* pt = nullptr;
    // pt joins the table only after parsing and conversion both succeed; until then it is released
    // separately from the table.
    if (rec->points[i] == nullptr || ECPOINT_hex2point(&pt, rec->points[i], curve) == nullptr ||
        !ECPOINT_to_montgomery(pt, curve->fp, nullptr)) {
      ECPOINT_free(pt);
      err(ECGOST_F_ECURVE_SET, ERR_R_INTERNAL_ERROR);
      ECPOINT_FBW_free(t);
      return nullptr;
    }
    t->points[i] = pt;
  }
  if (!ecpoint_fbw_finish(t, curve)) {
    err(ECGOST_F_ECURVE_SET, ERR_R_MALLOC_FAILURE);
    ECPOINT_FBW_free(t);
    return nullptr;
  }
  return t;
}

}  // namespace

const ECURVE_METHOD fbw_method = {"fixed base windowing", ecurve_add, ecurve_mul, ecurve_mul, nullptr};
const ECURVE_PARAMS* ecurve_default = &secp256r1;

// These getters hand out pointers to static records, which the caller must not free. A record
// enters the digest of ECGOST_check_data_integrity by its place in curves, not by having a getter.
const ECURVE_PARAMS* ECGOST_get_secp112r2() { return &secp112r2; }
const ECURVE_PARAMS* ECGOST_get_secp128r1() { return &secp128r1; }
const ECURVE_PARAMS* ECGOST_get_secp256r1() { return &secp256r1; }
const ECURVE_PARAMS* ECGOST_get_gost256test() { return &gost256test; }
const ECURVE_PARAMS* ECGOST_get_cp256a() { return &cp256a; }
const ECURVE_PARAMS* ECGOST_get_cp256b() { return &cp256b; }
const ECURVE_PARAMS* ECGOST_get_cp256c() { return &cp256c; }
const ECURVE_PARAMS* ECGOST_get_cp256xa() { return &cp256xa; }
const ECURVE_PARAMS* ECGOST_get_cp256xb() { return &cp256xb; }
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_256_paramSetA() { return &gost_3410_2012_256_paramSetA; }
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_512_paramSetTest() { return &gost_3410_2012_512_paramSetTest; }
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_512_paramSetA() { return &gost_3410_2012_512_paramSetA; }
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_512_paramSetB() { return &gost_3410_2012_512_paramSetB; }
const ECURVE_PARAMS* ECGOST_get_gost3410_2012_512_paramSetC() { return &gost_3410_2012_512_paramSetC; }
const ECURVE_PARAMS* ECGOST_get_brainpoolP512r1() { return &brainpoolP512r1; }
const ECURVE_PARAMS* ECGOST_get_brainpoolP512t1() { return &brainpoolP512t1; }

ECURVE* ECURVE_new(int type) {
  // The braces zero the pointers and the count is set at once, so ECURVE_free can take back a
  // half-built curve.
  auto* c = new (std::nothrow) ECURVE{};
  if (c != nullptr) {
    c->type = type;
    c->references = 1;
    c->method = &fbw_method;
    c->p = BN_new();
    c->a = BN_new();
    c->b = BN_new();
    c->q = BN_new();
    c->h = BN_new();
    c->m = BN_new();
    c->J = BN_new();
    c->fp = new (std::nothrow) EC_FIELD{};
    c->fq = new (std::nothrow) EC_FIELD{};
    // G is created last and stays null when an allocation before it failed, so the one test below
    // covers them all.
    if (c->p && c->a && c->b && c->q && c->h && c->m && c->J && c->fp && c->fq) c->G = ECPOINT_new(c);
    if (c->G != nullptr) return c;
    ECURVE_free(c);
  }
  err(ECGOST_F_ECURVE_NEW, ERR_R_MALLOC_FAILURE);
  err(ECGOST_F_ECURVE_NEW, ECGOST_R_ECGOST_LIB);
  return nullptr;
}

// Needs p, q and a already set. Fills both fields, a in Montgomery form for the point formulas,
// and the flag that lets ec_jac_dbl use its shorter M. Only p and a can make it fail.
int ecurve_prepare(ECURVE* c) {
  if (!ec_field_init(c->fp, c->p)) return 0;
  ec_field_init(c->fq, c->q);  // an even or oversized q leaves it unset
  ec_fe a;
  if (!ec_fe_from_bn(c->fp, a, c->a)) return 0;
  ec_fe_to_mont(c->fp, c->a_mont, a);
  if (!(c->flags & ECURVE_FLAG_A_IS_MINUS_3)) {
    // a is compared in plain form with -3 mod p; for p = 23 that is 20.
    ec_fe three = {3}, m3;
    ec_fe_neg(c->fp, m3, three);
    if (ec_fe_eq(c->fp, m3, a)) c->flags |= ECURVE_FLAG_A_IS_MINUS_3;
  }
  return 1;
}

// Loads the numbers, prepares the curve and, for a record with a table and a nid, attaches the
// shared table to G. After a 0 the curve may already hold some of the new values.
int ECURVE_set(ECURVE* curve, const ECURVE_PARAMS* params) {
  if (curve == nullptr || params == nullptr) return 0;
  // The order matters: p, a, b and the field come before G, since the point is parsed on this
  // curve.
  bool ok = present(params->p) && present(params->a) && present(params->b) && present(params->G) &&
            present(params->q) && hex_to_bn(curve->p, params->p) && hex_to_bn(curve->a, params->a) &&
            hex_to_bn(curve->b, params->b) && ec_field_init(curve->fp, curve->p) &&
            ECPOINT_hex2point(&curve->G, params->G, curve) != nullptr && hex_to_bn(curve->q, params->q) &&
            set_optional(&curve->h, params->h) && set_optional(&curve->m, params->m) &&
            set_optional(&curve->J, params->J);
  // a = b = 0 marks a record that gives J instead. The derived pair must be in place before
  // ecurve_prepare, which takes a_mont and the flag from a.
  if (ok && curve->a->top == 0 && curve->b->top == 0)
    ok = curve->J != nullptr && curve->J->top != 0 && ECURVE_get_coefficients(curve, curve->a, curve->b);
  if (ok) ok = ecurve_prepare(curve);
  if (!ok) {
    err(ECGOST_F_ECURVE_SET, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  curve->nid = params->nid;
  // The nid is the cache key, so a record without one cannot share a table.
  if (params->fbw == nullptr || params->nid == 0) return 1;

  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  // A missing cache is no error: the curve is complete and merely gets no table here.
  if (!ecpoint_fbw_cache_exists()) {
    CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
    return 1;
  }
  // The write lock is held from the lookup through the build to the insertion, so two threads
  // setting the same curve cannot both build its table.
  ECPOINT_FBW* t = ecpoint_fbw_cached(params->nid);
  int result = 1;
  if (t == nullptr) {
    t = build_table(curve, params);
    if (t == nullptr || !ecpoint_fbw_cache_insert(t)) {
      if (t != nullptr) ECPOINT_FBW_free(t);
      t = nullptr;
      result = 0;
    }
  }
  // A table already on G is kept. Otherwise G takes its own reference before the shared pointer is
  // stored.
  if (t != nullptr && curve->G->fbw == nullptr) {
    ecpoint_fbw_ref(t);
    curve->G->fbw = t;
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
  if (!result) {
    err(ECGOST_F_ECURVE_SET, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  // The early successful returns above leave the curve's method as it was; this path resets it.
  curve->method = &fbw_method;
  return 1;
}

// A null params selects ecurve_default. ECURVE_free accepts the null left by a failed ECURVE_new,
// so one exit serves both failures.
ECURVE* ECURVE_init_ex(const ECURVE_PARAMS* params, int type) {
  ECURVE* c = ECURVE_new(type);
  if (c != nullptr && ECURVE_set(c, params != nullptr ? params : ecurve_default)) return c;
  ECURVE_free(c);
  err(ECGOST_F_ECURVE_INIT, ECGOST_R_ECGOST_LIB);
  return nullptr;
}

ECURVE* ECURVE_init(const ECURVE_PARAMS* params) { return ECURVE_init_ex(params, 1); }

void ECURVE_free(ECURVE* c) {
  if (c == nullptr) return;
  // Other holders remain while the count is above zero, so only the last release destroys the
  // curve.
  if (CRYPTO_add(&c->references, -1, CRYPTO_LOCK_ECGOST) > 0) return;
  BN_clear_free(c->p);
  BN_clear_free(c->a);
  BN_clear_free(c->b);
  ECPOINT_free(c->G);
  BN_clear_free(c->q);
  BN_clear_free(c->h);
  BN_clear_free(c->m);
  BN_clear_free(c->J);
  if (c->method != nullptr && c->method->free_ex_data != nullptr && c->ex_data != nullptr)
    c->method->free_ex_data(c->ex_data);
  delete c->fp;
  delete c->fq;
  delete c;
}

void ECURVE_close(ECURVE* c) { ECURVE_free(c); }

namespace {
int bn_eq(const BIGNUM* x, const BIGNUM* y) {
  if (x == nullptr || y == nullptr) return x == y;
  if (x->top != y->top || x->neg != y->neg) return 0;
  return x->top == 0 || std::memcmp(x->d, y->d, static_cast<size_t>(x->top) * 8) == 0;
}
}  // namespace

// -1 means different and gives no order; two null curves also give -1. h, m, J, nid and the method
// play no part.
int ECURVE_cmp(const ECURVE* x, const ECURVE* y) {
  if (x == nullptr || y == nullptr) return -1;
  if (!bn_eq(x->p, y->p) || !bn_eq(x->a, y->a)) return -1;
  if (ECPOINT_cmp(x->G, y->G) != 0) return -1;
  if (!bn_eq(x->b, y->b) || !bn_eq(x->q, y->q)) return -1;
  return 0;
}

// The method also decides how ex_data is released: ECURVE_free calls the free_ex_data of the one
// set at that time.
void ECURVE_set_method(ECURVE* curve, const ECURVE_METHOD* method) {
  if (curve != nullptr && method != nullptr) curve->method = method;
}

// An earlier pointer is overwritten without being released, so its owner must keep track of it.
void ECURVE_set_ex_data(ECURVE* curve, void* data) {
  if (curve != nullptr) curve->ex_data = data;
}

// Computes k = J / (1728 - J) mod p, then b = 2k and a = 3k. For p = 23 and J = 5, 1728 - 5 is 21
// mod 23 with inverse 11, so k = 55 mod 23 = 9, b = 18 and a = 27 mod 23 = 4.
int ECURVE_get_coefficients(const ECURVE* curve, BIGNUM* a, BIGNUM* b) {
  bool ok = false;
  if (curve != nullptr && a != nullptr && b != nullptr && curve->J != nullptr && curve->J->top != 0) {
    BnOsslPtr p(bn_to_openssl(curve->p, false)), j(bn_to_openssl(curve->J, false));
    BnOsslPtr t(::BN_new()), k(::BN_new());
    ::BN_CTX* ctx = ::BN_CTX_new();
    ::ERR_set_mark();
    // A J equal to 1728, outright or modulo p, leaves zero, which has no inverse. b is taken while
    // t is 2k; adding k then turns t into the 3k for a.
    if (p && j && t && k && ctx && !::BN_is_word(j.get(), 1728) && ::BN_set_word(t.get(), 1728) &&
        ::BN_sub(t.get(), t.get(), j.get()) && ::BN_nnmod(t.get(), t.get(), p.get(), ctx) &&
        ::BN_mod_inverse(t.get(), t.get(), p.get(), ctx) != nullptr &&
        ::BN_mod_mul(k.get(), j.get(), t.get(), p.get(), ctx) &&
        ::BN_mod_lshift1(t.get(), k.get(), p.get(), ctx) && bn_from_openssl(b, t.get()) &&
        ::BN_mod_add(t.get(), t.get(), k.get(), p.get(), ctx) && bn_from_openssl(a, t.get()))
      ok = true;
    ::ERR_pop_to_mark();
    ::BN_CTX_free(ctx);
  }
  if (!ok) err(ECGOST_F_ECURVE_GET_COEFFICIENTS, ECGOST_R_ECGOST_LIB);
  return ok ? 1 : 0;
}

// Hashes the records in the order of curves. The first successful run sets the reference and later
// runs compare with it, so what it detects is a change made after that first run.
int ECGOST_check_data_integrity() {
  GOSTH_CTX* ctx = GOSTH_new();
  bool ok = ctx != nullptr && GOSTH_hash_init(ctx, nullptr, GOSTH_ID_DEFAULT);
  auto feed = [&](const void* data, size_t len) {
    // Once ok is false, later calls do nothing, so the feeding steps below need no checks of their
    // own.
    if (ok && len > 0) ok = GOSTH_update(ctx, data, static_cast<int>(len)) == static_cast<int>(len);
  };
  auto text = [&](const char* s) { feed(s, std::strlen(s)); };
  for (int i = 0; ok && curves[i] != nullptr; i++) {
    const ECURVE_PARAMS* r = curves[i];
    // The number goes in as host-order bytes, which suffices because the digest is compared within
    // the same process.
    feed(&r->nid, sizeof r->nid);
    text(r->p);
    text(r->a);
    text(r->b);
    text(r->G);
    text(r->q);
    if (present(r->h)) text(r->h);
    if (r->fbw != nullptr) {
      feed(&r->fbw->bits, 4);
      feed(&r->fbw->window, 4);
      feed(&r->fbw->count, 4);
      for (int k = 0; k < r->fbw->count && r->fbw->points[k] != nullptr; k++) text(r->fbw->points[k]);
    }
  }
  unsigned char digest[32];
  if (ok) ok = GOSTH_final(ctx, digest) == 32;
  GOSTH_free(ctx);
  if (ok) {
    // Hashing is done before the lock is taken. Under it, testing the flag and storing the
    // reference are one step, so two first runs cannot both store.
    CRYPTO_w_lock(CRYPTO_LOCK_CHECK);
    if (!integrity_stored) {
      std::memcpy(integrity_reference, digest, 32);
      integrity_stored = true;
    } else {
      ok = std::memcmp(integrity_reference, digest, 32) == 0;
    }
    CRYPTO_w_unlock(CRYPTO_LOCK_CHECK);
  }
  if (!ok) err(ECGOST_F_CHECK_DATA_INTEGRITY, ERR_R_INTERNAL_ERROR);
  return ok ? 1 : 0;
}

namespace {

// The codes have to match the ECGOST_F_ constants passed to err. The loader gets no length, so the
// zero entry must stay last.
ERR_STRING_DATA ECGOST_str_functs[] = {
    {ERR_FUNC(100), "ECGOST_new"},
    {ERR_FUNC(101), "ECGOST_SIG_new"},
    {ERR_FUNC(102), "d2i_ECGOST_SIG"},
    {ERR_FUNC(103), "ECURVE_set"},
    {ERR_FUNC(104), "ECURVE_new"},
    {ERR_FUNC(105), "ECDH_generate_key"},
    {ERR_FUNC(106), "ECDH_compute_key"},
    {ERR_FUNC(107), "ECDH_new"},
    {ERR_FUNC(108), "ECGOST_key_pair_generation"},
    {ERR_FUNC(109), "ECPOINT_new"},
    {ERR_FUNC(110), "ECPOINT_dup"},
    {ERR_FUNC(111), "ECPOINT_copy"},
    {ERR_FUNC(112), "ECPOINT_to_affine"},
    {ERR_FUNC(113), "ECPOINT_get_x"},
    {ERR_FUNC(114), "ECPOINT_normalize"},
    {ERR_FUNC(115), "ECPOINT_derive"},
    {ERR_FUNC(116), "ECPOINT_hex2point"},
    {ERR_FUNC(117), "ECPOINT_bi2point"},
    {ERR_FUNC(118), "ECPOINT_point2bin"},
    {ERR_FUNC(119), "ECPOINT_set_infinity"},
    {ERR_FUNC(120), "ECPOINT_double_affine"},
    {ERR_FUNC(121), "ECPOINT_add_affine"},
    {ERR_FUNC(122), "ECPOINT_double_projective"},
    {ERR_FUNC(123), "ECPOINT_add_projective"},
    {ERR_FUNC(124), "ECPOINT_mul"},
    {ERR_FUNC(125), "ECGOST_sign_setup"},
    {ERR_FUNC(126), "ECGOST_do_signDO_SIGN"},
    {ERR_FUNC(127), "ECPOINT_lies"},
    {ERR_FUNC(128), "ECGOST_is_pubkey_valid"},
    {ERR_FUNC(129), "ECURVE_get_coefficients"},
    {ERR_FUNC(130), "ECURVE_gost_is_valid"},
    {ERR_FUNC(131), "ECGOST_do_verify"},
    {ERR_FUNC(132), "ECGOST_sign_new"},
    {ERR_FUNC(133), "ECGOST_sign_init"},
    {ERR_FUNC(134), "ECGOST_sign_final"},
    {ERR_FUNC(135), "ECGOST_verify_init"},
    {ERR_FUNC(136), "ECGOST_verify_final"},
    {ERR_FUNC(137), "ECGOST_sign_digest"},
    {ERR_FUNC(138), "ECGOST_verify_digest"},
    {ERR_FUNC(139), "ECGOST_DH_init"},
    {ERR_FUNC(140), "ECGOST_DH_generate_key"},
    {ERR_FUNC(141), "ECGOST_DH_compute_key"},
    {ERR_FUNC(142), "ECURVE_init"},
    {ERR_FUNC(143), "compute_wNAF"},
    {ERR_FUNC(144), "ECGOST_generate_key"},
    {ERR_FUNC(145), "ECGOST_print"},
    {ERR_FUNC(146), "ECGOSTparams_print"},
    {ERR_FUNC(147), "ECGOST_print_fp"},
    {ERR_FUNC(148), "ECGOSTparams_print_fp"},
    {ERR_FUNC(149), "i2d_ECGOST_SIG"},
    {ERR_FUNC(150), "ECGOST_generate_pubkey"},
    {ERR_FUNC(151), "ECGOST_encrypt_opaque"},
    {ERR_FUNC(152), "ECGOST_decrypt_opaque"},
    {ERR_FUNC(153), "ECPOINT_FBW_new"},
    {ERR_FUNC(154), "ECPOINT_fbw_init"},
    {ERR_FUNC(155), "ECPOINT_fbw_close"},
    {0, nullptr},
};

// Reason texts, ended by a zero entry for the same reason as the table above.
ERR_STRING_DATA ECGOST_str_reasons[] = {
    {ERR_REASON(100), "invalid parameters"},
    {ERR_REASON(101), "zero r"},
    {ERR_REASON(102), "r is too big"},
    {ERR_REASON(103), "zero s"},
    {ERR_REASON(104), "s is too big"},
    {ERR_REASON(105), "signature failure"},
    {ERR_REASON(106), "unsupported field type"},
    {0, nullptr},
};

}  // namespace

void ERR_load_ECGOST_strings() { ERR_load_lib_strings(ERR_LIB_ECGOST, ECGOST_str_functs, ECGOST_str_reasons); }

}  // namespace vorna
