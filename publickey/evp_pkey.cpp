// The key record: creation, release, type folding, sizes and domain
// parameters.
#include "publickey/evp_pkey.hpp"

#include <cstring>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

// Keeps a key of one of several algorithms in a counted record whose type field tells which kind
// of object it holds. EVP_PKEY_assign stores the object under a type folded by EVP_PKEY_type, and
// release, sizes and parameter handling then switch on that folded value, so type and object must
// change together. The record owns its object and a hold on a PSE, and EVP_PKEY_free gives both up
// with the last reference. Copying and comparing domain parameters work on types 116, 177 and 181.
EVP_PKEY* EVP_PKEY_new() {
  auto* k = static_cast<EVP_PKEY*>(CRYPTO_malloc(sizeof(EVP_PKEY)));
  if (k == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  std::memset(static_cast<void*>(k), 0, sizeof *k);
  k->references = 1;
  k->save_parameters = 1;
  return k;
}

// Empties the record but keeps its memory, count and type, so EVP_PKEY_assign can refill it.
void EVP_PKEY_free_it(EVP_PKEY* key) {
  if (key == nullptr) return;
  if (key->key.ptr != nullptr) {
    switch (key->type) {
      case 6: ::RSA_free(key->key.rsa); break;
      case 116: ::DSA_free(key->key.dsa); break;
      case 28: DH_free(key->key.dh); break;
      case 177:
      case 272: GOSTS_free(key->key.gosts); break;
      case 181:
      case 271:
      case 388:
      case 389: ECGOST_free(key->key.ecgost); break;
      default: break;
    }
  }
  key->key.ptr = nullptr;
  PSE_free(key->pse);
  key->pse = nullptr;
}

void EVP_PKEY_free(EVP_PKEY* key) {
  if (key == nullptr) return;
  // The count after the decrement decides: 2 becomes 1 and the record stays, 1 becomes 0 and it is
  // torn down.
  if (CRYPTO_add(&key->references, -1, CRYPTO_LOCK_EVP_PKEY) > 0) return;
  EVP_PKEY_free_it(key);
  // The hook runs after the object and PSE are gone, so it sees both pointers null, but before the
  // wipe, which would erase token_method itself.
  if (key->token_method != nullptr && key->token_method->finish != nullptr) key->token_method->finish(key);
  std::memset(static_cast<void*>(key), 0, sizeof *key);
  CRYPTO_free(key);
}

// Folded values map to themselves, so folding twice changes nothing: 67 gives 116, and 116 gives
// 116. An identifier not listed gives 0.
int EVP_PKEY_type(int nid) {
  switch (nid) {
    case 6:
    case 19: return 6;
    case 28: return 28;
    case 66:
    case 67:
    case 70:
    case 113:
    case 116: return 116;
    case 177:
    case 178: return 177;
    case 181:
    case 182: return 181;
    case 271:
    case 273: return 271;
    case 272:
    case 274: return 272;
    case 388:
    case 394: return 388;
    case 389:
    case 395: return 389;
    default: return 0;
  }
}

// Takes over object, which EVP_PKEY_free_it later releases. The old content and PSE go first, so
// object must not be the one the record already holds.
int EVP_PKEY_assign(EVP_PKEY* key, int type, void* object) {
  if (key == nullptr) return 0;
  EVP_PKEY_free_it(key);
  key->type = EVP_PKEY_type(type);
  // Keeps the identifier as passed: 19 leaves type 6 and save_type 19.
  key->save_type = type;
  key->key.ptr = object;
  return 1;
}

static bool is_ec(int type) { return type == 181 || type == 271 || type == 388 || type == 389; }

// The result is 0 for a null or empty record and also for types without a case, such as 28.
int EVP_PKEY_size(const EVP_PKEY* key) {
  if (key == nullptr || key->key.ptr == nullptr) return 0;
  switch (key->type) {
    case 6: return ::RSA_size(key->key.rsa);
    case 116: return ::DSA_size(key->key.dsa);
    case 177: return GOSTS_size(key->key.gosts);
    case 272: return CP_R3410_size(key->key.gosts);
    case 181: return ECGOST_size(key->key.ecgost);
    case 271:
    case 388:
    case 389: return CP_ECGOST_size(key->key.ecgost);
    default: return 0;
  }
}

int EVP_PKEY_bits(const EVP_PKEY* key) {
  if (key == nullptr || key->key.ptr == nullptr) return 0;
  switch (key->type) {
    case 6: return ::RSA_bits(key->key.rsa);
    case 116: {
      const ::BIGNUM* p = ::DSA_get0_p(key->key.dsa);
      const ::BIGNUM* y = ::DSA_get0_pub_key(key->key.dsa);
      // A key without its own p is measured by its public value, which can be shorter than the
      // modulus.
      return p != nullptr ? ::BN_num_bits(p) : y != nullptr ? ::BN_num_bits(y) : 0;
    }
    case 177:
    case 272: {
      const GOSTS* g = key->key.gosts;
      return g->p != nullptr ? BN_num_bits(g->p) : BN_num_bits(g->y);
    }
    default:
      if (is_ec(key->type)) {
        // The size is that of the curve's field prime, so no public point is needed.
        const ECURVE* c = key->key.ecgost->curve;
        return c != nullptr ? BN_num_bits(c->p) : 0;
      }
      return 0;
  }
}

// Returns the mode just stored, so 0 means either a stored mode of 0 or a refused record.
int EVP_PKEY_save_parameters(EVP_PKEY* key, int mode) {
  if (key == nullptr) return 0;
  if (key->type == 116 || key->type == 177) {
    key->save_parameters = mode;
    return mode;
  }
  if (key->type == 181) {
    key->save_parameters = mode;
    // The object has its own copy of the mode, which EVP_PKEY_copy_parameters carries along, so
    // both are set together.
    if (key->key.ecgost != nullptr) key->key.ecgost->param_form = mode;
    return mode;
  }
  return 0;
}

static bool dsa_has_params(const ::DSA* d) {
  return d != nullptr && ::DSA_get0_p(d) != nullptr && ::DSA_get0_q(d) != nullptr && ::DSA_get0_g(d) != nullptr;
}
static bool gosts_has_params(const GOSTS* g) {
  return g != nullptr && g->p != nullptr && g->q != nullptr && g->a != nullptr;
}
static bool ecgost_has_params(const ECGOST* k) {
  // A curve whose prime is still zero counts as having no parameters.
  return k != nullptr && k->curve != nullptr && BN_num_bits(k->curve->p) > 0;
}

// Gives 1 when parameters are missing, also when the object itself is null. Types outside the
// three cases give 0 without being inspected.
int EVP_PKEY_missing_parameters(const EVP_PKEY* key) {
  if (key == nullptr) return 0;
  switch (key->type) {
    case 116: return dsa_has_params(key->key.dsa) ? 0 : 1;
    case 177: return gosts_has_params(key->key.gosts) ? 0 : 1;
    case 181: return ecgost_has_params(key->key.ecgost) ? 0 : 1;
    default: return 0;
  }
}

static void copy_fail(int reason) { VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_COPY_PARAMETERS, reason); }

