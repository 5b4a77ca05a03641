// The private-key context's token method and the context form of the checks.
#include "keystore/pkcs11/pkcs11_pkey.hpp"

#include <cstdlib>

#include "core/err.hpp"
#include "keystore/pkcs11/pkcs11_check.hpp"
#include "keystore/pkcs11/pkcs11_keys.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"

namespace vorna {

namespace {

// The initialisers are positional, so generate, read and write must stay in the member order of
// PKEY_CTX_METHOD.
const PKEY_CTX_METHOD pkey_ctx_pkcs11_meth = {"PKEY_CTX pkcs11 method", pkcs11_generate_key_pair,
                                               pkcs11_private_key_read, pkcs11_private_key_write};

// The attached PSE's path, or NULL.
const char* pse_path(PKEY_CTX* ctx) {
  return ctx != nullptr && ctx->pse != nullptr ? ctx->pse->path : nullptr;
}

// Reads ctx without a NULL check. Callers test pse_path(ctx) first in the same || chain, and its
// non-NULL result proves that ctx is set.
const char* key_path(PKEY_CTX* ctx) {
  return ctx->path != nullptr && ctx->path->data != nullptr ? reinterpret_cast<const char*>(ctx->path->data)
                                                            : nullptr;
}

// A record for a token key; the key's reference passes to the record.
PKEY* record_of(EVP_PKEY* key, int flags) {
  // The caller's reference is dropped whether or not the split succeeds, so a caller may neither
  // use nor free key afterwards. The flags are added to those already in the record instead of
  // replacing them.
  PKEY* p = PKEY_split_light(key);
  EVP_PKEY_free(key);
  if (p != nullptr) p->flags |= flags;
  return p;
}

EVP_PKEY* key_of(PKEY_CTX* ctx) { return ctx != nullptr && ctx->pkey != nullptr ? ctx->pkey->key : nullptr; }

}  // namespace

const PKEY_CTX_METHOD* PKEY_CTX_pkcs11_method() { return &pkey_ctx_pkcs11_meth; }

int pkcs11_generate_key_pair(PKEY_CTX* ctx, int type, int param) {
  constexpr int F = PKCS11_F_PKCS11_GENERATE_KEY_PAIR;
  const char* path = pse_path(ctx);
  if (path == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  int flags = 0;
  EVP_PKEY* key = pkcs11_generate_token_key(path, ctx->user_data, type, param, &flags);
  if (key == nullptr) return 0;
  PKEY* p = record_of(key, flags);
  if (p == nullptr) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // The old key goes only once the new record exists, so a failed generation leaves the context
  // with the key it had.
  PKEY_free(ctx->pkey);
  ctx->pkey = p;
  ERR_clear_error();
  return 1;
}

int pkcs11_private_key_read(PKEY_CTX* ctx) {
  constexpr int F = PKCS11_F_PKCS11_PRIVATE_KEY_READ;
  const char* path = pse_path(ctx);
  if (path == nullptr || key_path(ctx) == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Unlike generation, a read drops the old key before it searches. If the name conversion, the
  // lookup or the record then fails, ctx->pkey stays NULL and the old key cannot pass for the one
  // asked for. Missing paths return earlier and leave the old key in place.
  PKEY_free(ctx->pkey);
  ctx->pkey = nullptr;
  char* name = pkcs11_get_obj_id(key_path(ctx), nullptr);
  if (name == nullptr) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  int flags = 0;
  EVP_PKEY* key = pkcs11_read_token_key(path, ctx->user_data, name, ctx->flags, &flags);
  std::free(name);
  if (key == nullptr) return 0;
  PKEY* p = record_of(key, flags);
  if (p == nullptr) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  ctx->pkey = p;
  ERR_clear_error();
  return 1;
}

int pkcs11_private_key_write(PKEY_CTX* ctx, int, int, const PKEY_CTX_METHOD*) {
  constexpr int F = PKCS11_F_PKCS11_PRIVATE_KEY_WRITE;
  const char* path = pse_path(ctx);
  EVP_PKEY* key = key_of(ctx);
  if (path == nullptr || key_path(ctx) == nullptr || key == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  char* name = pkcs11_get_obj_id(key_path(ctx), nullptr);
  if (name == nullptr) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // token_object decides between naming and importing. The key still belongs to the context, so
  // only the name is freed here, and the helper's result goes back without clearing the error
  // queue.
  const int r = key->token_object != nullptr ? pkcs11_name_token_key(key, path, ctx->user_data, name)
                                             : pkcs11_import_key(key, path, ctx->user_data, name);
  std::free(name);
  return r;
}

int pkcs11_kek_test(PKEY_CTX* token, PKEY_CTX* soft) { return pkcs11_kek_check(key_of(token), key_of(soft)); }

int pkcs11_wrap_key_test(PKEY_CTX* token, PKEY_CTX* soft) {
  return pkcs11_wrap_key_check(key_of(token), key_of(soft));
}

}  // namespace vorna
