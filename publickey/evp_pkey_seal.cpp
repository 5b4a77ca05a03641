// The RSA envelope: a content key encrypted to RSA public keys with PKCS#1
// padding (libcrypto's RSA core), and seal/open of a cipher context with it.
#include <cstring>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

// libcrypto's RSA_PKCS1_PADDING (the wrapper header does not keep the macro).
constexpr int kPkcs1Padding = 1;

// Returns the ciphertext length, and out must have room for RSA_size bytes. The padding takes at
// least 11 bytes, so a 2048-bit key accepts at most 256 - 11 = 245. Failure is 0 for a refused
// record but -1 from libcrypto, so callers test for <= 0.
int EVP_PKEY_encrypt(unsigned char* out, const unsigned char* key, int key_len, EVP_PKEY* pub) {
  if (pub == nullptr || pub->type != 6 || pub->key.rsa == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_ENCRYPT, EVP_R_PUBLIC_KEY_NOT_RSA);
    return 0;
  }
  ::ERR_set_mark();
  const int n = ::RSA_public_encrypt(key_len, key, out, pub->key.rsa, kPkcs1Padding);
  ::ERR_pop_to_mark();
  return n;
}

int EVP_PKEY_decrypt(unsigned char* out, const unsigned char* in, int in_len, EVP_PKEY* priv) {
  if (priv == nullptr || priv->type != 6 || priv->key.rsa == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_DECRYPT, EVP_R_PUBLIC_KEY_NOT_RSA);
    return -1;
  }
  ::ERR_set_mark();
  // The pop that follows drops libcrypto's own errors, so the return value alone tells of a
  // failure here.
  const int n = ::RSA_private_decrypt(in_len, in, out, priv->key.rsa, kPkcs1Padding);
  ::ERR_pop_to_mark();
  return n;
}

// Returns npubk on success, 0 when the setup fails and -1 when a recipient's key cannot be used.
// Each ek[i] needs room for the RSA size of pubk[i], and iv receives fresh random bytes if the
// cipher uses one.
int EVP_SealInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, unsigned char** ek, int* ekl, unsigned char* iv,
                 EVP_PKEY** pubk, int npubk) {
  if (npubk < 1 || ctx == nullptr) return 0;
  // The cipher is set without a key first, because its IV and key lengths are needed below. A null
  // cipher keeps the one already in ctx.
  if (cipher != nullptr) EVP_EncryptInit(ctx, cipher, nullptr, nullptr);
  if (ctx->cipher == nullptr) return 0;
  unsigned char key[EVP_MAX_KEY_LENGTH];
  if (RAND_bytes(key, sizeof key) != static_cast<int>(sizeof key)) return 0;
  const int iv_len = ctx->cipher->iv_len;
  if (iv_len > 0 && (iv == nullptr || RAND_bytes(iv, iv_len) != iv_len)) {
    secure_zero(key, sizeof key);
    return 0;
  }
  EVP_EncryptInit(ctx, nullptr, key, iv);
  int result = npubk;
  for (int i = 0; i < npubk; i++) {
    // Every recipient gets the same content key, cut to the cipher's key length. After a failure
    // the later ekl entries stay unwritten, though ctx is already keyed.
    ekl[i] = EVP_PKEY_encrypt(ek[i], key, ctx->cipher->key_len, pubk[i]);
    if (ekl[i] <= 0) {
      result = -1;
      break;
    }
  }
  secure_zero(key, sizeof key);
  return result;
}

int EVP_SealFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  EVP_EncryptFinal(ctx, out, outl);
  EVP_CIPHER_CTX_cleanup(ctx);
  return 1;
}

int EVP_OpenInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* ek, int ekl,
                 const unsigned char* iv, EVP_PKEY* priv) {
  // The function table has no entry of its own: the refusal is reported as
  // the decryption's.
  if (priv == nullptr || priv->type != 6 || priv->key.rsa == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_DECRYPT, EVP_R_PUBLIC_KEY_NOT_RSA);
    return -1;
  }
  if (cipher != nullptr) EVP_DecryptInit(ctx, cipher, nullptr, nullptr);
  if (ctx->cipher == nullptr) return 0;
  const size_t size = static_cast<size_t>(::RSA_size(priv->key.rsa)) + 2;
  auto* key = static_cast<unsigned char*>(CRYPTO_malloc(size));
  if (key == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_DECRYPT, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  const int n = EVP_PKEY_decrypt(key, ek, ekl, priv);
  int ok = 0;
  // The recovered length must match exactly: 16 bytes for a cipher with a 32-byte key give 0, and
  // ctx gets no key.
  if (n > 0 && n == ctx->cipher->key_len) {
    EVP_DecryptInit(ctx, nullptr, key, iv);
    ok = 1;
  }
  secure_zero(key, size);
  CRYPTO_free(key);
  return ok;
}

int EVP_OpenFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  // The result is kept across the cleanup, after which ctx must be initialised again before reuse.
  const int r = EVP_DecryptFinal(ctx, out, outl);
  EVP_CIPHER_CTX_cleanup(ctx);
  return r;
}

}  // namespace vorna
