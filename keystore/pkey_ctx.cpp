/*
 * Keeps the settings for one private key and runs generation, reading and writing through a method
 * table picked by where the attached PSE lives. The source is either an in-memory buffer or a
 * path, and setting one drops the other. Callers set source, PSE and password first; the entry
 * points at the end then check the tag, call the table's slot and, when it fails, add their own
 * error to the one already queued. Reading and generating leave the record in the context, and
 * writing encodes that same record.
 */
#include "keystore/pkey_ctx.hpp"

#include <cstdlib>
#include <new>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/path.hpp"
#include "core/util.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pse_fname.hpp"

namespace vorna {
namespace {

// The result is 0 in every case, so a caller can queue the error and return its failure value in
// one statement.
int fail(int func, int reason = ERR_R_INTERNAL_ERROR) {
  VORNA_ERR(ERR_LIB_CADB, func, reason);
  return 0;
}

bool tagged(const PKEY_CTX* ctx) { return ctx != nullptr && ctx->tag == PKEY_CTX_TAG; }

const char* text(const BUFFER* b) {
  return b != nullptr && b->data != nullptr ? reinterpret_cast<const char*>(b->data) : nullptr;
}

// A copy by the BUFFER_fill rules; NULL data gives NULL.
bool copy_into(BUFFER** slot, const void* data, int len) {
  // The new copy is made before the old one is released, so after a failed allocation the slot
  // still holds its previous value.
  BUFFER* b = nullptr;
  if (data != nullptr && (b = BUFFER_fill(data, len)) == nullptr) return false;
  BUFFER_free(*slot);
  *slot = b;
  return true;
}

// The token method when the attached PSE lives on a token, else the file
// method.
void select_method(PKEY_CTX* ctx) {
  // Only the PSE's path decides here; the context's own path has no influence on which table is
  // used.
  const bool token = ctx->pse != nullptr && ctx->pse->path != nullptr && is_pkcs11_token(ctx->pse->path);
  ctx->method = token ? PKEY_CTX_pkcs11_method() : PKEY_CTX_default_method();
}

// Takes over the caller's reference to pkey and releases the one held before; NULL just empties
// the slot.
void replace_key(PKEY_CTX* ctx, PKEY* pkey) {
  PKEY_free(ctx->pkey);
  ctx->pkey = pkey;
}

// The key file of the path: a PSE directory keeps its own key in its "keys"
// directory.
const char* key_file(const char* path, char* buf) {
  // The result can be path itself or a name built with buf, so both must stay alive for as long as
  // the name is used.
  if (path != nullptr && CADB_is_dir(path) == 1) return PSE_CTX_pkey_fname(path, buf);
  return path;
}

// The password of the context as the reader's and writer's callback: the
// bytes set on the context before the callback.
void password_source(PKEY_CTX* ctx, pem_password_cb* cb, void** data) {
  // Stored password bytes win over a callback. The callback data is then the context's own buffer
  // and not a copy, so it is valid only until the password is changed.
  if (ctx->passwd != nullptr) {
    *cb = CADB_userdata_passwd_cb;
    *data = ctx->passwd;
  } else {
    *cb = ctx->passwd_cb;
    *data = ctx->passwd_cb != nullptr ? ctx->user_data : nullptr;
  }
}

int generate_key_pair(PKEY_CTX* ctx, int type, int param) {
  if (!tagged(ctx)) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return fail(CADB_F_GENERATE_KEY_PAIR);
  }
  // The new key is made before the held one is released, so a failed generation leaves the
  // previous record in place.
  PKEY* k = PKEY_generate_ex(type, param, ctx->keygen_cb, nullptr, ctx->pse);
  if (k == nullptr) return fail(CADB_F_GENERATE_KEY_PAIR, CADB_R_NESTED);
  replace_key(ctx, k);
  return 1;
}

int private_key_read(PKEY_CTX* ctx) {
  if (!tagged(ctx)) return fail(CADB_F_PRIVATE_KEY_READ);
  // Unlike generation, reading drops the held record first: after a failed read the context has no
  // key. This is also why the result can be stored below without a release.
  replace_key(ctx, nullptr);
  BUFFER* file = nullptr;
  // The buffer comes first, then the path, then the key file of the attached PSE. src only
  // borrows; file is set just when bytes were loaded here, so the release below never touches the
  // context's buffer.
  const BUFFER* src = ctx->buffer;
  if (src == nullptr) {
    char buf[CADB_PATH_BUF];
    const char* name = nullptr;
    if (text(ctx->path) != nullptr)
      name = key_file(text(ctx->path), buf);
    else if (ctx->pse != nullptr && ctx->pse->path != nullptr)
      name = PSE_CTX_pkey_fname(ctx->pse->path, buf);
    if (name == nullptr || (file = BUFFER_read_file(name)) == nullptr) return fail(CADB_F_PRIVATE_KEY_READ);
    src = file;
  }
  PKEY* k = nullptr;
  // Stored bytes go in with their length instead of through password_source, so a password
  // containing zero bytes is also tried whole.
  if (ctx->passwd != nullptr)
    k = PKEY_read(src->data, src->length, ctx->pse, ctx->passwd->data, ctx->passwd->length);
  else
    k = PKEY_read_cb(src->data, src->length, ctx->pse, ctx->passwd_cb, ctx->passwd_cb ? ctx->user_data : nullptr);
  BUFFER_free(file);
  if (k == nullptr) return fail(CADB_F_PRIVATE_KEY_READ, CADB_R_NESTED);
  ctx->pkey = k;
  return 1;
}

int private_key_write(PKEY_CTX* ctx, int format, int form, const PKEY_CTX_METHOD*) {
  // Writing has no fallback to the PSE's key file. A context last given a buffer has lost its path
  // and is refused here.
  if (!tagged(ctx) || text(ctx->path) == nullptr || ctx->pkey == nullptr || ctx->pkey->key == nullptr)
    return fail(CADB_F_PRIVATE_KEY_WRITE);
  pem_password_cb cb = nullptr;
  void* data = nullptr;
  password_source(ctx, &cb, &data);
  // The key is encoded in full before the file is opened, so a wrong password setup or an encoding
  // error leaves an existing key file untouched.
  BUFFER* out = PKEY_get_cb(ctx->pkey, format, form, ctx->pse, cb, data);
  if (out == nullptr) return fail(CADB_F_PRIVATE_KEY_WRITE, CADB_R_NESTED);
  char buf[CADB_PATH_BUF];
  const char* name = key_file(text(ctx->path), buf);
  // A missing name becomes -1, which can never equal the encoded length; a short write fails the
  // same comparison.
  const int n = name != nullptr ? BUFFER_write_file(name, out) : -1;
  const bool ok = n == out->length;
  BUFFER_free(out);
  return ok ? 1 : fail(CADB_F_PRIVATE_KEY_WRITE);
}

constexpr PKEY_CTX_METHOD kFileMethod = {"PKEY_CTX default method", generate_key_pair, private_key_read,
                                         private_key_write};

// The device of the path must be present before a read or write.
bool device_ready(PKEY_CTX* ctx) {
  // Without a path, as after PKEY_CTX_set_buffer, there is no device to ask for.
  if (text(ctx->path) == nullptr) return true;
  return CADB_device_present(text(ctx->path), ctx->device_cb, ctx->device_user_data) == 1;
}

}  // namespace

