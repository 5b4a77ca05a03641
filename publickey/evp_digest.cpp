// Digest contexts, and signing and verifying a finished digest with a key.
#include <cstring>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "core/util.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

// The digest operations report nothing; a missing context or method only
// fails instead of crashing.
int EVP_DigestInit(EVP_MD_CTX* ctx, const EVP_MD* type) {
  // On a missing argument ctx stays as it was, including a digest already running in it.
  if (ctx == nullptr || type == nullptr) return 0;
  // The bytes are overwritten without calling the old digest's cleanup slot. That lets ctx be raw
  // stack memory, but a context still holding heap parts, as the GOST 28147-89 MAC does, must go
  // through EVP_MD_CTX_cleanup first.
  std::memset(ctx, 0, sizeof(EVP_MD_CTX));
  ctx->digest = type;
  return type->init(&ctx->md);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  if (ctx == nullptr || ctx->digest == nullptr) return 0;
  return ctx->digest->update(&ctx->md, data, count);
}

int EVP_DigestFinal(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  if (ctx == nullptr || ctx->digest == nullptr || md == nullptr) {
    // A missing md ends the digest too: the context is wiped and the call can't be repeated with a
    // buffer. The cleanup accepts a null ctx.
    EVP_MD_CTX_cleanup(ctx);
    return 0;
  }
  int ret = ctx->digest->final(md, &ctx->md);
  // This has to come before the cleanup, which zeroes ctx->digest. The length is the table's, for
  // example 32 for EVP_sha256.
  if (size != nullptr) *size = static_cast<unsigned int>(ctx->digest->md_size);
  EVP_MD_CTX_cleanup(ctx);
  return ret;
}

int EVP_MD_CTX_copy(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
  if (in == nullptr || in->digest == nullptr || out == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_MD_CTX_COPY, EVP_R_INPUT_NOT_INITIALIZED);
    return 0;
  }
  // Copying a context onto itself must stop here, because memcpy needs separate areas and a copy
  // slot would replace heap parts that are still in use.
  if (out == in) return 1;
  // The plain copy comes first and the copy slot then repairs what must not be shared. As in
  // EVP_DigestInit, whatever out held before is not released.
  std::memcpy(out, in, sizeof(EVP_MD_CTX));
  if (in->digest->copy != nullptr) return in->digest->copy(out, in);
  return 1;
}

void EVP_MD_CTX_cleanup(EVP_MD_CTX* ctx) {
  if (ctx == nullptr || ctx->digest == nullptr) return;
  // The slot runs before the wipe because it may need pointers from the state. The wipe also
  // clears ctx->digest, which turns a second cleanup into a no-op.
  if (ctx->digest->cleanup != nullptr) ctx->digest->cleanup(ctx);
  secure_zero(ctx, sizeof(EVP_MD_CTX));
}

namespace {

// The key's type must be one of the first four entries before the first 0.
bool key_type_allowed(const EVP_MD* md, const EVP_PKEY* pkey) {
  if (pkey == nullptr) return false;
  // The bound of four matters for EVP_dss1, which fills four entries. A row that starts with 0,
  // such as md_null, accepts no key.
  for (int i = 0; i < 4 && md->required_pkey_type[i] != 0; ++i)
    if (md->required_pkey_type[i] == pkey->type) return true;
  return false;
}

// Finishes a copy of ctx into md; the length of the digest, or -1.
int finish_copy(const EVP_MD_CTX* ctx, unsigned char* md) {
  // tmp needs no init since the copy overwrites it whole. Finishing tmp instead of ctx leaves the
  // running digest open, so a caller can add data and sign or verify again.
  EVP_MD_CTX tmp;
  if (!EVP_MD_CTX_copy(&tmp, ctx)) return -1;
  unsigned int len = 0;
  EVP_DigestFinal(&tmp, md, &len);
  return static_cast<int>(len);
}

}  // namespace

int EVP_SignFinal(EVP_MD_CTX* ctx, unsigned char* sig, unsigned int* siglen, EVP_PKEY* pkey) {
  if (siglen != nullptr) *siglen = 0;
  unsigned char m[EVP_MAX_MD_SIZE];
  int m_len = finish_copy(ctx, m);
  // Past this point ctx and ctx->digest are known to be set, since the copy fails without them.
  if (m_len < 0) return 0;
  const EVP_MD* md = ctx->digest;
  int ret = 0;
  if (!key_type_allowed(md, pkey)) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_SIGNFINAL, EVP_R_WRONG_PUBLIC_KEY_TYPE);
  } else if (pkey->token_method != nullptr && pkey->token_method->sign != nullptr) {
    // The token's slot is told how much room the buffer has.
    unsigned int room = static_cast<unsigned int>(EVP_PKEY_size(pkey));
    // A token's sign function takes precedence over the digest's own slot and receives the whole
    // pkey, while the slot below gets the bare key pointer. room goes in as the capacity and comes
    // back as the length.
    ret = pkey->token_method->sign(md->type, m, static_cast<unsigned int>(m_len), sig, &room, pkey);
    if (siglen != nullptr) *siglen = ret ? room : 0;
  } else if (md->sign == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_SIGNFINAL, EVP_R_NO_SIGN_FUNCTION_CONFIGURED);
  } else {
    ret = md->sign(md->type, m, static_cast<unsigned int>(m_len), sig, siglen, pkey->key.ptr);
  }
  secure_zero(m, sizeof m);
  return ret;
}

// The result has more than two values: the RSA slot, for example, gives 1 for a match, 0 for a
// mismatch and -1 when it could not check. Callers must compare with 1, as -1 also counts as true.
int EVP_VerifyFinal(EVP_MD_CTX* ctx, const unsigned char* sig, unsigned int siglen, EVP_PKEY* pkey) {
  const EVP_MD* md = ctx != nullptr ? ctx->digest : nullptr;
  if (md == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_MD_CTX_COPY, EVP_R_INPUT_NOT_INITIALIZED);
    return -1;
  }
  if (!key_type_allowed(md, pkey)) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_VERIFYFINAL, EVP_R_WRONG_PUBLIC_KEY_TYPE);
    return -1;
  }
  if (md->verify == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_VERIFYFINAL, EVP_R_NO_VERIFY_FUNCTION_CONFIGURED);
    return 0;
  }
  unsigned char m[EVP_MAX_MD_SIZE];
  int m_len = finish_copy(ctx, m);
  if (m_len < 0) return -1;
  int ret = md->verify(md->type, m, static_cast<unsigned int>(m_len), sig, siglen, pkey->key.ptr);
  secure_zero(m, sizeof m);
  return ret;
}

int EVP_PKEY_fix_digest(const EVP_PKEY* key, int md_nid) {
  // Without a key there is no type to choose by, so the digest asked for is kept.
  if (key == nullptr) return md_nid;
  return pkey_fix_digest_by_type(key->type, md_nid);
}

}  // namespace vorna