// Both records need the same folded type, and the target needs an object already in place. Types
// without a case succeed with nothing copied.
int EVP_PKEY_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  if (to == nullptr || from == nullptr) return 0;
  if (to->type != from->type) {
    copy_fail(EVP_R_DIFFERENT_KEY_TYPES);
    return 0;
  }
  switch (from->type) {
    case 116: {
      if (!dsa_has_params(from->key.dsa)) {
        copy_fail(EVP_R_MISSING_PARAMETERS);
        return 0;
      }
      if (to->key.dsa == nullptr) return 0;
      ::BIGNUM* p = ::BN_dup(::DSA_get0_p(from->key.dsa));
      ::BIGNUM* q = ::BN_dup(::DSA_get0_q(from->key.dsa));
      ::BIGNUM* g = ::BN_dup(::DSA_get0_g(from->key.dsa));
      // On success DSA_set0_pqg takes over the three copies, so they are freed only on failure.
      if (p == nullptr || q == nullptr || g == nullptr || !::DSA_set0_pqg(to->key.dsa, p, q, g)) {
        ::BN_free(p);
        ::BN_free(q);
        ::BN_free(g);
        return 0;
      }
      return 1;
    }
    case 177: {
      const GOSTS* f = from->key.gosts;
      if (!gosts_has_params(f)) {
        copy_fail(EVP_R_MISSING_PARAMETERS);
        return 0;
      }
      GOSTS* t = to->key.gosts;
      if (t == nullptr) return 0;
      BIGNUM* p = BN_dup(f->p);
      BIGNUM* q = BN_dup(f->q);
      BIGNUM* a = BN_dup(f->a);
      // All copies exist before an old value is released, so a failed allocation leaves the target
      // unchanged.
      if (p == nullptr || q == nullptr || a == nullptr) {
        BN_free(p);
        BN_free(q);
        BN_free(a);
        return 0;
      }
      BN_free(t->p);
      BN_free(t->q);
      BN_free(t->a);
      t->p = p;
      t->q = q;
      t->a = a;
      return 1;
    }
    case 181: {
      const ECGOST* f = from->key.ecgost;
      if (!ecgost_has_params(f)) {
        copy_fail(EVP_R_MISSING_PARAMETERS);
        return 0;
      }
      ECGOST* t = to->key.ecgost;
      if (t == nullptr) return 0;
      if (t->curve != f->curve) {
        // The curve is shared, not copied. Its count rises before the target's old curve is let
        // go.
        CRYPTO_add(&f->curve->references, 1, CRYPTO_LOCK_ECGOST);
        ECURVE_free(t->curve);
        t->curve = f->curve;
        // The public point has its own curve pointer, which would otherwise still name the
        // released curve.
        if (t->Q != nullptr) t->Q->curve = t->curve;
      }
      t->version = f->version;
      t->param_form = f->param_form;
      t->compressed = f->compressed;
      return 1;
    }
    default: return 1;
  }
}

