// The cipher context: init, update with the partial-block buffer, the final
// step with its padding, and the parameter hooks.
#include <cstring>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"

namespace vorna {

static_assert(sizeof(EVP_CIPHER_STATE) == sizeof(::BF_KEY), "Blowfish's schedule is the largest state");
// The methods keep their state in place inside the context, so a larger one would write past it. A
// new cipher with its own state type needs a term here.
static_assert(sizeof(EVP_CIPHER_STATE) >= sizeof(GOSTE) && sizeof(EVP_CIPHER_STATE) >= sizeof(EVP_DES_EDE_STATE) &&
              sizeof(EVP_CIPHER_STATE) >= sizeof(EVP_DESX_STATE) && sizeof(EVP_CIPHER_STATE) >= sizeof(::RC4_KEY) &&
              sizeof(EVP_CIPHER_STATE) >= sizeof(::RC2_KEY) && sizeof(EVP_CIPHER_STATE) >= sizeof(::CAST_KEY) &&
              sizeof(EVP_CIPHER_STATE) >= sizeof(::AES_KEY));

namespace {

// Processes whole blocks through the method; false when it refused.
bool run(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, int len) {
  // The cast relies on the callers passing a positive len: the update checks inl and emit first,
  // and the final steps pass one block.
  return ctx->cipher->do_cipher(ctx, out, in, static_cast<unsigned int>(len)) != 0;
}

// The common update: the bytes held in buf and the input are processed in
// whole blocks; what remains (hold bytes, at most one block) stays in buf.
// hold_whole keeps a whole last block back (decryption of block ciphers).
void update(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl, bool hold_whole) {
  *outl = 0;
  // Empty or negative input is no error: it writes nothing and leaves the held bytes for the next
  // call.
  if (ctx == nullptr || ctx->cipher == nullptr || inl <= 0) return;
  const int b = ctx->cipher->block_size;
  // With a block size of 1 nothing is ever buffered, and as many bytes come out as went in.
  if (b <= 1) {
    if (run(ctx, out, in, inl)) *outl = inl;
    return;
  }
  const long total = static_cast<long>(ctx->buf_len) + inl;
  long keep = total % b;
  // With b = 8, 8 bytes held and 8 new ones, total is 16 and keep is 0. Decryption raises keep to
  // 8, so the old block goes out and the new one waits.
  if (keep == 0 && hold_whole) keep = b;
  long emit = total - keep;  // whole blocks to write now
  int written = 0;
  if (emit > 0 && ctx->buf_len > 0) {
    // With b = 8, 5 bytes held and 14 new ones, total is 19, keep 3 and emit 16. Three bytes
    // complete the held block, 8 run straight from the input and 3 stay. When decryption holds a
    // whole block, j is 0 and that block runs as it is.
    const int j = b - ctx->buf_len;
    std::memcpy(ctx->buf + ctx->buf_len, in, static_cast<size_t>(j));
    in += j;
    inl -= j;
    // When the method refuses, *outl stays 0 and the length of the held bytes is unchanged.
    if (!run(ctx, out, ctx->buf, b)) return;
    ctx->buf_len = 0;
    out += b;
    written = b;
    emit -= b;
  }
  if (emit > 0) {
    if (!run(ctx, out, in, static_cast<int>(emit))) return;
    in += emit;
    inl -= static_cast<int>(emit);
    written += static_cast<int>(emit);
  }
  // The rest joins the held bytes.
  std::memcpy(ctx->buf + ctx->buf_len, in, static_cast<size_t>(inl));
  // After this an encryption holds 0 to b-1 bytes and a decryption 1 to b. The final steps rely on
  // these ranges.
  ctx->buf_len += inl;
  *outl = written;
}

}  // namespace

void EVP_CIPHER_CTX_init(EVP_CIPHER_CTX* ctx) {
  // Meant for memory that holds no live cipher: the cleanup slot is not called, so state owned by
  // an earlier cipher would be lost.
  if (ctx != nullptr) std::memset(ctx, 0, sizeof(*ctx));
}

void EVP_CIPHER_CTX_cleanup(EVP_CIPHER_CTX* ctx) {
  if (ctx == nullptr) return;
  // The slot goes first, while the state it has to release is still readable.
  if (ctx->cipher != nullptr && ctx->cipher->cleanup != nullptr) ctx->cipher->cleanup(ctx);
  secure_zero(ctx, sizeof(*ctx));
}

void EVP_CipherInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                    const unsigned char* iv, int enc) {
  if (ctx == nullptr) return;
  // Null or the cipher already set keeps the method and its state, so a later call can hand a new
  // key or IV to the same cipher.
  if (cipher != nullptr && cipher != ctx->cipher) {
    // Another method: the old state goes first, so that no method reads
    // state that another one left.
    if (ctx->cipher != nullptr && ctx->cipher->cleanup != nullptr) ctx->cipher->cleanup(ctx);
    secure_zero(&ctx->c, sizeof(ctx->c));
    ctx->sbox = nullptr;
    ctx->num = 0;
    ctx->cipher = cipher;
  }
  if (ctx->cipher == nullptr) return;
  enc = enc != 0 ? 1 : 0;
  // ctx->encrypt still holds the previous direction during this call, so a method's init has to go
  // by its enc argument.
  ctx->cipher->init(ctx, key, iv, enc);
  ctx->encrypt = enc;
  // Bytes held from an unfinished message are dropped here, even when the cipher stays the same.
  ctx->buf_len = 0;
}

void EVP_EncryptInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                     const unsigned char* iv) {
  EVP_CipherInit(ctx, cipher, key, iv, 1);
}

void EVP_DecryptInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                     const unsigned char* iv) {
  EVP_CipherInit(ctx, cipher, key, iv, 0);
}

void EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  // One call can write up to inl + b - 1 bytes: with b = 8 and 7 bytes held, a single new byte
  // releases 8. The out buffer needs that room.
  update(ctx, out, outl, in, inl, false);
}

void EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  // The last whole block may be the padding, which can't be told before the end, so it is held for
  // EVP_DecryptFinal to strip.
  update(ctx, out, outl, in, inl, true);
}

void EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  // A null ctx passes false here and is then turned away by the update itself, after *outl has
  // been zeroed.
  update(ctx, out, outl, in, inl, ctx != nullptr && ctx->encrypt == 0);
}

void EVP_EncryptFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  *outl = 0;
  if (ctx == nullptr || ctx->cipher == nullptr) return;
  const int b = ctx->cipher->block_size;
  if (b <= 1) return;
  // With b = 8 and 5 bytes held, n is 3 and three bytes of value 3 are added. With nothing held a
  // full block of eight 8s goes out, so that the decrypting side finds padding in every case.
  const int n = b - ctx->buf_len;  // 1..b
  std::memset(ctx->buf + ctx->buf_len, n, static_cast<size_t>(n));
  if (run(ctx, out, ctx->buf, b)) *outl = b;
  ctx->buf_len = 0;
}

int EVP_DecryptFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  *outl = 0;
  if (ctx == nullptr || ctx->cipher == nullptr) return 0;
  const int b = ctx->cipher->block_size;
  if (b < 2) return 1;
  // Exactly one whole block must be waiting. Ciphertext of 12 bytes with b = 8 leaves 4, and empty
  // ciphertext leaves 0; both fail here.
  if (ctx->buf_len != b) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_DECRYPTFINAL, EVP_R_WRONG_FINAL_BLOCK_LENGTH);
    return 0;
  }
  unsigned char blk[EVP_MAX_BLOCK_LENGTH];
  // The block is decrypted into a local buffer, so out receives nothing until the padding has been
  // checked.
  if (!run(ctx, blk, ctx->buf, b)) return 0;
  // The pad byte n must lie in 1..b and the last n bytes must all be n: a
  // final 0 is bad padding too (a wrong key ends so about once in 256).
  const int n = blk[b - 1];
  // An n above b would make the loop start below 0, so ok guards the loop as well as the result.
  // With b = 8 and n = 3 the bytes 5, 6 and 7 are compared; n = 8 is valid and yields no data.
  bool ok = n >= 1 && n <= b;
  for (int i = b - n; ok && i < b; ++i) ok = blk[i] == n;
  if (!ok) {
    secure_zero(blk, sizeof(blk));
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_DECRYPTFINAL, EVP_R_BAD_DECRYPT);
    return 0;
  }
  std::memcpy(out, blk, static_cast<size_t>(b - n));
  secure_zero(blk, sizeof(blk));
  *outl = b - n;
  return 1;
}

int EVP_CipherFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  // A null ctx takes the decrypt path, which answers 0.
  if (ctx != nullptr && ctx->encrypt) {
    EVP_EncryptFinal(ctx, out, outl);
    return 1;
  }
  return EVP_DecryptFinal(ctx, out, outl);
}

int EVP_CIPHER_param_to_asn1(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  // A cipher without this hook has no parameters of its own to store, which counts as success and
  // leaves type untouched.
  if (ctx == nullptr || ctx->cipher == nullptr || ctx->cipher->set_asn1_parameters == nullptr) return 1;
  return ctx->cipher->set_asn1_parameters(ctx, type);
}

int EVP_CIPHER_asn1_to_param(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  if (ctx == nullptr || ctx->cipher == nullptr || ctx->cipher->get_asn1_parameters == nullptr) return 1;
  return ctx->cipher->get_asn1_parameters(ctx, type);
}

int EVP_CIPHER_set_asn1_iv(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  if (ctx == nullptr || ctx->cipher == nullptr || type == nullptr) return 0;
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  // The value stored is oiv. EVP_CIPHER_get_asn1_iv is the counterpart and fills both oiv and iv
  // from it.
  if (s != nullptr && !::ASN1_STRING_set(s, ctx->oiv, ctx->cipher->iv_len)) {
    ::ASN1_STRING_free(s);
    s = nullptr;
  }
  ::ERR_pop_to_mark();
  if (s == nullptr) return 0;
  ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, s);
  return 1;
}

int EVP_CIPHER_get_asn1_iv(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  if (ctx == nullptr || ctx->cipher == nullptr || type == nullptr) return 0;
  if (type->type != V_ASN1_OCTET_STRING || type->value.asn1_string == nullptr) return -1;
  const ::ASN1_STRING* s = type->value.asn1_string;
  const int l = ctx->cipher->iv_len;
  // The length must match exactly, neither cut nor padded. A wrong type or length gives -1, while
  // a missing argument gives 0, which is also the length returned for a cipher without an IV.
  if (s->length != l) return -1;
  if (l > 0) std::memcpy(ctx->oiv, s->data, static_cast<size_t>(l));
  std::memcpy(ctx->iv, ctx->oiv, static_cast<size_t>(l));
  return l;
}

int EVP_CIPHER_type(const EVP_CIPHER* cipher) {
  if (cipher == nullptr) return NID_undef;
  // Variants that differ in key length share the identifier of their base cipher: NID_RC4_40 gives
  // NID_RC4. The result therefore can't be used to find the variant again.
  switch (cipher->nid) {
    case NID_RC2_40_CBC:
    case NID_RC2_64_CBC: return NID_RC2_CBC;
    case NID_RC4_40: return NID_RC4;
    default: return cipher->nid;
  }
}

}  // namespace vorna
