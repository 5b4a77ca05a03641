/*
 * Creates, fills and releases PSE contexts, and runs generate, read, write and erase on them
 * through the method table each one holds. The setters store copies of paths, parts and passwords
 * in buffers the context owns, and the getters copy parts out again. Setting the location also
 * chooses the table, so it decides whether later operations go to a token or to a directory. Read
 * leaves an opened PSE in the context, and write refuses to run while there is none, so a read, or
 * a generate that sets one, has to come first.
 */
#include "keystore/pse_ctx.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/err.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/path.hpp"
#include "core/rand.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pse_ctx_int.hpp"
#include "keystore/pse_kek.hpp"
#include "keystore/pse_rand31.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {
namespace {

int put(int func) {
  VORNA_ERR(ERR_LIB_CADB, func, ERR_R_INTERNAL_ERROR);
  return 0;
}

// The tag check of every function; a failure is recorded under func.
bool tagged(const PSE_CTX* ctx, int func) {
  if (HVX_check_type(ctx, PSE_CTX_TAG)) return true;
  put(func);
  return false;
}

// Replaces *slot by a copy of len bytes (len below 1: up to the first NUL).
bool replace(BUFFER** slot, const void* data, int len) {
  // The copy is made before the old buffer is freed, so a failed copy leaves the old value in
  // place, and data may even point into it. Binary data needs its real length: with len 0 it would
  // be cut at its first zero byte.
  BUFFER* b = BUFFER_fill(data, len < 1 ? -1 : len);
  if (b == nullptr) return false;
  BUFFER_free(*slot);
  *slot = b;
  return true;
}

// An override: NULL clears it.
int set_override(PSE_CTX* ctx, BUFFER** slot, const char* path, int len) {
  // The check comes before any use of slot, because the public setters pass a null slot along with
  // a null ctx.
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  if (path == nullptr) {
    BUFFER_free(*slot);
    *slot = nullptr;
    return 1;
  }
  return replace(slot, path, len) ? 1 : put(CADB_F_PSE_CTX_SET_PATH);
}

// A part: NULL data fails.
int set_part(PSE_CTX* ctx, BUFFER** slot, const unsigned char* data, int len) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  if (data == nullptr || !replace(slot, data, len)) return put(CADB_F_PSE_CTX_SET_PATH);
  return 1;
}

// Hands out a copy of b by the buffer protocol.
int give(const BUFFER* b, unsigned char* buf, int* len) {
  if (len == nullptr || b == nullptr || b->data == nullptr) return put(CADB_F_PSE_CTX_SET_PATH);
  // The caller's size is saved first, since *len is then set to the part's length even when the
  // copy is refused. For a 40-byte part and *len 32 the result is 0 and *len is 40, so the caller
  // can retry with a larger buffer.
  const int cap = *len;
  *len = b->length;
  if (buf == nullptr) return 1;
  if (cap < b->length) return put(CADB_F_PSE_CTX_SET_PATH);
  std::memcpy(buf, b->data, static_cast<size_t>(b->length));
  return 1;
}

// The token of the location must be present (a local one always is).
bool device_ready(PSE_CTX* ctx) {
  if (ctx->location == nullptr || ctx->location->data == nullptr) return true;
  return CADB_device_present(reinterpret_cast<const char*>(ctx->location->data), ctx->device_cb,
                             ctx->device_user_data) == 1;
}

}  // namespace

// A method without an is_pseudo hook counts as a real generator; one whose hook returns nonzero
// counts as none, so that a real one is still brought up over it.
bool pse_ctx_generator_running() {
  const RAND_METHOD* m = RAND_get_rand_method();
  return m != nullptr && (m->is_pseudo == nullptr || m->is_pseudo() == 0);
}

// The zeroed memory leaves the buffers, callbacks and flags empty. The default method is in place
// from the start, so generate can run before a location is set.
PSE_CTX* PSE_CTX_new() {
  auto* ctx = static_cast<PSE_CTX*>(std::calloc(1, sizeof(PSE_CTX)));
  if (ctx == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE_CTX_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ctx->tag = PSE_CTX_TAG;
  ctx->masks_num = PSE_CTX_MASKS_MAX;
  ctx->sbox_id = PSE_CTX_DEFAULT_SBOX;
  ctx->method = PSE_CTX_get_default_method();
  return ctx;
}

void PSE_CTX_free(PSE_CTX* ctx) {
  if (ctx == nullptr || ctx->tag != PSE_CTX_TAG) return;
  BUFFER_free(ctx->passwd);
  for (BUFFER* b : {ctx->location, ctx->mk_path, ctx->masks_path, ctx->kek_path, ctx->rand_path, ctx->mkey,
                    ctx->masks, ctx->kek, ctx->rand, ctx->stream_data})
    BUFFER_free(b);
  PSE_free(ctx->pse);
  secure_zero(ctx, sizeof *ctx);
  std::free(ctx);
}

// Chooses the method again on each successful call. Parts already in memory stay, and the file
// method prefers them to the files of the new location.
int PSE_CTX_set_path(PSE_CTX* ctx, const char* path, int len) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  if (path == nullptr || !replace(&ctx->location, path, len)) return put(CADB_F_PSE_CTX_SET_PATH);
  ctx->method = is_pkcs11_token(reinterpret_cast<const char*>(ctx->location->data)) ? PSE_CTX_pkcs11_method()
                                                                                      : PSE_CTX_get_default_method();
  return 1;
}

