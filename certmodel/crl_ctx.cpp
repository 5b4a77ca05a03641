#include <cstdlib>
#include <cstring>

#include "certmodel/crl.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
constexpr int kCadbLib = 66;

// The per-object lock, taken around every access (it guards nothing: a
// context belongs to one thread at a time).
template <class T>
struct Access {
  explicit Access(const T* c) : obj(const_cast<T*>(c)) { CRYPTO_lock_data(obj); }
  ~Access() { CRYPTO_unlock_data(obj); }
  T* obj;
};

}  // namespace

CRL_CTX* CRL_CTX_new() {
  auto* ctx = static_cast<CRL_CTX*>(std::calloc(1, sizeof(CRL_CTX)));
  if (ctx == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  CRYPTO_lock_data_init(&ctx->lock);
  return ctx;
}

void CRL_CTX_free(CRL_CTX* ctx) {
  if (ctx == nullptr) return;
  BUFFER_free(ctx->buffer);
  BUFFER_free(ctx->path);
  CRL_free(ctx->crl);
  CRYPTO_lock_data_destroy(&ctx->lock);
  std::free(ctx);
}

int CRL_CTX_set_path(CRL_CTX* ctx, const char* path) {
  if (ctx == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  Access<CRL_CTX> a(ctx);
  BUFFER_free(ctx->buffer);
  ctx->buffer = nullptr;
  BUFFER_free(ctx->path);
  ctx->path = nullptr;
  if (path == nullptr) return 1;
  if ((ctx->path = BUFFER_fill(path, static_cast<int>(std::strlen(path)))) == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

int CRL_CTX_set_buffer(CRL_CTX* ctx, const void* data, int length) {
  if (ctx == nullptr || (data != nullptr && length < 0)) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  Access<CRL_CTX> a(ctx);
  BUFFER_free(ctx->path);
  ctx->path = nullptr;
  BUFFER_free(ctx->buffer);
  ctx->buffer = nullptr;
  if (data == nullptr) return 1;
  if ((ctx->buffer = BUFFER_fill(data, length)) == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

int CRL_CTX_read(CRL_CTX* ctx) {
  if (ctx == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  Access<CRL_CTX> a(ctx);
  CRL_free(ctx->crl);
  ctx->crl = nullptr;
  BUFFER* file = nullptr;
  const BUFFER* src = ctx->buffer;
  if (src == nullptr && ctx->path != nullptr) src = file = BUFFER_read_file(reinterpret_cast<char*>(ctx->path->data));
  if (src == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  ctx->crl = CRL_read_buffer(CADB_FORMAT_DETECT, src->data, src->length, -1);
  BUFFER_free(file);
  if (ctx->crl == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, kCadbLib);
    return 0;
  }
  return 1;
}

CRL* CRL_CTX_get_crl(const CRL_CTX* ctx) {
  if (ctx == nullptr) return nullptr;
  Access<CRL_CTX> a(ctx);
  return ctx->crl;
}

int CRL_CTX_get_version(const CRL_CTX* ctx) {
  if (ctx == nullptr || ctx->crl == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return -1;
  }
  Access<CRL_CTX> a(ctx);
  return ctx->crl->version;
}

LDAP_CTX* LDAP_CTX_new() {
  auto* ctx = static_cast<LDAP_CTX*>(std::calloc(1, sizeof(LDAP_CTX)));
  if (ctx == nullptr) {
    VORNA_ERR(kLib, CADB_F_LDAP_CTX_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  CRYPTO_lock_data_init(&ctx->lock);
  return ctx;
}

void LDAP_CTX_free(LDAP_CTX* ctx) {
  if (ctx == nullptr) return;
  BUFFER_free(ctx->host);
  CRYPTO_lock_data_destroy(&ctx->lock);
  std::free(ctx);
}

int LDAP_CTX_set_host(LDAP_CTX* ctx, const char* host, int port) {
  if (ctx == nullptr) {
    VORNA_ERR(kLib, CADB_F_LDAP_CTX_SET_HOST, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  Access<LDAP_CTX> a(ctx);
  BUFFER* copy = nullptr;
  if (host != nullptr && (copy = BUFFER_fill(host, static_cast<int>(std::strlen(host)))) == nullptr) {
    VORNA_ERR(kLib, CADB_F_LDAP_CTX_SET_HOST, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  BUFFER_free(ctx->host);
  ctx->host = copy;
  if (port != 0) ctx->port = port;
  return 1;
}

CRL_VAL* CRL_VAL_new() {
  auto* v = static_cast<CRL_VAL*>(std::calloc(1, sizeof(CRL_VAL)));
  if (v == nullptr) VORNA_ERR(kLib, CADB_F_CRL_VAL_NEW, ERR_R_MALLOC_FAILURE);
  return v;
}

void CRL_VAL_free(CRL_VAL* v) {
  if (v == nullptr) return;
  std::free(v->first);
  std::free(v->second);
  std::free(v);
}

}  // namespace vorna
