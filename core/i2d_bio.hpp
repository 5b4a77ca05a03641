// Writing an object's whole DER encoding to a stream or a FILE, for the
// i2d_*_bio and i2d_*_fp rows of the codecs. The encoding goes through one
// buffer that is wiped before release (some of these objects hold keys).
#pragma once

#include <cstdio>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/openssl.hpp"

namespace vorna {

inline constexpr int ASN1_F_ASN1_I2D_BIO = 109;
inline constexpr int ASN1_F_ASN1_I2D_FP = 110;

// Writes the whole DER of x to bp; failures are reported under func.
template <class T, class Q>
int i2d_whole_bio(int (*i2d)(Q*, unsigned char**), ::BIO* bp, T* x, int func = ASN1_F_ASN1_I2D_BIO) {
  const int n = bp != nullptr && x != nullptr ? i2d(x, nullptr) : 0;
  if (n <= 0) {
    VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  auto* buf = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(n)));
  if (buf == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  unsigned char* w = buf;
  int ok = i2d(x, &w) == n ? 1 : 0;
  for (int done = 0; ok && done < n;) {
    const int k = ::BIO_write(bp, buf + done, n - done);
    if (k <= 0)
      ok = 0;
    else
      done += k;
  }
  ::OPENSSL_cleanse(buf, static_cast<size_t>(n));
  CRYPTO_free(buf);
  if (!ok) VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_INTERNAL_ERROR);
  return ok;
}

// The same through a file stream on fp that leaves fp open.
template <class T, class Q>
int i2d_whole_fp(int (*i2d)(Q*, unsigned char**), FILE* fp, T* x) {
  ::BIO* b = fp != nullptr ? vorna::BIO_new_fp(fp, BIO_NOCLOSE) : nullptr;
  if (b == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_I2D_FP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const int ok = i2d_whole_bio(i2d, b, x, ASN1_F_ASN1_I2D_FP);
  ::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr);
  ::BIO_free(b);
  return ok;
}

}  // namespace vorna
