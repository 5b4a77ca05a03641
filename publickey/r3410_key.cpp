// GOST R 34.10-94 public value, PSE binding, the opaque form of the private
// value and the conversion into a DH object.
#include <cstring>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mask_bn.hpp"
#include "core/osrand.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

namespace {

// The opaque form is the 32 octets that replace x followed by the 4 check octets.
constexpr int kOpaqueLen = 36;
constexpr int kSecretLen = 32;
constexpr int kCheckLen = 4;

// Wipes a buffer on every exit.
template <size_t N>
struct Wiped {
  unsigned char b[N] = {};
  ~Wiped() { secure_zero(b, N); }
};

// Queues the specific reason first and a general internal error after it, then returns 0 so that
// callers can return its result directly.
int pubkey_fail(int reason) {
  VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_PUBKEY, reason);
  VORNA_ERR(ERR_LIB_R3410, R3410_F_GENERATE_PUBKEY, ERR_R_INTERNAL_ERROR);
  return 0;
}

// The PSE for an opaque conversion: the given one, else the bound one. A
// given PSE is bound when the key has none.
PSE* choose_pse(GOSTS* key, PSE* pse) {
  // The key binds a duplicate, so the caller keeps its own PSE. A PSE that is already bound is not
  // replaced, but the given one is still used for this call.
  if (pse == nullptr) return key->pse;
  if (key->pse == nullptr) key->pse = PSE_dup(pse);
  return pse;
}

BIGNUM* bn_from_bytes(const unsigned char* b, int n) {
  BnOsslPtr v(::BN_bin2bn(b, n, nullptr));
  return v ? dh_bn_new_from(v.get()) : nullptr;
}

// An absent value is no error: ok is cleared only when copying an existing number fails.
BIGNUM* dup_or_null(const BIGNUM* v, bool* ok) {
  if (v == nullptr) return nullptr;
  BIGNUM* r = BN_dup_masked(v);
  if (r == nullptr) *ok = false;
  return r;
}

// Runs under the lock taken by R3410_encrypt_opaque. A non-NULL check marks x as wrapped, so a
// second call succeeds at once and never wraps twice.
int encrypt_locked(GOSTS* key, PSE* pse) {
  if (key == nullptr || key->x == nullptr) return 0;
  if (key->check != nullptr) return 1;
  PSE* use = choose_pse(key, pse);
  if (use == nullptr) return 0;
  Wiped<kSecretLen> clear;
  Wiped<kOpaqueLen> blob;
  BnOsslPtr x(bn_to_openssl(key->x, true));
  // Left-pads x to exactly 32 octets and fails if it needs more.
  if (!x || ::BN_bn2binpad(x.get(), clear.b, kSecretLen) != kSecretLen) return 0;
  if (PSE_write_opaque(use, clear.b, blob.b) == nullptr) return 0;
  // Both numbers are made before the key is touched, so a failure here leaves the clear x in
  // place.
  BIGNUM* nx = bn_from_bytes(blob.b, kSecretLen);
  BIGNUM* nc = bn_from_bytes(blob.b + kSecretLen, kCheckLen);
  if (nx == nullptr || nc == nullptr) {
    BN_clear_free(nx);
    BN_clear_free(nc);
    return 0;
  }
  BN_clear_free(key->x);
  key->x = nx;
  key->check = nc;
  return 1;
}

int decrypt_locked(GOSTS* key, PSE* pse) {
  if (key == nullptr || key->x == nullptr) return 0;
  // A wrapped x is opened and check is cleared. An x that is already clear needs no PSE and is
  // only masked.
  if (key->check != nullptr) {
    PSE* use = choose_pse(key, pse);
    if (use == nullptr) return 0;
    Wiped<kOpaqueLen> blob;
    Wiped<kSecretLen> clear;
    BnOsslPtr x(bn_to_openssl(key->x, false));
    BnOsslPtr c(bn_to_openssl(key->check, false));
    // Numbers drop leading zeros, so padding restores the exact octets: check octets 00 00 01 02
    // are stored as 258 and come back as four octets.
    if (!x || !c || ::BN_bn2binpad(x.get(), blob.b, kSecretLen) != kSecretLen ||
        ::BN_bn2binpad(c.get(), blob.b + kSecretLen, kCheckLen) != kCheckLen)
      return 0;
    if (PSE_read_opaque(use, blob.b, clear.b) == nullptr) return 0;
    BnOsslPtr v(::BN_bin2bn(clear.b, kSecretLen, nullptr));
    if (!v) return 0;
    ::BN_set_flags(v.get(), DH_BN_FLG_CONSTTIME);
    BIGNUM* nx = dh_bn_new_from(v.get());
    // The new value is masked before it replaces the old one, so the key never holds it unmasked.
    if (nx == nullptr || !BN_mask(nx)) {
      BN_clear_free(nx);
      return 0;
    }
    BN_clear_free(key->x);
    key->x = nx;
    BN_clear_free(key->check);
    key->check = nullptr;
    return 1;
  }
  return BN_mask(key->x);
}

}  // namespace

