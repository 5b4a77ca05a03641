// The digest handle: GOST R 34.11-94 (CryptoPro variant reversed, the
// toolkit's hash set, the test set) and Streebog-256/512.
#include <cstring>

#include "appservices/hvx_sym.hpp"
#include "core/hvxlib.hpp"
#include "symmetric/gosth.hpp"
#include "symmetric/stribog.hpp"

namespace vorna {
namespace {

constexpr char kModule[] = "hvx_md";

// Shared start of both GOST R 34.11-94 variants. The S-box id is turned into a table first, and an
// id without a table fails like a refused init. The state pointer is handed out on success only;
// on failure the context is freed here.
int gosth_init(void** state, int sbox, bool cryptopro) {
  auto* ctx = GOSTH_new();
  if (ctx == nullptr) return 0;
  const unsigned char* table = GOSTH_nid2sbox(sbox);
  int ok = table != nullptr && (cryptopro ? CP_GOSTH_init(ctx, nullptr, table) : GOSTH_init(ctx, nullptr, table));
  if (!ok) {
    GOSTH_free(ctx);
    return 0;
  }
  *state = ctx;
  return 1;
}
int gosth_plain_init(void** state, int sbox) { return gosth_init(state, sbox, false); }
int gosth_cp_init(void** state, int sbox) { return gosth_init(state, sbox, true); }
// GOSTH_update reports the number of bytes taken, so anything but the full len counts as failure.
int gosth_update(void* state, const unsigned char* data, int len) {
  return GOSTH_update(static_cast<GOSTH_CTX*>(state), data, len) == len;
}
int gosth_final(void* state, unsigned char* out) { return GOSTH_final(static_cast<GOSTH_CTX*>(state), out) != 0; }
// Same digest as gosth_final with its 32 bytes reversed in place; a failed final leaves the buffer
// unreversed.
int gosth_final_invert(void* state, unsigned char* out) {
  if (!gosth_final(state, out)) return 0;
  HVXLIB_invert(out, 32);
  return 1;
}
void gosth_cleanup(void* state) { GOSTH_free(static_cast<GOSTH_CTX*>(state)); }
void* gosth_clone(const void* state) { return GOSTH_clone(static_cast<const GOSTH_CTX*>(state)); }

int stribog_init(void** state, int bits) {
  STRIBOG* ctx = STRIBOG_new();
  if (ctx == nullptr) return 0;
  if (!STRIBOG_Init(ctx, bits)) {
    STRIBOG_free(ctx);
    return 0;
  }
  *state = ctx;
  return 1;
}
// The S-box argument is ignored; it is there so that the function fits the init slot shared with
// GOST R 34.11-94.
int stribog256_init(void** state, int) { return stribog_init(state, 256); }
int stribog512_init(void** state, int) { return stribog_init(state, 512); }
int stribog_update(void* state, const unsigned char* data, int len) {
  return STRIBOG_Update(static_cast<STRIBOG*>(state), data, static_cast<uint64_t>(len)) != 0;
}
int stribog_final(void* state, unsigned char* out) {
  // The reported length is dropped, because HVX_DigestFinal takes the length from the method
  // record.
  unsigned int n = 0;
  return STRIBOG_Final(static_cast<STRIBOG*>(state), out, &n) != 0;
}
void stribog_cleanup(void* state) { STRIBOG_free(static_cast<STRIBOG*>(state)); }
void* stribog_clone(const void* state) { return STRIBOG_clone(static_cast<const STRIBOG*>(state)); }

// Both GOST R 34.11-94 records carry the id 0x20001; the handle keeps its own.
const HVX_DIGEST_METHOD gostr3411_94 = {HVX_MD_GOSTR3411_94_CP, 32, 32, gosth_plain_init, gosth_update,
                                        gosth_final, gosth_cleanup, gosth_clone};
// Differs from the record above in its init and final functions only; update, cleanup and clone
// are shared, as both use the same context type.
const HVX_DIGEST_METHOD gostr3411_94_invert = {HVX_MD_GOSTR3411_94_CP, 32, 32, gosth_cp_init, gosth_update,
                                               gosth_final_invert, gosth_cleanup, gosth_clone};
// The two numbers are block length and digest length: both Streebog widths work on 64-byte blocks,
// but this one yields 32 bytes.
const HVX_DIGEST_METHOD stribog_256 = {HVX_MD_STRIBOG_256, 64, 32, stribog256_init, stribog_update,
                                       stribog_final, stribog_cleanup, stribog_clone};
const HVX_DIGEST_METHOD stribog_512 = {HVX_MD_STRIBOG_512, 64, 64, stribog512_init, stribog_update,
                                       stribog_final, stribog_cleanup, stribog_clone};

// Returns false so that int functions can return the call directly as 0. A negative last_error
// leaves the previous last error in place.
bool bad(int func, int reason, int64_t last_error) {
  HVX_ERR(func, reason);
  if (last_error >= 0) ERR_set_last_error(last_error);
  return false;
}

// Clearing the pointer makes a second call harmless and lets update and final recognise a digest
// that is not running.
void drop_state(HVX_DIGEST_CTX* ctx) {
  if (ctx->state != nullptr) ctx->method->cleanup(ctx->state);
  ctx->state = nullptr;
}

}  // namespace

const HVX_DIGEST_METHOD* HVX_gostr3411_94() { return &gostr3411_94; }
const HVX_DIGEST_METHOD* HVX_gostr3411_94_invert() { return &gostr3411_94_invert; }
const HVX_DIGEST_METHOD* HVX_stribog_256() { return &stribog_256; }
const HVX_DIGEST_METHOD* HVX_stribog_512() { return &stribog_512; }

// Chooses the method and default S-box but creates no hash state, so HVX_DigestInit must run
// before data is added. The Streebog methods keep S-box 0, which their init ignores.
HVX_DIGEST_CTX* HVX_DigestNew(int alg) {
  const HVX_DIGEST_METHOD* m = nullptr;
  int sbox = 0;
  switch (alg) {
    case HVX_MD_GOSTR3411_94_CP: m = &gostr3411_94_invert; sbox = 22; break;
    case HVX_MD_GOSTR3411_94: m = &gostr3411_94; sbox = 21; break;
    case HVX_MD_GOSTR3411_94_TEST: m = &gostr3411_94; sbox = 23; break;
    case HVX_MD_STRIBOG_256: m = &stribog_256; break;
    case HVX_MD_STRIBOG_512: m = &stribog_512; break;
    default: bad(HVX_F_DIGEST_NEW, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM); return nullptr;
  }
  auto* ctx = static_cast<HVX_DIGEST_CTX*>(hvx_handle_new(sizeof(HVX_DIGEST_CTX), HVX_DIGEST_CTX_TAG));
  if (ctx == nullptr) {
    bad(HVX_F_DIGEST_NEW, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  ctx->alg = alg;
  ctx->method = m;
  ctx->sbox = sbox;
  return ctx;
}

int HVX_DigestInit(HVX_DIGEST_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_DIGEST_CTX_TAG)) return 0;
  if (ctx->method == nullptr) return bad(HVX_F_DIGEST_INIT, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  // Starting again in the middle of a message discards the old state; without this it would leak
  // when init stores a new one.
  drop_state(ctx);
  if (!ctx->method->init(&ctx->state, ctx->sbox)) {
    // Keeps a failed init from leaving a state that a later update, final or free would use.
    ctx->state = nullptr;
    return bad(HVX_F_DIGEST_INIT, ERR_R_INTERNAL_ERROR, -1);
  }
  return 1;
}

// The result is dropped, so a failure shows up in the error queue and in the next non-empty
// update, which finds no state.
void HVX_DigestReset(HVX_DIGEST_CTX* ctx) { HVX_DigestInit(ctx); }

int HVX_DigestUpdate(HVX_DIGEST_CTX* ctx, const unsigned char* data, int len) {
  if (!HVX_check_type(ctx, HVX_DIGEST_CTX_TAG)) return 0;
  if (data == nullptr || len < 0) return bad(HVX_F_DIGEST_UPDATE, ERR_R_INVALID_PARAMETER, -1);
  // Tested before the state, so an empty update succeeds even on a digest that was never
  // initialised. Null data is refused above even when len is 0.
  if (len == 0) return 1;
  if (ctx->state == nullptr || !ctx->method->update(ctx->state, data, len))
    return bad(HVX_F_DIGEST_UPDATE, ERR_R_INTERNAL_ERROR, -1);
  return 1;
}

// On entry *len is the room in out, on success the digest length. The digest can be taken once;
// after that HVX_DigestInit must run again.
int HVX_DigestFinal(HVX_DIGEST_CTX* ctx, unsigned char* out, int* len) {
  if (!HVX_check_type(ctx, HVX_DIGEST_CTX_TAG)) return 0;
  if (out == nullptr || len == nullptr) return bad(HVX_F_DIGEST_FINAL, ERR_R_INVALID_PARAMETER, -1);
  const int need = ctx->method->digest_length;
  // A short buffer leaves the state alone, so the caller can retry. With Streebog-512 and *len of
  // 32, *len becomes 64, 0 is returned, and a second call with 64 bytes still works.
  if (*len < need) {
    *len = need;
    return bad(HVX_F_DIGEST_FINAL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BUFFER_TOO_SHORT);
  }
  if (ctx->state == nullptr || !ctx->method->final(ctx->state, out)) {
    // A failed final ends the digest as well, so it cannot be continued from a half-finished
    // state.
    drop_state(ctx);
    return bad(HVX_F_DIGEST_FINAL, ERR_R_INTERNAL_ERROR, -1);
  }
  // A finished digest must be initialised again.
  drop_state(ctx);
  // Flag bit 0, toggled by HVX_DigestCtrl command 2, reverses the output. For the CryptoPro
  // method, which already reverses in its own final, this second reversal restores the original
  // order.
  if (ctx->flags & 1) HVXLIB_invert(out, need);
  *len = need;
  return 1;
}

// Command 0 selects the S-box, 1 returns it, 2 toggles output reversal. Failure is -1, because 0
// is a valid answer for both the S-box and the flags.
long HVX_DigestCtrl(HVX_DIGEST_CTX* ctx, int cmd, long value) {
  if (!HVX_check_type(ctx, HVX_DIGEST_CTX_TAG)) return -1;
  switch (cmd) {
    case 0:
      if (value < 21 || value > 23) return bad(HVX_F_DIGEST_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT), -1;
      // The S-box is read by HVX_DigestInit, so a change does not affect a digest already running.
      // On a Streebog handle it is stored without effect.
      ctx->sbox = static_cast<int>(value);
      return ctx->sbox;
    case 1: return ctx->sbox;
    // This is a toggle, not a setter: the first call returns 1, the second returns 0 and is back
    // to normal order.
    case 2: ctx->flags ^= 1; return ctx->flags;
    default: return bad(HVX_F_DIGEST_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT), -1;
  }
}

HVX_DIGEST_CTX* HVX_DigestClone(HVX_DIGEST_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_DIGEST_CTX_TAG)) return nullptr;
  if (ctx->alg < HVX_MD_GOSTR3411_94_CP || ctx->alg > HVX_MD_STRIBOG_512) {
    bad(HVX_F_DIGEST_CLONE, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  HVX_DIGEST_CTX* c = HVX_DigestNew(ctx->alg);
  if (c == nullptr) return nullptr;
  c->method = ctx->method;
  // HVX_DigestNew gave the copy the default S-box; without this line a later init of the copy
  // would lose a set chosen through HVX_DigestCtrl.
  c->sbox = ctx->sbox;
  c->flags = ctx->flags;
  // A handle that was not initialised, or is already finished, gives a copy in the same condition.
  // If cloning fails, the copy's state is null, so freeing it does not touch the source.
  if (ctx->state != nullptr && (c->state = ctx->method->clone(ctx->state)) == nullptr) {
    HVX_DigestFree(c);
    bad(HVX_F_DIGEST_CLONE, ERR_R_INTERNAL_ERROR, -1);
    return nullptr;
  }
  return c;
}

int HVX_DigestFree(HVX_DIGEST_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_DIGEST_CTX_TAG)) return 0;
  // Must precede the wipe, since cleanup is reached through the method pointer in the record.
  drop_state(ctx);
  hvx_handle_free(ctx, sizeof *ctx);
  return 1;
}

int HVX_DigestGetDigestLength(HVX_DIGEST_CTX* ctx) {
  return HVX_check_type(ctx, HVX_DIGEST_CTX_TAG) ? ctx->method->digest_length : -1;
}
int HVX_DigestGetBlockLength(HVX_DIGEST_CTX* ctx) {
  return HVX_check_type(ctx, HVX_DIGEST_CTX_TAG) ? ctx->method->block_length : -1;
}

}  // namespace vorna
