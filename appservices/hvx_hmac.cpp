// The HMAC handle over four GOST digests.
#include "appservices/hvx_sym.hpp"
#include "core/hvxlib.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

// Computes HMACs under a masked copy of the caller's key, with a cheap restart for the same key.
// HVX_HMACInit keys the running context hmac and keeps a snapshot of it in keyed; a later call
// without a key copies that snapshot back. The flag ready is set by a successful start and dropped
// by HVX_HMACFinal, so each message needs its own HVX_HMACInit or HVX_HMACReset.
constexpr char kModule[] = "hvx_hmac";

bool bad(int func, int reason, int64_t last_error) {
  HVX_ERR(func, reason);
  if (last_error >= 0) ERR_set_last_error(last_error);
  return false;
}

}  // namespace

// The key derivation code uses this mapping too; null marks an id without an HMAC digest.
const EVP_MD* hvx_hmac_md(int alg) {
  switch (alg) {
    case HVX_MD_GOSTR3411_94_CP: return EVP_cp_r3411_94_invert();
    case HVX_MD_GOSTR3411_94: return EVP_rus_hash();
    case HVX_MD_STRIBOG_256: return EVP_tc26_gost3411_2012_256();
    case HVX_MD_STRIBOG_512: return EVP_tc26_gost3411_2012_512();
    default: return nullptr;
  }
}