int R3410_generate_pubkey(GOSTS* key) {
  if (key == nullptr) return pubkey_fail(ERR_R_PASSED_NULL_PARAMETER);
  // A wrapped value is no exponent: it must be opened first.
  if (key->x == nullptr || key->check != nullptr) return pubkey_fail(R3410_R_INVALID_PRIVATE_KEY);
  BnOsslPtr p(bn_to_openssl(key->p, false));
  BnOsslPtr q(bn_to_openssl(key->q, false));
  BnOsslPtr a(bn_to_openssl(key->a, false));
  BnOsslPtr x(bn_to_openssl(key->x, true));
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr y(::BN_new());
  if (!p || !q || !a || !x || !ctx || !y) return pubkey_fail(R3410_R_BN_LIB);
  // x must lie in 1 to q - 1.
  if (::BN_is_zero(x.get()) || ::BN_is_negative(x.get()) || ::BN_cmp(x.get(), q.get()) >= 0)
    return pubkey_fail(R3410_R_INVALID_PRIVATE_KEY);
  // The exponent is secret, hence the constant-time power. y = a^x mod p replaces the old y only
  // when the power succeeds.
  if (!::BN_mod_exp_mont_consttime(y.get(), a.get(), x.get(), p.get(), ctx.get(), nullptr) ||
      !dh_bn_replace(&key->y, y.get()))
    return pubkey_fail(R3410_R_BN_LIB);
  return 1;
}

// The duplicate is taken before the old PSE is freed, so passing the key's own PSE works.
int R3410_set_pse(GOSTS* key, PSE* pse) {
  if (key == nullptr) return 0;
  PSE* old = key->pse;
  key->pse = PSE_dup(pse);
  PSE_free(old);
  return 1;
}

// The pointer still belongs to the key, and the next R3410_set_pse frees it.
PSE* R3410_get_pse(const GOSTS* key) { return key != nullptr ? key->pse : nullptr; }

int R3410_encrypt_opaque(GOSTS* key, PSE* pse) {
  int ok;
  {
    // Wrapping and opening take the same lock, because x and check must change as a pair.
    LockGuard g(CRYPTO_LOCK_R3410, __FILE__, __LINE__);
    ok = encrypt_locked(key, pse);
  }
  if (!ok) VORNA_ERR(ERR_LIB_R3410, R3410_F_ENCRYPT_OPAQUE, R3410_R_PSE_LIB);
  return ok;
}

int R3410_decrypt_opaque(GOSTS* key, PSE* pse) {
  int ok;
  {
    LockGuard g(CRYPTO_LOCK_R3410, __FILE__, __LINE__);
    ok = decrypt_locked(key, pse);
  }
  if (!ok) VORNA_ERR(ERR_LIB_R3410, R3410_F_DECRYPT_OPAQUE, R3410_R_PSE_LIB);
  return ok;
}

DH* R3410_dup_DH(const GOSTS* key) {
  if (key == nullptr) return nullptr;
  DH* dh = DH_new();
  if (dh == nullptr) return nullptr;
  bool ok = true;
  dh->p = dup_or_null(key->p, &ok);
  dh->q = dup_or_null(key->q, &ok);
  // The generator a takes the role of g.
  dh->g = dup_or_null(key->a, &ok);
  dh->pub_key = dup_or_null(key->y, &ok);
  // A wrapped private value is no exponent; the DH gets none.
  if (key->check == nullptr) dh->priv_key = dup_or_null(key->x, &ok);
  // The private exponent length is that of q, since x is below q.
  dh->length = BN_num_bits(key->q);
  if (!ok) {
    // Releases the copies made so far along with the object.
    DH_free(dh);
    return nullptr;
  }
  return dh;
}

}  // namespace vorna
