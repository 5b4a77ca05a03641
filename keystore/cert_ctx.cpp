/*
 * Loads a certificate from memory, a file or a PKCS#11 token into a context, writes it back and
 * renders its fields. Buffer and path are alternative sources: setting one drops the other, and
 * read and write go through the method table held in the context. The field getters need a
 * successful read first, since they share one check that a parsed certificate is present. Plain
 * getters return newly allocated text that the caller frees, while the _ex getters fill a caller's
 * buffer.
 */
#include "keystore/cert_ctx.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "certmodel/t_text.hpp"
#include "certmodel/t_time.hpp"
#include "certmodel/t_x509.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/err.hpp"
#include "core/path.hpp"
#include "core/util.hpp"
#include "keystore/pkcs11/pkcs11_cadb.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
// Same value as kLib, but certificate_read passes it as the reason code when parsing fails.
constexpr int kCadbLib = 66;

const CERT_CTX_METHOD kFileMethod = {"CERT_CTX default method", certificate_read, certificate_write};

// Always returns 0, so an int function can record the error and leave in one statement.
int fail(int func, int reason) {
  VORNA_ERR(kLib, func, reason);
  return 0;
}

// The view of a context, or NULL with (66, func, 12).
const CERT* held(const CERT_CTX* ctx, int func) {
  // The check stops at cert_info. Its validity and key may still be null, so code that looks
  // inside them tests for that itself.
  if (ctx == nullptr || ctx->cert == nullptr || ctx->cert->x509 == nullptr || ctx->cert->x509->cert_info == nullptr) {
    fail(func, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return ctx->cert;
}

// Works from a length, so the source needs no terminator, and n = 0 gives an empty string rather
// than null. Null means that the allocation failed.
char* text_copy(const void* data, size_t n) {
  auto* s = static_cast<char*>(std::malloc(n + 1));
  if (s == nullptr) {
    fail(CADB_F_CERT_READ, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (n > 0) std::memcpy(s, data, n);
  s[n] = '\0';
  return s;
}

// What print wrote on a memory stream, as new text; NULL when empty.
template <class F>
char* bio_text(F print) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  char* out = nullptr;
  // Only a return of exactly 1 counts as success; after any other value the text already written
  // is dropped.
  if (print(b) == 1) {
    BUFFER* got = ::BIO_ctrl_pending(b) > 0 ? BUFFER_bio_read(b, 0) : nullptr;
    if (got != nullptr && got->length > 0) out = text_copy(got->data, static_cast<size_t>(got->length));
    BUFFER_free(got);
  }
  ::BIO_free(b);
  return out;
}

char* time_text(const CERT_CTX* ctx, bool after) {
  const CERT* c = held(ctx, CADB_F_CERT_READ);
  if (c == nullptr || c->x509->cert_info->validity == nullptr) return nullptr;
  const ::ASN1_TIME* t = after ? c->x509->cert_info->validity->notAfter : c->x509->cert_info->validity->notBefore;
  return bio_text([t](::BIO* b) { return vorna::ASN1_TIME_print(b, t); });
}

// Mode 1 gives the long name, with "Unknown" as the fallback; every other mode gives the dotted
// identifier, cut to 256 characters.
char* algor_text(const X509_ALGOR* a, int mode) {
  if (mode == 1) {
    const char* ln = algor_long_name(a, "Unknown");
    return ln != nullptr ? text_copy(ln, std::strlen(ln)) : nullptr;
  }
  std::string dotted = algor_dotted(a);
  if (dotted.size() > 256) dotted.resize(256);
  return text_copy(dotted.data(), dotted.size());
}

char* name_text(const X509_NAME* name, int format) {
  if (format == 1) {
    char buf[2048];
    if (X509_NAME_oneline(name, buf, sizeof buf) == nullptr) return nullptr;
    return text_copy(buf, std::strlen(buf));
  }
  char* out = bio_text([name](::BIO* b) { return X509_NAME_print(b, name, 0); });
  // bio_text returns null when nothing was printed, so an empty name is turned into an empty
  // string here instead of looking like an error.
  return out != nullptr ? out : text_copy("", 0);
}

// The caller-buffer protocol over bytes already made.
int copy_out(const unsigned char* data, int size, unsigned char* buf, int* len) {
  // For 900 bytes of data, a null buf sets *len to 900 and returns 1. A buffer with *len = 500 is
  // left untouched, *len becomes 900 and the result is 0, so the caller can enlarge it and retry.
  // With *len = 1024 the bytes are copied and *len drops to 900.
  if (buf == nullptr) {
    *len = size;
    return 1;
  }
  if (*len < size) {
    *len = size;
    return 0;
  }
  if (size > 0) std::memcpy(buf, data, static_cast<size_t>(size));
  *len = size;
  return 1;
}

// Checks len and the certificate once for all _ex getters, so print can rely on a non-null
// cert_info; its result is returned unchanged.
template <class F>
int printer_ex(const CERT_CTX* ctx, int* len, F print) {
  if (len == nullptr) return fail(CADB_F_COPY_OUT, ERR_R_INTERNAL_ERROR);
  const CERT* c = held(ctx, CADB_F_COPY_OUT);
  if (c == nullptr) return 0;
  return print(c->x509->cert_info);
}

}  // namespace

const CERT_CTX_METHOD* CERT_CTX_get_default_method() { return &kFileMethod; }

CERT_CTX* CERT_CTX_new() {
  // Zeroed memory leaves buffer, path and cert null, which the setters and CERT_CTX_free depend
  // on.
  auto* ctx = static_cast<CERT_CTX*>(std::calloc(1, sizeof(CERT_CTX)));
  if (ctx == nullptr) {
    fail(CADB_F_CERT_CTX_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ctx->method = &kFileMethod;
  return ctx;
}

void CERT_CTX_free(CERT_CTX* ctx) {
  if (ctx == nullptr) return;
  BUFFER_free(ctx->buffer);
  BUFFER_free(ctx->path);
  CERT_free(ctx->cert);
  std::free(ctx);
}

int CERT_CTX_set_buffer(CERT_CTX* ctx, const void* data, int length) {
  if (ctx == nullptr || (data == nullptr && length > 0) || length < 0) return fail(CADB_F_CERT_CTX_NEW, ERR_R_INTERNAL_ERROR);
  // Copied before the old source is released: a failed allocation leaves the context as it was,
  // and data may even point into the old buffer.
  BUFFER* copy = BUFFER_fill(data, length);
  if (copy == nullptr) return fail(CADB_F_CERT_CTX_NEW, ERR_R_MALLOC_FAILURE);
  // Without a path certificate_write has no target and fails until one is set again.
  BUFFER_free(ctx->path);
  ctx->path = nullptr;
  BUFFER_free(ctx->buffer);
  ctx->buffer = copy;
  return 1;
}

int CERT_CTX_set_path(CERT_CTX* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return fail(CADB_F_CERT_CTX_NEW, ERR_R_INTERNAL_ERROR);
  BUFFER* copy = BUFFER_fill(path, -1);
  if (copy == nullptr) return fail(CADB_F_CERT_CTX_NEW, ERR_R_MALLOC_FAILURE);
  BUFFER_free(ctx->buffer);
  ctx->buffer = nullptr;
  // A certificate already loaded stays, so one read from a buffer can be saved by setting a file
  // path and then writing.
  BUFFER_free(ctx->path);
  ctx->path = copy;
  ctx->method = is_pkcs11_token(path) ? CERT_CTX_pkcs11_method() : &kFileMethod;
  return 1;
}

int CERT_CTX_set_category(CERT_CTX* ctx, int category) {
  if (ctx == nullptr) return fail(CADB_F_CERT_CTX_SET_CATEGORY, ERR_R_INTERNAL_ERROR);
  // Only stored; certificate_read and certificate_write do not consult it.
  ctx->category = category;
  return 1;
}

int CERT_CTX_read(CERT_CTX* ctx) {
  if (ctx == nullptr) return fail(CADB_F_CERT_CTX_READ, ERR_R_INTERNAL_ERROR);
  // The device check applies only when the path is the source; a buffer needs no device.
  if (ctx->buffer == nullptr && ctx->path != nullptr &&
      CADB_device_present(reinterpret_cast<const char*>(ctx->path->data), nullptr, nullptr) <= 0) {
    return fail(CADB_F_CERT_CTX_READ, ERR_R_INTERNAL_ERROR);
  }
  // A method without a reader counts as success, so a return of 1 does not by itself prove that a
  // certificate is loaded.
  if (ctx->method == nullptr || ctx->method->read == nullptr) return 1;
  return ctx->method->read(ctx);
}

int CERT_CTX_write(CERT_CTX* ctx, int format) {
  if (ctx == nullptr) return fail(CADB_F_CERT_CTX_WRITE, ERR_R_INTERNAL_ERROR);
  if (ctx->method == nullptr || ctx->method->write == nullptr) return 1;
  return ctx->method->write(ctx, format);
}

// The pointer still belongs to the context: certificate_read and CERT_CTX_free both release it.
// Null is returned without recording an error.
CERT* CERT_CTX_get_cert(const CERT_CTX* ctx) { return ctx != nullptr ? ctx->cert : nullptr; }

int certificate_read(CERT_CTX* ctx) {
  if (ctx == nullptr) return fail(CADB_F_CERT_READ, ERR_R_INTERNAL_ERROR);
  // The old certificate goes first, so a failed read leaves the context empty rather than holding
  // stale data.
  CERT_free(ctx->cert);
  ctx->cert = nullptr;
  BUFFER* file = nullptr;
  const BUFFER* src = ctx->buffer;
  // file is set only for bytes loaded here, so freeing it later never touches the context's own
  // buffer.
  if (src == nullptr && ctx->path != nullptr) src = file = BUFFER_read_file(reinterpret_cast<const char*>(ctx->path->data));
  if (src == nullptr) return fail(CADB_F_CERT_READ, ERR_R_INTERNAL_ERROR);
  ctx->cert = CERT_read_buffer(0, src->data != nullptr ? src->data : reinterpret_cast<const unsigned char*>(""),
                               src->length, -1);
  BUFFER_free(file);
  if (ctx->cert == nullptr) return fail(CADB_F_CERT_READ, kCadbLib);
  return 1;
}

int certificate_write(CERT_CTX* ctx, int format) {
  if (ctx == nullptr || ctx->path == nullptr || ctx->cert == nullptr) {
    return fail(CADB_F_CERTIFICATE_WRITE, ERR_R_INTERNAL_ERROR);
  }
  BUFFER* enc = CERT_get(ctx->cert, format);
  const bool ok = enc != nullptr && BUFFER_write_file(reinterpret_cast<const char*>(ctx->path->data), enc) > 0;
  BUFFER_free(enc);
  return ok ? 1 : fail(CADB_F_CERTIFICATE_WRITE, ERR_R_INTERNAL_ERROR);
}

int CERT_CTX_get_version(const CERT_CTX* ctx) {
  const CERT* c = held(ctx, CADB_F_CERT_READ);
  // -1 tells a missing certificate apart from a version number.
  return c != nullptr ? c->version : -1;
}

int CERT_CTX_get_key_strength(const CERT_CTX* ctx) {
  const CERT* c = held(ctx, CADB_F_CERT_READ);
  return c != nullptr ? c->key_bits : -1;
}

char* CERT_CTX_get_serial_number(const CERT_CTX* ctx, int mode) {
  const CERT* c = held(ctx, CADB_F_CERT_READ);
  if (c == nullptr) return nullptr;
  if ((mode != 0 && mode != 1) || c->serial == nullptr || c->serial->length <= 0) {
    fail(CADB_F_CERT_READ, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // Bytes 01 AB give "01:ab" in mode 0 and "01AB" in mode 1; other modes were rejected above.
  const char* digits = mode == 0 ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < c->serial->length; ++i) {
    if (mode == 0 && i > 0) s += ':';
    s += digits[c->serial->data[i] >> 4];
    s += digits[c->serial->data[i] & 15];
  }
  return text_copy(s.data(), s.size());
}

char* CERT_CTX_get_not_before(const CERT_CTX* ctx) { return time_text(ctx, false); }
char* CERT_CTX_get_not_after(const CERT_CTX* ctx) { return time_text(ctx, true); }

char* CERT_CTX_get_signature_algorithm(const CERT_CTX* ctx, int mode) {
  const CERT* c = held(ctx, CADB_F_CERT_READ);
  return c != nullptr ? algor_text(c->x509->cert_info->signature, mode) : nullptr;
}

char* CERT_CTX_get_pubkey_algorithm(const CERT_CTX* ctx, int mode) {
  const CERT* c = held(ctx, CADB_F_CERT_READ);
  if (c == nullptr) return nullptr;
  const X509_PUBKEY* k = c->x509->cert_info->key;
  // A missing key is passed on as a null algorithm.
  return algor_text(k != nullptr ? k->algor : nullptr, mode);
}

char* CERT_CTX_get_issuer(const CERT_CTX* ctx, int format) {
  const CERT* c = held(ctx, CADB_F_CERT_READ);
  return c != nullptr ? name_text(c->x509->cert_info->issuer, format) : nullptr;
}

char* CERT_CTX_get_subject(const CERT_CTX* ctx, int format) {
  const CERT* c = held(ctx, CADB_F_CERT_READ);
  return c != nullptr ? name_text(c->x509->cert_info->subject, format) : nullptr;
}

int CERT_CTX_get_not_before_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format) {
  // Unlike the plain getter, a missing validity is handed to the printer as a null time.
  return printer_ex(ctx, len, [&](X509_CINF* ci) {
    return ASN1_TIME_print_ex(ci->validity != nullptr ? ci->validity->notBefore : nullptr, buf, len, format);
  });
}

int CERT_CTX_get_not_after_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format) {
  return printer_ex(ctx, len, [&](X509_CINF* ci) {
    return ASN1_TIME_print_ex(ci->validity != nullptr ? ci->validity->notAfter : nullptr, buf, len, format);
  });
}

int CERT_CTX_get_signature_algorithm_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format) {
  return printer_ex(ctx, len, [&](X509_CINF* ci) { return X509_ALGOR_print_ex(ci->signature, buf, len, format); });
}

int CERT_CTX_get_pubkey_algorithm_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format) {
  return printer_ex(ctx, len, [&](X509_CINF* ci) {
    return X509_ALGOR_print_ex(ci->key != nullptr ? ci->key->algor : nullptr, buf, len, format);
  });
}

int CERT_CTX_get_serial_number_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format) {
  return printer_ex(ctx, len, [&](X509_CINF* ci) { return ASN1_INTEGER_print_ex(ci->serialNumber, buf, len, format); });
}

int CERT_CTX_get_issuer_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format) {
  // Here format is interpreted by X509_NAME_print_ex, not by name_text.
  return printer_ex(ctx, len, [&](X509_CINF* ci) { return X509_NAME_print_ex(ci->issuer, buf, len, format); });
}

int CERT_CTX_get_subject_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format) {
  return printer_ex(ctx, len, [&](X509_CINF* ci) { return X509_NAME_print_ex(ci->subject, buf, len, format); });
}

int CERT_CTX_get_encoded_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format) {
  return printer_ex(ctx, len, [&](X509_CINF*) {
    // Each call encodes afresh, so a size query followed by a fetch encodes twice.
    BUFFER* enc = CERT_get(ctx->cert, format);
    if (enc == nullptr) return 0;
    const int ok = copy_out(enc->data, enc->length, buf, len);
    BUFFER_free(enc);
    return ok;
  });
}

}  // namespace vorna
