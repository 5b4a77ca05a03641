// PEM sign and seal: a digest signature and an envelope under RSA keys,
// with their output in base64.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certmodel/pem.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

// Checks the key pointer as well as the type, since an EVP_PKEY can have its type set before it
// holds a key.
bool is_rsa(const EVP_PKEY* k) { return k != nullptr && k->type == 6 && k->key.rsa != nullptr; }

}  // namespace

int PEM_SignInit(EVP_MD_CTX* ctx, const EVP_MD* type) { return EVP_DigestInit(ctx, type); }

int PEM_SignUpdate(EVP_MD_CTX* ctx, const unsigned char* d, unsigned int cnt) { return EVP_DigestUpdate(ctx, d, cnt); }

// Signs the digest and writes the signature to sigret as base64 on one line. sigret needs room for
// the text and a NUL: a 128-byte signature takes 172 + 1 bytes. *siglen does not count the NUL.
int PEM_SignFinal(EVP_MD_CTX* ctx, unsigned char* sigret, unsigned int* siglen, EVP_PKEY* pkey) {
  const int size = EVP_PKEY_size(pkey);
  if (size <= 0) return 0;
  std::vector<unsigned char> m;
  try {
    // resize throws when memory is short; the exception is turned into an error code here and does
    // not reach the caller.
    m.resize(static_cast<size_t>(size) + 2);
  } catch (...) {
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_SIGNFINAL, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  unsigned int n = 0;
  if (EVP_SignFinal(ctx, m.data(), &n, pkey) <= 0) return 0;
  *siglen = static_cast<unsigned int>(::EVP_EncodeBlock(sigret, m.data(), static_cast<int>(n)));
  return 1;
}

// Starts the digest, cipher and base64 encoder that PEM_SealUpdate and PEM_SealFinal go on using.
// Returns -1 for a key that is not RSA, 0 or the result of EVP_SealInit on other failures. The
// keys are checked before ctx is touched.
int PEM_SealInit(PEM_ENCODE_SEAL_CTX* ctx, const EVP_CIPHER* type, const EVP_MD* md_type, unsigned char** ek,
                 int* ekl, unsigned char* iv, EVP_PKEY** pubk, int npubk) {
  for (int i = 0; i < npubk; ++i)
    if (!is_rsa(pubk[i])) {
      VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_SEALINIT, PEM_R_PUBLIC_KEY_NO_RSA);
      return -1;
    }
  ctx->encode = ::EVP_ENCODE_CTX_new();
  if (ctx->encode == nullptr) {
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_SEALINIT, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  ::EVP_EncodeInit(ctx->encode);
  std::memset(&ctx->md, 0, sizeof ctx->md);
  EVP_CIPHER_CTX_init(&ctx->cipher);
  if (!EVP_DigestInit(&ctx->md, md_type)) return 0;
  const int r = EVP_SealInit(&ctx->cipher, type, ek, ekl, iv, pubk, npubk);
  if (r <= 0) return r;
  // Each encrypted key becomes its base64 text, in place.
  for (int i = 0; i < npubk; ++i) {
    // The base64 text is longer than the key and would overwrite input not yet read, so the key is
    // copied first. ek[i] must have room for the text and its NUL, 173 bytes for a 128-byte key,
    // and ekl[i] becomes the text length.
    std::vector<unsigned char> raw(ek[i], ek[i] + ekl[i]);
    ekl[i] = ::EVP_EncodeBlock(ek[i], raw.data(), static_cast<int>(raw.size()));
  }
  return r;
}

// The digest runs over the plain text, the encoder over the encrypted bytes. *outl can be 0 after
// a short input, because the cipher and the encoder hold back incomplete blocks until later calls.
void PEM_SealUpdate(PEM_ENCODE_SEAL_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  unsigned char buffer[1600];
  *outl = 0;
  EVP_DigestUpdate(&ctx->md, in, static_cast<size_t>(inl));
  while (inl > 0) {
    // The cipher may release a held block along with the new bytes; 1200 bytes of input leave 400
    // in the buffer for it.
    const int j = inl > 1200 ? 1200 : inl;
    int i = 0, k = 0;
    EVP_EncryptUpdate(&ctx->cipher, buffer, &i, in, j);
    ::EVP_EncodeUpdate(ctx->encode, out, &k, buffer, i);
    *outl += k;
    out += k;
    in += j;
    inl -= j;
  }
  secure_zero(buffer, sizeof buffer);
}

// Flushes the cipher first, passes its last block through the encoder and then flushes the
// encoder; another order would lose the tail. The signature goes to sig as base64 of its own.
int PEM_SealFinal(PEM_ENCODE_SEAL_CTX* ctx, unsigned char* sig, int* sigl, unsigned char* out, int* outl,
                  EVP_PKEY* priv) {
  int ret = 0;
  if (!is_rsa(priv)) {
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_SEALFINAL, PEM_R_PUBLIC_KEY_NO_RSA);
  } else {
    const int size = EVP_PKEY_size(priv);
    std::vector<unsigned char> s(static_cast<size_t>(size > 0 ? size : 1) + 8);
    unsigned char block[EVP_MAX_BLOCK_LENGTH];
    int i = 0, j = 0;
    EVP_EncryptFinal(&ctx->cipher, block, &i);
    ::EVP_EncodeUpdate(ctx->encode, out, &j, block, i);
    *outl = j;
    out += j;
    ::EVP_EncodeFinal(ctx->encode, out, &j);
    *outl += j;
    unsigned int n = 0;
    if (EVP_SignFinal(&ctx->md, s.data(), &n, priv) > 0) {
      *sigl = ::EVP_EncodeBlock(sig, s.data(), static_cast<int>(n));
      ret = 1;
    }
    secure_zero(block, sizeof block);
  }
  // The contexts are released even when the key is refused or signing fails, so ctx needs a new
  // PEM_SealInit before it is used again.
  EVP_MD_CTX_cleanup(&ctx->md);
  EVP_CIPHER_CTX_cleanup(&ctx->cipher);
  ::EVP_ENCODE_CTX_free(ctx->encode);
  ctx->encode = nullptr;
  return ret;
}

}  // namespace vorna