int PSE_CTX_set_mk_path(PSE_CTX* ctx, const char* path, int len) {
  return set_override(ctx, ctx != nullptr ? &ctx->mk_path : nullptr, path, len);
}
int PSE_CTX_set_masks_path(PSE_CTX* ctx, const char* path, int len) {
  return set_override(ctx, ctx != nullptr ? &ctx->masks_path : nullptr, path, len);
}
int PSE_CTX_set_kek_path(PSE_CTX* ctx, const char* path, int len) {
  return set_override(ctx, ctx != nullptr ? &ctx->kek_path : nullptr, path, len);
}
int PSE_CTX_set_rand_path(PSE_CTX* ctx, const char* path, int len) {
  return set_override(ctx, ctx != nullptr ? &ctx->rand_path : nullptr, path, len);
}
int PSE_CTX_set_mkey(PSE_CTX* ctx, const unsigned char* data, int len) {
  return set_part(ctx, ctx != nullptr ? &ctx->mkey : nullptr, data, len);
}
int PSE_CTX_set_masks(PSE_CTX* ctx, const unsigned char* data, int len) {
  return set_part(ctx, ctx != nullptr ? &ctx->masks : nullptr, data, len);
}
int PSE_CTX_set_kek(PSE_CTX* ctx, const unsigned char* data, int len) {
  return set_part(ctx, ctx != nullptr ? &ctx->kek : nullptr, data, len);
}
int PSE_CTX_set_rand(PSE_CTX* ctx, const unsigned char* data, int len) {
  return set_part(ctx, ctx != nullptr ? &ctx->rand : nullptr, data, len);
}

int PSE_CTX_set_passwd(PSE_CTX* ctx, const char* passwd, int len) {
  // BUFFER_free overwrites the old password before it is released.
  return set_override(ctx, ctx != nullptr ? &ctx->passwd : nullptr, passwd, len);
}

int PSE_CTX_set_masks_num(PSE_CTX* ctx, int n) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  // Out-of-range counts are moved to the nearest limit and still give 1: a count of 1 becomes 2,
  // and 20 becomes 8.
  ctx->masks_num = n < PSE_CTX_MASKS_MIN ? PSE_CTX_MASKS_MIN : n > PSE_CTX_MASKS_MAX ? PSE_CTX_MASKS_MAX : n;
  return 1;
}

// The file method uses this choice in generate alone; its read finds the right S-box by trial. An
// unknown id leaves the old choice in place.
int PSE_CTX_set_sbox(PSE_CTX* ctx, int id) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  if (GOSTE_nid2sbox(id) == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  ctx->sbox_id = id;
  return 1;
}

// Null data keeps the stream data set earlier and changes the flags only. PSE_CTX_STREAM_SET is
// added each time, and a failed copy leaves both fields as they were.
int PSE_CTX_set_etoken(PSE_CTX* ctx, const void* data, int len, uint64_t flags) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  if (data != nullptr && !replace(&ctx->stream_data, data, len)) return put(CADB_F_PSE_CTX_SET_PATH);
  ctx->stream_flags = flags | PSE_CTX_STREAM_SET;
  return 1;
}

// Each generated setter stores the pointer as given, so null takes a callback away, and what user
// data points to has to outlive its use by the context.
#define VORNA_PSE_CTX_SETTER(name, field, type, func) \
  int name(PSE_CTX* ctx, type v) {                    \
    if (!tagged(ctx, func)) return 0;                 \
    ctx->field = v;                                   \
    return 1;                                         \
  }
VORNA_PSE_CTX_SETTER(PSE_CTX_set_user_data, user_data, void*, CADB_F_PSE_CTX_SET_PATH)
VORNA_PSE_CTX_SETTER(PSE_CTX_set_passwd_callback, passwd_cb, PSE_CTX_PASSWD_CB, CADB_F_PSE_CTX_SET_PATH)
VORNA_PSE_CTX_SETTER(PSE_CTX_set_rand_callback, rand_cb, RAND_KEY_CB, CADB_F_PSE_CTX_SET_PATH)
VORNA_PSE_CTX_SETTER(PSE_CTX_set_rand_user_data, rand_user_data, void*, CADB_F_PSE_CTX_SET_PATH)
VORNA_PSE_CTX_SETTER(PSE_CTX_set_device_callback, device_cb, CADB_DEVICE_REQUEST_CB, CADB_F_PSE_CTX_SET_DEVICE_CALLBACK)
VORNA_PSE_CTX_SETTER(PSE_CTX_set_device_user_data, device_user_data, void*, CADB_F_PSE_CTX_SET_DEVICE_USERDATA)
VORNA_PSE_CTX_SETTER(PSE_CTX_set_lock_callback, lock_cb, PSE_CTX_LOCK_CB, CADB_F_PSE_CTX_SET_PATH)
#undef VORNA_PSE_CTX_SETTER

