/*
 * Keeps the source of a revocation list and answers questions about the list read from it. A
 * caller sets a path or a buffer, calls CRL_CTX_read to parse it into the held view, and then uses
 * the getters, which have nothing to give until a read has succeeded. Setting a new source leaves
 * the old view in place until the next read. The text getters take their values from the parsed
 * list under the view, either as malloc copies or through printers that fill a caller's buffer.
 * The LDAP_CTX and CRL_VAL records are independent of all this.
 */
#include <cstdlib>
#include <cstring>

#include "certmodel/crl.hpp"
#include "certmodel/t_text.hpp"
#include "certmodel/t_time.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj.hpp"

namespace vorna {

namespace {

// One number in two roles: kLib fills the library slot of an error, kCadbLib the reason slot when
// a called reader or printer failed.
constexpr int kLib = 66;
constexpr int kCadbLib = 66;

// The per-object lock, taken around every access (it guards nothing: a
// context belongs to one thread at a time).
template <class T>
struct Access {
  // The getters take a const context, but locking changes the mutex inside it, hence the
  // const_cast. The destructor runs after the return expression is evaluated, so that expression
  // is still under the lock.
  explicit Access(const T* c) : obj(const_cast<T*>(c)) { CRYPTO_lock_data(obj); }
  ~Access() { CRYPTO_unlock_data(obj); }
  T* obj;
};

// A malloc'd NUL-terminated copy of len bytes.
char* text_copy(const char* p, size_t len) {
  auto* out = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // With len 0 the source is not read and the result is an allocated empty string, so the caller
  // can free it like any other.
  if (len > 0) std::memcpy(out, p, len);
  out[len] = 0;
  return out;
}

// What print wrote on a memory stream, as such a copy; NULL when it failed
// or wrote nothing.
template <class F>
char* printed(F print) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  char* out = nullptr;
  char* data = nullptr;
  if (print(b) == 1) {
    // The stream lends its own memory, which goes away with BIO_free and is passed on with a
    // length, not a terminator; so the text is copied before the stream is released.
    const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &data);
    if (n > 0 && data != nullptr) out = text_copy(data, static_cast<size_t>(n));
  }
  ::BIO_free(b);
  return out;
}

// Checks the whole chain of context, view, list and list body, so that the getters can follow
// ctx->crl->crl->crl without further tests. The error is queued here, and they just return on
// NULL.
const CRL* held(const CRL_CTX* ctx) {
  if (ctx == nullptr || ctx->crl == nullptr || ctx->crl->crl == nullptr || ctx->crl->crl->crl == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return ctx->crl;
}

}  // namespace

