// RFC 3217 key wraps (Triple-DES, RC2), the GOST variant and the dummy wrap.
//
// The RFC 3217 construction: T = key block || 8-byte check value, encrypted
// under the KEK and a random IV; IV || that, byte-reversed, encrypted again
// under the KEK and the fixed IV. Unwraps work in local buffers and copy the
// key out only after every check passed; the check values are compared in
// constant time.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "publickey/cms_wrap.hpp"
#include "publickey/evp.hpp"
#include "symmetric/gosth.hpp"

namespace vorna {

namespace {

// A working buffer wiped when it goes.
class Scratch {
 public:
  // The vector gets its full size here and never grows, so no reallocation can leave an unwiped
  // copy of key material behind. Functions holding a Scratch can return early without wiping it
  // themselves.
  explicit Scratch(size_t n) : b_(n) {}
  ~Scratch() {
    if (!b_.empty()) secure_zero(b_.data(), b_.size());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  unsigned char* data() { return b_.data(); }

 private:
  std::vector<unsigned char> b_;
};

// Queues the specific reason first and the general one second, so the general reason is the latest
// entry. The constant 0 lets callers write return fail(...).
int fail(int func, int reason) {
  VORNA_ERR(ERR_LIB_PKCS7, func, reason);
  VORNA_ERR(ERR_LIB_PKCS7, func, PKCS7_R_PKCS7_LIB);
  return 0;
}

// For failures of a cipher, digest or random source, where there is no more specific reason to
// queue.
int fail_lib(int func) {
  VORNA_ERR(ERR_LIB_PKCS7, func, PKCS7_R_PKCS7_LIB);
  return 0;
}

// len bytes through the cipher in one update; the produced length.
int run_cipher(const EVP_CIPHER* c, const unsigned char* key, const unsigned char* iv, int enc,
               const unsigned char* in, int len, unsigned char* out) {
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  EVP_CipherInit(&ctx, c, key, iv, enc);
  // No final call follows the update, so n is the whole output. It starts at 0, and double_encrypt
  // and double_decrypt compare the returned count with the length they expect, which turns a short
  // run into a failure.
  int n = 0;
  if (enc)
    EVP_EncryptUpdate(&ctx, out, &n, in, len);
  else
    _EVP_DecryptUpdate(&ctx, out, &n, in, len);
  EVP_CIPHER_CTX_cleanup(&ctx);
  return n;
}

// The two RFC 3217 passes over T (t_len bytes) with the inner IV; out gets
// t_len + 8 bytes.
bool double_encrypt(const EVP_CIPHER* c, const unsigned char* kek, const unsigned char* iv, const unsigned char* t,
                    int t_len, unsigned char* out) {
  const int n = t_len + 8;
  // For a Triple-DES wrap t_len is 32 and n is 40: bytes 0 to 7 of u take the IV and bytes 8 to 39
  // the first ciphertext. The reversal covers all 40 bytes, which moves the IV to the end before
  // the second pass.
  Scratch u(static_cast<size_t>(n));
  std::memcpy(u.data(), iv, 8);
  if (run_cipher(c, kek, iv, 1, t, t_len, u.data() + 8) != t_len) return false;
  std::reverse(u.data(), u.data() + n);
  return run_cipher(c, kek, CMS_WRAP_FIXED_IV, 1, u.data(), n, out) == n;
}

// The reverse: t gets len - 8 bytes.
bool double_decrypt(const EVP_CIPHER* c, const unsigned char* kek, const unsigned char* in, int len,
                    unsigned char* t) {
  Scratch u(static_cast<size_t>(len));
  if (run_cipher(c, kek, CMS_WRAP_FIXED_IV, 0, in, len, u.data()) != len) return false;
  std::reverse(u.data(), u.data() + len);
  // After the reversal the random IV is back in the first 8 bytes of u, so it serves as IV for the
  // rest. With len 40, the 32 bytes from offset 8 decrypt into t.
  return run_cipher(c, kek, u.data(), 0, u.data() + 8, len - 8, t) == len - 8;
}

// The first 8 bytes of SHA-1 of the data.
bool sha1_icv(const unsigned char* d, int len, unsigned char* icv) {
  EVP_MD_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = EVP_DigestInit(&ctx, EVP_sha1()) && EVP_DigestUpdate(&ctx, d, static_cast<size_t>(len)) &&
                  EVP_DigestFinal(&ctx, md, &n) && n == 20;
  // Only a full 20-byte digest is truncated to the check value; on failure icv is left unwritten,
  // so callers must test the result before using it.
  if (ok) std::memcpy(icv, md, 8);
  EVP_MD_CTX_cleanup(&ctx);
  secure_zero(&ctx, sizeof ctx);
  secure_zero(md, sizeof md);
  return ok;
}

// The first 8 bytes of GOST R 34.11-94 (default S-box) of the data.
bool gosth_icv(const unsigned char* d, int len, unsigned char* icv) {
  unsigned char md[32];
  const bool ok = GOSTH(d, static_cast<uint32_t>(len), nullptr, nullptr, md) != nullptr;
  if (ok) std::memcpy(icv, md, 8);
  secure_zero(md, sizeof md);
  return ok;
}

// RAND_bytes here returns the number of bytes produced, so success is a comparison with the
// requested count and not with 1.
bool random_iv(unsigned char* iv) { return RAND_bytes(iv, 8) == 8; }

// The output-length rule: 1 when the buffer holds need bytes; else the need
// is stored.
bool room(unsigned char* out, int* out_len, int need) {
  // Reads *out_len as the buffer size. The wraps and unwraps set it to 0 early so that other
  // failures report 0, and must therefore put the saved size back before calling this. A null out
  // counts as too small, which makes it a way to ask for the length where the caller has not
  // already rejected null.
  if (out != nullptr && *out_len >= need) return true;
  *out_len = need;
  return false;
}

}  // namespace

void _EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* out_len, const unsigned char* in, int in_len) {
  // There is no status to return: a refused call shows only as *out_len being 0, which run_cipher
  // passes on as its count.
  if (out_len == nullptr) return;
  *out_len = 0;
  if (ctx == nullptr || ctx->cipher == nullptr || in_len < 1) return;
  // The update without hold-back runs in the direction set at initialisation.
  EVP_EncryptUpdate(ctx, out, out_len, in, in_len);
}

// ---- Triple-DES ----

int CMS_3des_wrap(const unsigned char* kek, unsigned char* cek, int cek_len, unsigned char* out, int* out_len) {
  constexpr int F = PKCS7_F_CMS_3DES_WRAP;
  if (out_len == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  const int have = *out_len;
  *out_len = 0;
  if (kek == nullptr || cek == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  if (cek_len != 24) return fail(F, PKCS7_R_WRONG_INPUT_LENGTH);
  *out_len = have;
  if (!room(out, out_len, 40)) return fail(F, PKCS7_R_BUFFER_TOO_SMALL);
  *out_len = 0;
  // Parity is set before the check value is computed, so the hash covers the adjusted key and the
  // parity test in CMS_3des_unwrap passes. It comes after the size check, so a call that only asks
  // for the length leaves the caller's key unchanged.
  for (int i = 0; i < 3; i++) ::DES_set_odd_parity(reinterpret_cast<::DES_cblock*>(cek + 8 * i));
  // Holds 24 key bytes and 8 check bytes; the 8-byte IV added by double_encrypt brings the output
  // to 40.
  unsigned char t[32];
  unsigned char iv[8];
  std::memcpy(t, cek, 24);
  const bool ok = sha1_icv(cek, 24, t + 24) && random_iv(iv) && double_encrypt(EVP_des_ede3_cbc(), kek, iv, t, 32, out);
  secure_zero(t, sizeof t);
  secure_zero(iv, sizeof iv);
  if (!ok) {
    // The first or second pass may have written part of the output; room() has already established
    // that 40 bytes are there to clear.
    secure_zero(out, 40);
    return fail_lib(F);
  }
  *out_len = 40;
  return 1;
}

int CMS_3des_unwrap(const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
  constexpr int F = PKCS7_F_CMS_3DES_UNWRAP;
  if (out_len == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  const int have = *out_len;
  *out_len = 0;
  if (kek == nullptr || in == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  if (in_len != 40) return fail(F, PKCS7_R_WRONG_INPUT_LENGTH);
  unsigned char t[32];
  unsigned char icv[8];
  if (!double_decrypt(EVP_des_ede3_cbc(), kek, in, 40, t) || !sha1_icv(t, 24, icv)) {
    secure_zero(t, sizeof t);
    return fail_lib(F);
  }
  // The outcome is collected in reason so that t is wiped in one place. The check value is tested
  // first, then parity, then the buffer size, so the needed length of 24 is reported only for a
  // blob that verified.
  int reason = 0;
  if (::CRYPTO_memcmp(icv, t + 24, 8) != 0) {
    reason = PKCS7_R_ICV_FAILURE;
  } else {
    for (int i = 0; i < 3 && reason == 0; i++)
      if (::DES_check_key_parity(reinterpret_cast<const_DES_cblock*>(t + 8 * i)) != 1) reason = PKCS7_R_BAD_PARITY;
  }
  *out_len = have;
  if (reason == 0 && !room(out, out_len, 24)) reason = PKCS7_R_BUFFER_TOO_SMALL;
  if (reason != 0) {
    // room() has just stored the needed length in this one case, and it must survive; for the
    // other reasons the restored buffer size has to go back to 0.
    if (reason != PKCS7_R_BUFFER_TOO_SMALL) *out_len = 0;
    secure_zero(t, sizeof t);
    return fail(F, reason);
  }
  std::memcpy(out, t, 24);
  secure_zero(t, sizeof t);
  *out_len = 24;
  return 1;
}

// ---- RC2 ----

int CMS_rc2_wrap(const unsigned char* kek, const unsigned char* cek, int cek_len, unsigned char* out, int* out_len) {
  constexpr int F = PKCS7_F_CMS_RC2_WRAP;
  if (out_len == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  const int have = *out_len;
  *out_len = 0;
  if (kek == nullptr || cek == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  if (cek_len < 1 || cek_len > 255) return fail(F, PKCS7_R_WRONG_INPUT_LENGTH);
  // Rounds the length byte plus the CEK up to whole 8-byte blocks. A 16-byte CEK gives 24 / 8 * 8
  // = 24, so need is 40 and pad below is 7; a 7-byte CEK fills one block exactly and pad is 0.
  const int padded = (cek_len + 1 + 7) / 8 * 8;
  const int need = padded + 16;
  *out_len = have;
  if (!room(out, out_len, need)) return fail(F, PKCS7_R_BUFFER_TOO_SMALL);
  *out_len = 0;
  Scratch t(static_cast<size_t>(padded + 8));
  unsigned char iv[8];
  t.data()[0] = static_cast<unsigned char>(cek_len);
  std::memcpy(t.data() + 1, cek, static_cast<size_t>(cek_len));
  const int pad = padded - 1 - cek_len;
  // The padding must be in place before the hash, because the check value covers length byte, CEK
  // and padding. The check value then goes directly after them at offset padded.
  const bool ok = (pad == 0 || RAND_bytes(t.data() + 1 + cek_len, pad) == pad) &&
                  sha1_icv(t.data(), padded, t.data() + padded) && random_iv(iv) &&
                  double_encrypt(EVP_rc2_cbc(), kek, iv, t.data(), padded + 8, out);
  secure_zero(iv, sizeof iv);
  if (!ok) {
    secure_zero(out, static_cast<size_t>(need));
    return fail_lib(F);
  }
  *out_len = need;
  return 1;
}

int CMS_rc2_unwrap(const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
  constexpr int F = PKCS7_F_CMS_RC2_UNWRAP;
  if (out_len == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  const int have = *out_len;
  *out_len = 0;
  if (kek == nullptr || in == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  // IV, at least one key block and the check value.
  if (in_len < 24 || in_len % 8 != 0) return fail(F, PKCS7_R_WRONG_INPUT_LENGTH);
  const int t_len = in_len - 8;  // key blocks and check value
  Scratch t(static_cast<size_t>(t_len));
  unsigned char icv[8];
  if (!double_decrypt(EVP_rc2_cbc(), kek, in, in_len, t.data()) || !sha1_icv(t.data(), t_len - 8, icv))
    return fail_lib(F);
  if (::CRYPTO_memcmp(icv, t.data() + t_len - 8, 8) != 0) return fail(F, PKCS7_R_ICV_FAILURE);
  const int n = t.data()[0];
  const int m = in_len - 17;  // bytes of CEK and padding
  // Padding completes one block, so 0 to 7 bytes are possible. For in_len 40, m is 23: a length
  // byte of 16 leaves 7 and passes, 15 leaves 8 and 24 leaves -1, and both are refused.
  if (m - n < 0 || m - n > 7) return fail(F, PKCS7_R_BAD_PADDING);
  *out_len = have;
  // The buffer must hold m bytes, not n, because the padding is copied as well: 23 bytes for a
  // 16-byte CEK, although *out_len ends as 16.
  if (!room(out, out_len, m)) return fail(F, PKCS7_R_BUFFER_TOO_SMALL);
  std::memcpy(out, t.data() + 1, static_cast<size_t>(m));
  *out_len = n;
  return 1;
}

// ---- GOST ----

int _CMS_gost_wrap(const unsigned char* kek, const unsigned char* iv, const unsigned char* cek, int cek_len,
                   unsigned char* out, int* out_len, const EVP_CIPHER* cipher) {
  constexpr int F = PKCS7_F_CMS_GOST_WRAP;
  if (out_len == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  const int have = *out_len;
  *out_len = 0;
  // Unlike the Triple-DES and RC2 wraps, a null out is refused here as a null parameter. To learn
  // the needed 48, pass a real pointer with a smaller length.
  if (kek == nullptr || iv == nullptr || cek == nullptr || out == nullptr || cipher == nullptr)
    return fail(F, PKCS7_R_NULL_PARAMETER);
  if (cek_len != 32) return fail(F, PKCS7_R_WRONG_INPUT_LENGTH);
  *out_len = have;
  if (!room(out, out_len, 48)) return fail(F, PKCS7_R_BUFFER_TOO_SMALL);
  *out_len = 0;
  unsigned char t[40];
  std::memcpy(t, cek, 32);
  const bool ok = gosth_icv(cek, 32, t + 32) && double_encrypt(cipher, kek, iv, t, 40, out);
  secure_zero(t, sizeof t);
  if (!ok) {
    secure_zero(out, 48);
    return fail_lib(F);
  }
  *out_len = 48;
  return 1;
}

int CMS_gost_wrap(const unsigned char* kek, const unsigned char* cek, int cek_len, unsigned char* out, int* out_len,
                  const EVP_CIPHER* cipher) {
  unsigned char iv[8];
  if (!random_iv(iv)) {
    // The IV is drawn before any argument is checked, so this path has to handle a null out_len
    // itself; the remaining checks are left to _CMS_gost_wrap.
    if (out_len != nullptr) *out_len = 0;
    return fail_lib(PKCS7_F_CMS_GOST_WRAP);
  }
  const int r = _CMS_gost_wrap(kek, iv, cek, cek_len, out, out_len, cipher);
  secure_zero(iv, sizeof iv);
  return r;
}

int CMS_gost_unwrap(const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out, int* out_len,
                    const EVP_CIPHER* cipher) {
  constexpr int F = PKCS7_F_CMS_GOST_UNWRAP;
  if (out_len == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  const int have = *out_len;
  *out_len = 0;
  if (kek == nullptr || in == nullptr || cipher == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  if (in_len != 48) return fail(F, PKCS7_R_WRONG_INPUT_LENGTH);
  unsigned char t[40];
  unsigned char icv[8];
  if (!double_decrypt(cipher, kek, in, 48, t) || !gosth_icv(t, 32, icv)) {
    secure_zero(t, sizeof t);
    return fail_lib(F);
  }
  // Same order as in CMS_3des_unwrap, without a parity step: the size check runs only once the
  // check value matches.
  int reason = ::CRYPTO_memcmp(icv, t + 32, 8) != 0 ? PKCS7_R_ICV_FAILURE : 0;
  *out_len = have;
  if (reason == 0 && !room(out, out_len, 32)) reason = PKCS7_R_BUFFER_TOO_SMALL;
  if (reason != 0) {
    if (reason != PKCS7_R_BUFFER_TOO_SMALL) *out_len = 0;
    secure_zero(t, sizeof t);
    return fail(F, reason);
  }
  std::memcpy(out, t, 32);
  secure_zero(t, sizeof t);
  *out_len = 32;
  return 1;
}

// ---- dummy ----

int CMS_dummy_wrap(const unsigned char* kek, const unsigned char* cek, int cek_len, unsigned char* out, int* out_len,
                   const EVP_CIPHER* cipher) {
  constexpr int F = PKCS7_F_CMS_DUMMY_WRAP;
  if (out == nullptr || out_len == nullptr) {
    if (out_len != nullptr) *out_len = 0;
    return fail_lib(F);
  }
  const int have = *out_len;
  *out_len = 0;
  if (kek == nullptr || cek == nullptr || cipher == nullptr || cek_len < 0) return fail(F, PKCS7_R_NULL_PARAMETER);
  const int b = cipher->block_size;
  // Rounds up to whole cipher blocks: with a block size of 8, a 20-byte CEK needs 27 / 8 * 8 = 24.
  // A block size of 1 needs no rounding.
  const int need = b <= 1 ? cek_len : (cek_len + b - 1) / b * b;
  *out_len = have;
  if (!room(out, out_len, need)) return fail(F, PKCS7_R_BUFFER_TOO_SMALL);
  *out_len = cek_len > 0 ? run_cipher(cipher, kek, nullptr, 1, cek, cek_len, out) : 0;
  return 1;
}

int CMS_dummy_unwrap(const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out, int* out_len,
                     const EVP_CIPHER* cipher) {
  constexpr int F = PKCS7_F_CMS_DUMMY_UNWRAP;
  if (out_len == nullptr) return fail(F, PKCS7_R_NULL_PARAMETER);
  const int have = *out_len;
  *out_len = 0;
  if (kek == nullptr || in == nullptr || cipher == nullptr || in_len < 0) return fail(F, PKCS7_R_NULL_PARAMETER);
  Scratch w(static_cast<size_t>(in_len) + EVP_MAX_BLOCK_LENGTH);
  // The output length is known only after decrypting, so the work goes to a local buffer and the
  // caller's buffer is measured against n afterwards. Empty input skips the cipher and gives n =
  // 0, yet room() still requires a non-null out.
  const int n = in_len > 0 ? run_cipher(cipher, kek, nullptr, 0, in, in_len, w.data()) : 0;
  *out_len = have;
  if (!room(out, out_len, n)) return fail(F, PKCS7_R_BUFFER_TOO_SMALL);
  if (n > 0) std::memcpy(out, w.data(), static_cast<size_t>(n));
  *out_len = n;
  return 1;
}

}  // namespace vorna