static int bn_eq(const ::BIGNUM* a, const ::BIGNUM* b) {
  // A missing value equals nothing, not even another missing one.
  return a != nullptr && b != nullptr && ::BN_cmp(a, b) == 0;
}
static int vbn_eq(const BIGNUM* a, const BIGNUM* b) {
  BnOsslPtr x(bn_to_openssl(a, false));
  BnOsslPtr y(bn_to_openssl(b, false));
  return bn_eq(x.get(), y.get());
}

// Gives 1 for equal, 0 for different and -1 when the records cannot be compared. Since -1 is also
// non-zero, callers must test for 1.
int EVP_PKEY_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (a == nullptr || b == nullptr || a->type != b->type || a->key.ptr == nullptr || b->key.ptr == nullptr) return -1;
  switch (a->type) {
    case 116: {
      const ::DSA* x = a->key.dsa;
      const ::DSA* y = b->key.dsa;
      return bn_eq(::DSA_get0_p(x), ::DSA_get0_p(y)) && bn_eq(::DSA_get0_q(x), ::DSA_get0_q(y)) &&
                     bn_eq(::DSA_get0_g(x), ::DSA_get0_g(y))
                 ? 1
                 : 0;
    }
    case 177: {
      const GOSTS* x = a->key.gosts;
      const GOSTS* y = b->key.gosts;
      return vbn_eq(x->p, y->p) && vbn_eq(x->q, y->q) && vbn_eq(x->a, y->a) ? 1 : 0;
    }
    case 181: {
      const ECURVE* x = a->key.ecgost->curve;
      const ECURVE* y = b->key.ecgost->curve;
      return x != nullptr && y != nullptr && ECURVE_cmp(x, y) == 0 ? 1 : 0;
    }
    default: return -1;
  }
}

// Maps 276 to 282 onto 3 to 9, for example 278 to 5; other values give 1.
int R3410_nid2params(int nid) { return nid >= 276 && nid <= 282 ? nid - 273 : 1; }

// Maps 283 to 287 onto 12 to 16, for example 285 to 14; other values give 11.
int ECGOST_nid2params(int nid) { return nid >= 283 && nid <= 287 ? nid - 271 : 11; }

}  // namespace vorna