const PKEY_CTX_METHOD* PKEY_CTX_default_method() { return &kFileMethod; }
const PKEY_CTX_METHOD* PKEY_CTX_get_default_method() { return &kFileMethod; }

PKEY_CTX* PKEY_CTX_new() {
  // The zeroed memory already means no source, no password, no callbacks and no key, so only the
  // non-zero fields are set below.
  auto* ctx = static_cast<PKEY_CTX*>(std::calloc(1, sizeof(PKEY_CTX)));
  if (ctx == nullptr) {
    fail(CADB_F_PKEY_CTX_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ctx->tag = PKEY_CTX_TAG;
  ctx->method = &kFileMethod;
  ctx->references = 1;
  return ctx;
}

void PKEY_CTX_free(PKEY_CTX* ctx) {
  if (ctx == nullptr) return;
  // Only the caller that brings the count down to zero goes on to release the contents.
  if (CRYPTO_add(&ctx->references, -1, CRYPTO_LOCK_EVP_PKEY) > 0) return;
  BUFFER_free(ctx->buffer);
  BUFFER_free(ctx->path);
  BUFFER_free(ctx->passwd);
  PSE_free(ctx->pse);
  PKEY_free(ctx->pkey);
  secure_zero(ctx, sizeof *ctx);
  std::free(ctx);
}

int PKEY_CTX_set_buffer(PKEY_CTX* ctx, const unsigned char* data, int len) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_BUFFER);
  // The path goes even when data is NULL. Both sources are then empty, and a later read uses the
  // key file of the PSE, if one is attached.
  BUFFER_free(ctx->path);
  ctx->path = nullptr;
  return copy_into(&ctx->buffer, data, len) ? 1 : fail(CADB_F_PKEY_CTX_SET_BUFFER, ERR_R_MALLOC_FAILURE);
}