CRL_CTX* CRL_CTX_new() {
  auto* ctx = static_cast<CRL_CTX*>(std::calloc(1, sizeof(CRL_CTX)));
  if (ctx == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The mutex has to be ready before the first Access on this context; the zeroed pointers mean no
  // source and no view.
  CRYPTO_lock_data_init(&ctx->lock);
  return ctx;
}

void CRL_CTX_free(CRL_CTX* ctx) {
  if (ctx == nullptr) return;
  BUFFER_free(ctx->buffer);
  BUFFER_free(ctx->path);
  CRL_free(ctx->crl);
  // The mutex goes after the members and before the memory that holds it. No Access on this
  // context may still be alive here.
  CRYPTO_lock_data_destroy(&ctx->lock);
  std::free(ctx);
}

int CRL_CTX_set_path(CRL_CTX* ctx, const char* path) {
  if (ctx == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  Access<CRL_CTX> a(ctx);
  // The old sources are released before the new path is copied. A failed copy therefore leaves the
  // context without a source, and path must not point into bytes the context itself holds.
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
  // The length counts only when there is data: NULL with a negative length still clears the
  // source, while real data with a negative length is refused before anything is dropped.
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
  // The old view goes first, so a failed read leaves no view rather than a stale one. Pointers got
  // earlier from CRL_CTX_get_crl end here.
  CRL_free(ctx->crl);
  ctx->crl = nullptr;
  BUFFER* file = nullptr;
  const BUFFER* src = ctx->buffer;
  // Only a file read here is stored in file. For the context's own buffer it stays NULL, so the
  // release after parsing does not touch the held source, which can be read again.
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

// The pointer stays owned by the context and lasts until the next CRL_CTX_read or CRL_CTX_free.
// Without a context or a view the result is NULL and no error is queued.
CRL* CRL_CTX_get_crl(const CRL_CTX* ctx) {
  if (ctx == nullptr) return nullptr;
  Access<CRL_CTX> a(ctx);
  return ctx->crl;
}

int CRL_CTX_get_version(const CRL_CTX* ctx) {
  // The version is stored in the view itself, so this needs no check of the parsed list below it,
  // unlike the getters that go through held.
  if (ctx == nullptr || ctx->crl == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return -1;
  }
  Access<CRL_CTX> a(ctx);
  return ctx->crl->version;
}

char* CRL_CTX_get_signature_algorithm(const CRL_CTX* ctx, int format) {
  const CRL* crl = held(ctx);
  if (crl == nullptr) return nullptr;
  Access<CRL_CTX> a(ctx);
  // This is the algorithm named inside the signed body of the list, not the one beside the
  // signature.
  const X509_ALGOR* alg = crl->crl->crl->sig_alg;
  const ASN1_OBJECT* obj = alg != nullptr ? alg->algorithm : nullptr;
  if (format == 1) {
    const int nid = OBJ_obj2nid(obj);
    const char* ln = nid != 0 ? OBJ_nid2ln(nid) : nullptr;
    if (ln == nullptr) ln = "Unknown";
    return text_copy(ln, std::strlen(ln));
  }
  char dotted[256];
  const int n = obj != nullptr ? OBJ_obj2txt(dotted, sizeof dotted, obj, 1) : 0;
  // The result is the length of the full text, even if it did not fit. 255 characters fit with
  // their terminator; 256 or more would have been cut, so they count as a failure.
  if (n <= 0 || n >= static_cast<int>(sizeof dotted)) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, kCadbLib);
    return nullptr;
  }
  return text_copy(dotted, static_cast<size_t>(n));
}

char* CRL_CTX_get_this_update(const CRL_CTX* ctx) {
  const CRL* crl = held(ctx);
  if (crl == nullptr) return nullptr;
  Access<CRL_CTX> a(ctx);
  const ::ASN1_TIME* t = crl->crl->crl->lastUpdate;
  return printed([t](::BIO* b) { return vorna::ASN1_TIME_print(b, t); });
}

char* CRL_CTX_get_next_update(const CRL_CTX* ctx) {
  const CRL* crl = held(ctx);
  if (crl == nullptr) return nullptr;
  Access<CRL_CTX> a(ctx);
  const ::ASN1_TIME* t = crl->crl->crl->nextUpdate;
  // Tested before printing because nextUpdate is optional in a list; the _ex variant treats the
  // same case as an error, since it has only 0 to report it with.
  if (t == nullptr) return nullptr;
  return printed([t](::BIO* b) { return vorna::ASN1_TIME_print(b, t); });
}

char* CRL_CTX_get_issuer(const CRL_CTX* ctx, int format) {
  const CRL* crl = held(ctx);
  if (crl == nullptr) return nullptr;
  Access<CRL_CTX> a(ctx);
  const X509_NAME* name = crl->crl->crl->issuer;
  if (format == 1) {
    char line[2048];
    if (X509_NAME_oneline(name, line, sizeof line) == nullptr) {
      VORNA_ERR(kLib, CADB_F_CRL_CTX, kCadbLib);
      return nullptr;
    }
    return text_copy(line, std::strlen(line));
  }
  char* out = printed([name](::BIO* b) { return X509_NAME_print(b, name, 0); });
  // printed gives NULL for empty text as well, and an issuer without entries may print as nothing.
  // The caller then gets an empty string, and NULL only if that allocation fails.
  return out != nullptr ? out : text_copy("", 0);
}

int CRL_CTX_get_signature_algorithm_ex(const CRL_CTX* ctx, unsigned char* out, int* outlen, int format) {
  const CRL* crl = held(ctx);
  if (crl == nullptr) return 0;
  Access<CRL_CTX> a(ctx);
  // Any printer result other than 1, a negative one included, becomes 0, so callers can test the
  // _ex getters as plain true or false.
  return X509_ALGOR_print_ex(crl->crl->crl->sig_alg, out, outlen, format) == 1 ? 1 : 0;
}

int CRL_CTX_get_this_update_ex(const CRL_CTX* ctx, unsigned char* out, int* outlen, int format) {
  const CRL* crl = held(ctx);
  if (crl == nullptr) return 0;
  Access<CRL_CTX> a(ctx);
  return ASN1_TIME_print_ex(crl->crl->crl->lastUpdate, out, outlen, format) == 1 ? 1 : 0;
}

int CRL_CTX_get_next_update_ex(const CRL_CTX* ctx, unsigned char* out, int* outlen, int format) {
  const CRL* crl = held(ctx);
  if (crl == nullptr) return 0;
  Access<CRL_CTX> a(ctx);
  if (crl->crl->crl->nextUpdate == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_CTX, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return ASN1_TIME_print_ex(crl->crl->crl->nextUpdate, out, outlen, format) == 1 ? 1 : 0;
}

int CRL_CTX_get_issuer_ex(const CRL_CTX* ctx, unsigned char* out, int* outlen, int format) {
  const CRL* crl = held(ctx);
  if (crl == nullptr) return 0;
  Access<CRL_CTX> a(ctx);
  return X509_NAME_print_ex(crl->crl->crl->issuer, out, outlen, format) == 1 ? 1 : 0;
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
  // The copy is made before the old host is released, so a failed allocation leaves both host and
  // port as they were, and host may even point into the text held now.
  if (host != nullptr && (copy = BUFFER_fill(host, static_cast<int>(std::strlen(host)))) == nullptr) {
    VORNA_ERR(kLib, CADB_F_LDAP_CTX_SET_HOST, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  BUFFER_free(ctx->host);
  ctx->host = copy;
  // Setting port 389 and later a new host with port 0 keeps 389; a stored port cannot be set back
  // to 0 this way.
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
  // Both members are owned by the record and released with free, so each must be NULL or its own
  // malloc block.
  std::free(v->first);
  std::free(v->second);
  std::free(v);
}

}  // namespace vorna
