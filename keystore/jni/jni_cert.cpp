// The certificate work of the PKCS11Wrapper natives (no callback record: the
// token layer asks its default PIN callback).
#include "certmodel/cert_split.hpp"
#include "certmodel/x509.hpp"
#include "core/err.hpp"
#include "core/util.hpp"
#include "keystore/cert_ctx.hpp"
#include "keystore/jni/jni_wrapper.hpp"

namespace vorna {

namespace {

int fail(int func, int reason = ERR_R_INTERNAL_ERROR) {
  VORNAerr(func, reason);
  return 0;
}

}  // namespace

BUFFER* jni_get_certificate(const char* path, int* category) {
  constexpr int F = VORNA_F_NATIVE_GET_CERTIFICATE;
  CERT_CTX* c = CERT_CTX_new();
  if (c == nullptr) {
    fail(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  BUFFER* der = nullptr;
  const CERT* cert = nullptr;
  if (!CERT_CTX_set_path(c, path) || !CERT_CTX_read(c) || (cert = CERT_CTX_get_cert(c)) == nullptr ||
      cert->x509 == nullptr || (der = x2der(cert->x509, reinterpret_cast<::i2d_of_void*>(&i2d_X509))) == nullptr) {
    fail(F);
  } else if (category != nullptr) {
    *category = c->category;
  }
  CERT_CTX_free(c);
  return der;
}

int jni_add_certificate(const char* path, const unsigned char* der, int len, int category) {
  constexpr int F = VORNA_F_NATIVE_ADD_CERTIFICATE;
  if (der == nullptr || len <= 0) return fail(F);
  CERT_CTX* c = CERT_CTX_new();
  if (c == nullptr) return fail(F, ERR_R_MALLOC_FAILURE);
  // Bytes that are not a certificate stop here, before anything is written.
  const bool ok = CERT_CTX_set_buffer(c, der, len) == 1 && CERT_CTX_read(c) == 1 && CERT_CTX_get_cert(c) != nullptr &&
                  CERT_CTX_set_path(c, path) == 1 && CERT_CTX_set_category(c, category) == 1 &&
                  CERT_CTX_write(c, 1) == 1;
  if (!ok) fail(F);
  CERT_CTX_free(c);
  return ok ? 1 : 0;
}

}  // namespace vorna