int PKEY_CTX_set_path(PKEY_CTX* ctx, const char* path) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_PATH);
  BUFFER_free(ctx->buffer);
  ctx->buffer = nullptr;
  if (!copy_into(&ctx->path, path, -1)) return fail(CADB_F_PKEY_CTX_SET_PATH, ERR_R_MALLOC_FAILURE);
  if (path != nullptr) select_method(ctx);
  return 1;
}

int PKEY_CTX_set_PSE(PKEY_CTX* ctx, PSE* pse) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_PSE);
  PSE* old = ctx->pse;
  ctx->pse = pse != nullptr ? PSE_dup(pse) : nullptr;  // before the release: pse may be the one held
  PSE_free(old);
  select_method(ctx);
  return 1;
}

// NULL bytes remove the stored password, which lets the password callback take effect again.
int PKEY_CTX_set_passwd(PKEY_CTX* ctx, const unsigned char* passwd, int len) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_PASSWD);
  return copy_into(&ctx->passwd, passwd, len) ? 1 : fail(CADB_F_PKEY_CTX_SET_PASSWD, ERR_R_MALLOC_FAILURE);
}

int PKEY_CTX_set_passwd_callback(PKEY_CTX* ctx, pem_password_cb cb) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_PASSWD_CALLBACK);
  ctx->passwd_cb = cb;
  return 1;
}

int PKEY_CTX_set_user_data(PKEY_CTX* ctx, void* user_data) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_PASSWD_CALLBACK);
  ctx->user_data = user_data;
  return 1;
}

int PKEY_CTX_set_flags(PKEY_CTX* ctx, int flags) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_FLAGS);
  ctx->flags = flags;
  return 1;
}

int PKEY_CTX_set_keygen_callback(PKEY_CTX* ctx, PKEY_GEN_CB cb) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_KEYGEN_CALLBACK);
  ctx->keygen_cb = cb;
  return 1;
}

int PKEY_CTX_set_device_callback(PKEY_CTX* ctx, CADB_DEVICE_REQUEST_CB cb) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_DEVICE_CALLBACK);
  ctx->device_cb = cb;
  return 1;
}

int PKEY_CTX_set_device_user_data(PKEY_CTX* ctx, void* user_data) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_SET_DEVICE_USERDATA);
  ctx->device_user_data = user_data;
  return 1;
}

// The pointer goes stale once the context reads or generates another key or is freed.
PKEY* PKEY_CTX_get_pkey(PKEY_CTX* ctx) { return tagged(ctx) ? ctx->pkey : nullptr; }

int PKEY_CTX_generate_key_pair(PKEY_CTX* ctx, int type, int param) {
  if (!tagged(ctx)) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return fail(CADB_F_PKEY_CTX_GENERATE_KEY_PAIR);
  }
  if (ctx->method->generate_key_pair == nullptr) return 1;
  return ctx->method->generate_key_pair(ctx, type, param) ? 1 : fail(CADB_F_PKEY_CTX_GENERATE_KEY_PAIR, CADB_R_NESTED);
}

int PKEY_CTX_read(PKEY_CTX* ctx) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_READ);
  if (!device_ready(ctx)) return fail(CADB_F_PKEY_CTX_READ);
  if (ctx->method->read == nullptr) return 1;
  return ctx->method->read(ctx) ? 1 : fail(CADB_F_PKEY_CTX_READ, CADB_R_NESTED);
}

int PKEY_CTX_write(PKEY_CTX* ctx, int format, int form) {
  if (!tagged(ctx)) return fail(CADB_F_PKEY_CTX_WRITE);
  if (!device_ready(ctx)) return fail(CADB_F_PKEY_CTX_WRITE);
  if (ctx->method->write == nullptr) return 1;
  return ctx->method->write(ctx, format, form, ctx->method) ? 1 : fail(CADB_F_PKEY_CTX_WRITE, CADB_R_NESTED);
}

}  // namespace vorna