HVX_HMAC_CTX* HVX_HMACNew(int alg) {
  const EVP_MD* md = hvx_hmac_md(alg);
  if (md == nullptr) {
    bad(HVX_F_HMAC_NEW, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  auto* ctx = static_cast<HVX_HMAC_CTX*>(hvx_handle_new(sizeof(HVX_HMAC_CTX), HVX_HMAC_CTX_TAG));
  if (ctx == nullptr) {
    bad(HVX_F_HMAC_NEW, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  ctx->alg = alg;
  ctx->md = md;
  return ctx;
}

int HVX_HMACInit(HVX_HMAC_CTX* ctx, HVX_SECRET_KEY* key) {
  if (!HVX_check_type(ctx, HVX_HMAC_CTX_TAG)) return 0;
  if (key != nullptr) {
    if (!HVX_check_type(key, HVX_SECRET_KEY_TAG)) return bad(HVX_F_HMAC_INIT, ERR_R_INVALID_PARAMETER, -1);
    // Copied before the old key is freed, so a failed copy leaves the handle as it was. The caller
    // keeps its own key, from which nothing is consumed.
    HVX_SECRET_KEY* copy = HVX_SECRET_KEY_dup(key);
    if (copy == nullptr) return bad(HVX_F_HMAC_INIT, ERR_R_INTERNAL_ERROR, -1);
    if (ctx->key != nullptr) HVX_SECRET_KEY_free(ctx->key);
    ctx->key = copy;
    // The snapshot belongs to the former key; left in place, the branch below would restart under
    // that key.
    HMAC_cleanup(&ctx->keyed);
    ctx->keyed_ok = 0;
  } else if (ctx->key == nullptr) {
    return bad(HVX_F_HMAC_INIT, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  }
  ctx->ready = 0;
  HMAC_cleanup(&ctx->hmac);
  if (ctx->keyed_ok) {
    // The same key as before: start over from the keyed state.
    if (!HMAC_copy(&ctx->hmac, &ctx->keyed)) return bad(HVX_F_HMAC_INIT, ERR_R_INTERNAL_ERROR, -1);
    ctx->ready = 1;
    return 1;
  }
  BUFFER* k = HVX_SECRET_KEY_get(ctx->key);
  if (k == nullptr) return bad(HVX_F_HMAC_INIT, ERR_R_INTERNAL_ERROR, -1);
  int ok = HMAC_Init(&ctx->hmac, k->data, k->length, ctx->md);
  BUFFER_free(k);
  if (!ok) return bad(HVX_F_HMAC_INIT, ERR_R_INTERNAL_ERROR, -1);
  // A failed snapshot is no error: keyed_ok stays 0 and the next restart keys the context from the
  // stored key again.
  ctx->keyed_ok = HMAC_copy(&ctx->keyed, &ctx->hmac);
  ctx->ready = 1;
  return 1;
}

int HVX_HMACReset(HVX_HMAC_CTX* ctx) { return HVX_HMACInit(ctx, nullptr); }

int HVX_HMACUpdate(HVX_HMAC_CTX* ctx, const unsigned char* data, int len) {
  if (!HVX_check_type(ctx, HVX_HMAC_CTX_TAG)) return 0;
  if (data == nullptr || len < 0) return bad(HVX_F_HMAC_UPDATE, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  // Comes before the ready test, so an empty update succeeds even on a handle that was never
  // keyed.
  if (len == 0) return 1;
  if (!ctx->ready) return bad(HVX_F_HMAC_UPDATE, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  if (!HMAC_Update(&ctx->hmac, data, static_cast<size_t>(len))) return bad(HVX_F_HMAC_UPDATE, ERR_R_INTERNAL_ERROR, -1);
  return 1;
}

int HVX_HMACFinal(HVX_HMAC_CTX* ctx, unsigned char* out, int* len) {
  if (!HVX_check_type(ctx, HVX_HMAC_CTX_TAG)) return 0;
  if (out == nullptr || len == nullptr) return bad(HVX_F_HMAC_FINAL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  const int need = ctx->md->md_size;
  // A short buffer gets the needed length, 32 for HVX_MD_STRIBOG_256, and the running HMAC is
  // untouched, so the call can be repeated with a larger one. The length can be asked for before
  // any key is set.
  if (*len < need) {
    *len = need;
    return bad(HVX_F_HMAC_FINAL, ERR_R_INVALID_PARAMETER, -1);
  }
  if (!ctx->ready) return bad(HVX_F_HMAC_FINAL, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  unsigned int n = 0;
  int ok = HMAC_Final(&ctx->hmac, out, &n);
  HMAC_cleanup(&ctx->hmac);
  ctx->ready = 0;
  if (!ok) return bad(HVX_F_HMAC_FINAL, ERR_R_INTERNAL_ERROR, -1);
  *len = static_cast<int>(n);
  return 1;
}

int HVX_HMACGetHMACLength(HVX_HMAC_CTX* ctx) {
  return HVX_check_type(ctx, HVX_HMAC_CTX_TAG) ? ctx->md->md_size : -1;
}
int HVX_HMACGetBlockLength(HVX_HMAC_CTX* ctx) {
  return HVX_check_type(ctx, HVX_HMAC_CTX_TAG) ? ctx->md->block_size : -1;
}

// A clone taken in mid-message carries the data hashed so far, and the two handles then continue
// and finish independently. A partly built clone is freed whole.
HVX_HMAC_CTX* HVX_HMACClone(HVX_HMAC_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_HMAC_CTX_TAG)) return nullptr;
  HVX_HMAC_CTX* c = HVX_HMACNew(ctx->alg);
  if (c == nullptr) return nullptr;
  bool ok = true;
  if (ctx->key != nullptr) ok = (c->key = HVX_SECRET_KEY_dup(ctx->key)) != nullptr;
  if (ok && ctx->ready) ok = HMAC_copy(&c->hmac, &ctx->hmac) != 0;
  if (ok && ctx->keyed_ok) ok = (c->keyed_ok = HMAC_copy(&c->keyed, &ctx->keyed)) != 0;
  if (!ok) {
    HVX_HMACFree(c);
    bad(HVX_F_HMAC_CLONE, ERR_R_INTERNAL_ERROR, -1);
    return nullptr;
  }
  c->ready = ctx->ready;
  return c;
}

int HVX_HMACFree(HVX_HMAC_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_HMAC_CTX_TAG)) return 0;
  if (ctx->key != nullptr) HVX_SECRET_KEY_free(ctx->key);
  HMAC_cleanup(&ctx->hmac);
  HMAC_cleanup(&ctx->keyed);
  hvx_handle_free(ctx, sizeof *ctx);
  return 1;
}

}  // namespace vorna
