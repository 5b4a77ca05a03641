/*
 * Computes a keyed MAC in two passes. Keying absorbs one block of key XOR 0x36 and one of key XOR
 * 0x5c into two saved digest states, and the message runs through a working copy of the first.
 * Finishing hashes the inner result onward from a copy of the second. The order is Init, any
 * number of Updates, then Final, which drops both saved states, so Init must run again before the
 * next message. The one-shot calls run that sequence on a context of their own.
 */
#include "publickey/hmac.hpp"

#include <cstring>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"
#include "publickey/names.hpp"

namespace vorna {
namespace {

// Hashes block_size bytes of the key buffer XOR pad into a fresh context.
int pad_context(EVP_MD_CTX* c, const HMAC_CTX* ctx, unsigned char pad) {
  // HMAC_Init has already limited block_size to HMAC_MAX_MD_CBLOCK, which keeps this loop inside
  // both block and the stored key.
  const int bs = ctx->md->block_size;
  unsigned char block[HMAC_MAX_MD_CBLOCK];
  for (int i = 0; i < bs; ++i) block[i] = static_cast<unsigned char>(ctx->key[i] ^ pad);
  int ok = EVP_DigestInit(c, ctx->md) && EVP_DigestUpdate(c, block, static_cast<size_t>(bs));
  secure_zero(block, sizeof block);
  return ok;
}

}  // namespace

// A new context must be zeroed before its first Init, because the stored md may be read and the
// old pad states are cleaned up here.
int HMAC_Init(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md) {
  if (ctx == nullptr) return 0;
  if (md != nullptr) ctx->md = md;
  if (ctx->md == nullptr) return 0;
  const int bs = ctx->md->block_size;
  if (bs < 0 || bs > HMAC_MAX_MD_CBLOCK) return 0;

  if (key != nullptr) {
    if (len < 0) return 0;
    // The pads cover a whole block, so bytes past the key must be zero: a 20-byte key under a
    // 64-byte block is followed by 44 zeros.
    std::memset(ctx->key, 0, sizeof ctx->key);
    if (len > bs) {
      EVP_MD_CTX t;
      unsigned int n = 0;
      if (!EVP_DigestInit(&t, ctx->md) || !EVP_DigestUpdate(&t, key, static_cast<size_t>(len)) ||
          !EVP_DigestFinal(&t, ctx->key, &n)) {
        EVP_MD_CTX_cleanup(&t);
        return 0;
      }
      ctx->key_length = static_cast<int>(n);
    } else {
      std::memcpy(ctx->key, key, static_cast<size_t>(len));
      ctx->key_length = len;
    }
  } else if (md == nullptr) {
    // A fresh computation under the pads already built.
    return EVP_MD_CTX_copy(&ctx->md_ctx, &ctx->i_ctx);
  }

  EVP_MD_CTX_cleanup(&ctx->i_ctx);
  EVP_MD_CTX_cleanup(&ctx->o_ctx);
  if (!pad_context(&ctx->i_ctx, ctx, 0x36) || !pad_context(&ctx->o_ctx, ctx, 0x5c)) return 0;
  return EVP_MD_CTX_copy(&ctx->md_ctx, &ctx->i_ctx);
}

int HMAC_Update(HMAC_CTX* ctx, const unsigned char* data, size_t len) {
  if (ctx == nullptr) return 0;
  return EVP_DigestUpdate(&ctx->md_ctx, data, len);
}

// The working context serves twice: it yields the inner digest into buf, then takes over the outer
// state and hashes buf. The pad states go on failure too, so a restart with neither key nor md
// works only before this call; afterwards, passing the md rebuilds them from the stored key.
int HMAC_Final(HMAC_CTX* ctx, unsigned char* md, unsigned int* len) {
  if (ctx == nullptr) return 0;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  int ok = EVP_DigestFinal(&ctx->md_ctx, buf, &n) && EVP_MD_CTX_copy(&ctx->md_ctx, &ctx->o_ctx) &&
           EVP_DigestUpdate(&ctx->md_ctx, buf, n) && EVP_DigestFinal(&ctx->md_ctx, md, len);
  if (!ok) EVP_MD_CTX_cleanup(&ctx->md_ctx);
  secure_zero(buf, sizeof buf);
  EVP_MD_CTX_cleanup(&ctx->i_ctx);
  EVP_MD_CTX_cleanup(&ctx->o_ctx);
  return ok ? 1 : 0;
}

void HMAC_cleanup(HMAC_CTX* ctx) {
  if (ctx == nullptr) return;
  EVP_MD_CTX_cleanup(&ctx->i_ctx);
  EVP_MD_CTX_cleanup(&ctx->o_ctx);
  EVP_MD_CTX_cleanup(&ctx->md_ctx);
  secure_zero(ctx, sizeof(HMAC_CTX));
}

int HMAC_copy(HMAC_CTX* dst, const HMAC_CTX* src) {
  if (src == nullptr || src->md == nullptr || dst == nullptr) return 0;
  if (dst == src) return 1;
  // Brings over md, key and length; the started digest states are then copied once more by their
  // own routine. If one fails, dst is wiped whole so that no partial keyed state remains.
  std::memcpy(dst, src, sizeof(HMAC_CTX));
  // Contexts that were never started or were already wiped stay empty.
  if ((src->i_ctx.digest != nullptr && !EVP_MD_CTX_copy(&dst->i_ctx, &src->i_ctx)) ||
      (src->o_ctx.digest != nullptr && !EVP_MD_CTX_copy(&dst->o_ctx, &src->o_ctx)) ||
      (src->md_ctx.digest != nullptr && !EVP_MD_CTX_copy(&dst->md_ctx, &src->md_ctx))) {
    secure_zero(dst, sizeof(HMAC_CTX));
    return 0;
  }
  return 1;
}

unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* d, size_t n,
                    unsigned char* md, unsigned int* md_len) {
  // One buffer per thread: a buffer shared by all threads would hand one
  // caller another thread's MAC.
  static thread_local unsigned char tl_md[EVP_MAX_MD_SIZE];
  if (evp_md == nullptr) return nullptr;
  if (md == nullptr) md = tl_md;
  HMAC_CTX c;
  std::memset(&c, 0, sizeof c);
  static const unsigned char empty = 0;
  // A null key becomes an empty key of length 0, whatever key_len says, so Init takes its keying
  // path.
  int ok = HMAC_Init(&c, key != nullptr ? key : &empty, key != nullptr ? key_len : 0, evp_md) &&
           HMAC_Update(&c, d, n) && HMAC_Final(&c, md, md_len);
  HMAC_cleanup(&c);
  return ok ? md : nullptr;
}

// The digest is found through the name registry, so it must have been registered first. Null data
// is accepted only with length 0; a failure at any stage queues one error and returns null.
BUFFER* HMAC_get(int md_nid, const unsigned char* key, int key_len, const unsigned char* data, int data_len) {
  const char* sn = OBJ_nid2sn(md_nid);
  const EVP_MD* md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  BUFFER* b = nullptr;
  if (md != nullptr && key != nullptr && key_len >= 0 && (data != nullptr || data_len == 0) && data_len >= 0 &&
      HMAC(md, key, key_len, data, static_cast<size_t>(data_len), out, &n) != nullptr)
    b = BUFFER_fill(out, static_cast<int>(n));
  secure_zero(out, sizeof out);
  if (b == nullptr) ERR_put_error(66, 234, 66, "n_utils", 1604);
  return b;
}

}  // namespace vorna