void ETOKEN_set_passwd_callback(void*) {}
void RUTOKEN_set_passwd_callback(void*) {}
void TOUCH_MEMORY_set_info_callback(void*) {}

// The next read, generate or free of this context may release the PSE, so a caller that keeps the
// pointer longer needs a reference of its own.
PSE* PSE_CTX_get_pse(PSE_CTX* ctx) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return nullptr;
  return ctx->pse;
}

int PSE_CTX_get_mkey(PSE_CTX* ctx, unsigned char* buf, int* len) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  return give(ctx->mkey, buf, len);
}

int PSE_CTX_get_kek(PSE_CTX* ctx, unsigned char* buf, int* len) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  return give(ctx->kek, buf, len);
}

int PSE_CTX_get_masks(PSE_CTX* ctx, unsigned char* buf, int* len) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  // A new buffer, freed below whether or not the copy succeeds. With a password set, a length
  // query and the copy after it each seal the share anew.
  BUFFER* out = pse_ctx_stored_masks(ctx);
  if (out == nullptr) return put(CADB_F_PSE_CTX_SET_PATH);
  const int ok = give(out, buf, len);
  BUFFER_free(out);
  return ok;
}

int PSE_CTX_get_rand(PSE_CTX* ctx, unsigned char* buf, int* len) {
  if (!tagged(ctx, CADB_F_PSE_CTX_SET_PATH)) return 0;
  if (len == nullptr) return put(CADB_F_PSE_CTX_SET_PATH);
  if (ctx->flags & PSE_CTX_FLAG_STORED_RAND) {
    if (ctx->rand == nullptr || ctx->rand->data == nullptr) {
      *len = 0;
      return 1;
    }
    return give(ctx->rand, buf, len);
  }
  if (!pse_ctx_generator_running()) {
    ERR_set_last_error(LAST_ERROR_RANDOM_SHORT);
    return 0;
  }
  if (*len < PSE_RAND_STATE_SIZE) {
    *len = PSE_RAND_STATE_SIZE;
    return 0;
  }
  *len = PSE_RAND_STATE_SIZE;
  if (buf == nullptr) return 1;
  if (ctx->pse == nullptr || !PSE31_rand_save_state(ctx->pse, buf)) {
    ERR_set_last_error_soft(LAST_ERROR_RANDOM_SHORT);
    return 0;
  }
  return 1;
}

// There is no device check here: the file method builds the parts in memory only, and
// PSE_CTX_write stores them.
int PSE_CTX_generate(PSE_CTX* ctx) {
  if (!tagged(ctx, CADB_F_PSE_CTX_GENERATE)) return 0;
  if (ctx->method == nullptr || ctx->method->generate == nullptr) return 1;
  return ctx->method->generate(ctx) ? 1 : put(CADB_F_PSE_CTX_GENERATE);
}

int PSE_CTX_read(PSE_CTX* ctx) {
  if (!tagged(ctx, CADB_F_PSE_CTX_READ)) return 0;
  // The old PSE goes first, so after a failed read the context holds none rather than one that may
  // no longer match its location.
  PSE_free(ctx->pse);
  ctx->pse = nullptr;
  if (!device_ready(ctx)) return put(CADB_F_PSE_CTX_READ);
  if (ctx->method == nullptr || ctx->method->read == nullptr) return 1;
  const RAND_METHOD* before = RAND_get_rand_method();
  ctx->pse = ctx->method->read(ctx);
  if (ctx->pse != nullptr) return 1;
  {
    // A read that removed the generator puts back the one that ran before.
    LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
    // Test and restore happen under one hold of the lock, so a generator that another reader has
    // brought up in the meantime is not replaced.
    if (RAND_get_rand_method() == nullptr && before != nullptr) RAND_set_rand_method(before);
  }
  return put(CADB_F_PSE_CTX_READ);
}

int PSE_CTX_write(PSE_CTX* ctx) {
  if (!tagged(ctx, CADB_F_PSE_CTX_WRITE)) return 0;
  if (ctx->pse == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return put(CADB_F_PSE_CTX_WRITE);
  }
  if (!device_ready(ctx)) return put(CADB_F_PSE_CTX_WRITE);
  if (ctx->method == nullptr || ctx->method->write == nullptr) return 1;
  return ctx->method->write(ctx) ? 1 : put(CADB_F_PSE_CTX_WRITE);
}

// Needs no opened PSE. The file method leaves the parts and the PSE in memory, so a later write
// puts the files back.
int PSE_CTX_erase(PSE_CTX* ctx) {
  if (!tagged(ctx, CADB_F_PSE_CTX_ERASE)) return 0;
  if (!device_ready(ctx)) return put(CADB_F_PSE_CTX_ERASE);
  if (ctx->method == nullptr || ctx->method->erase == nullptr) return 1;
  return ctx->method->erase(ctx) ? 1 : put(CADB_F_PSE_CTX_ERASE);
}

}  // namespace vorna
