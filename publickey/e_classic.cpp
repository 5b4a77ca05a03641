// The classic cipher records over libcrypto's low-level calls: DES (single,
// two- and three-key EDE, DESX), RC4, RC2, Blowfish, CAST5 and AES-CBC, with
// the stock key, IV and block lengths and IV parameters. IDEA and RC5 are not
// offered (this libcrypto has neither).
#include <climits>
#include <cstring>

#include "core/obj_mac.hpp"
#include "publickey/evp_cipher.hpp"

namespace vorna {
namespace {

// ---- common parts ----
// The IV into oiv (when given), then the working IV; the feedback position
// starts again.
void take_iv(EVP_CIPHER_CTX* ctx, const unsigned char* iv) {
  // A NULL iv restarts from the IV kept in oiv, which the cipher calls never change; they advance
  // only ctx->iv. ECB records have length 0 and skip both copies.
  const int l = ctx->cipher->iv_len;
  if (l > 0) {
    if (iv != nullptr) std::memcpy(ctx->oiv, iv, static_cast<size_t>(l));
    std::memcpy(ctx->iv, ctx->oiv, static_cast<size_t>(l));
  }
  // num is the offset inside the current feedback block for CFB and OFB. A value left over from
  // earlier data would start the new message in the middle of a block.
  ctx->num = 0;
}

// Reduces any nonzero encrypt value to 1, the form of the direction argument that the libcrypto
// calls below take.
int enc_flag(const EVP_CIPHER_CTX* ctx) { return ctx->encrypt ? 1 : 0; }
long len_of(unsigned int len) { return static_cast<long>(len); }

// ---- DES ----
::DES_cblock* cb(unsigned char* p) { return reinterpret_cast<::DES_cblock*>(p); }
// libcrypto's const_DES_cblock is not const-qualified; it only reads through it.
::const_DES_cblock* ccb(const unsigned char* p) {
  return reinterpret_cast<::const_DES_cblock*>(const_cast<unsigned char*>(p));
}

void des_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv);
  // A NULL key keeps the schedule and resets only the IV state, a rule the other init functions
  // share. The direction argument is unused because one DES schedule serves both ways. The key is
  // taken as given, without parity or weak-key tests.
  if (key != nullptr) ::DES_set_key_unchecked(ccb(key), &ctx->c.des);
}

// Two-key EDE uses K1 again as the third key.
void ede_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  // The record's key length picks the third key: 24 means bytes 16..23, and 16 means bytes 0..7
  // again. The same init and mode functions can therefore serve both EDE variants.
  take_iv(ctx, iv);
  if (key == nullptr) return;
  ::DES_set_key_unchecked(ccb(key), &ctx->c.ede.ks1);
  ::DES_set_key_unchecked(ccb(key + 8), &ctx->c.ede.ks2);
  ::DES_set_key_unchecked(ccb(ctx->cipher->key_len == 24 ? key + 16 : key), &ctx->c.ede.ks3);
}

// DESX: the DES key, then the input and output whitening words.
void desx_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv);
  if (key == nullptr) return;
  ::DES_set_key_unchecked(ccb(key), &ctx->c.desx.ks);
  // The 24 key bytes split into 0..7 for the DES schedule, 8..15 for the input whitening and
  // 16..23 for the output whitening.
  std::memcpy(ctx->c.desx.inw, key + 8, 8);
  std::memcpy(ctx->c.desx.outw, key + 16, 8);
}

int des_ecb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  // Only whole blocks are processed. With len = 20 the loop handles offsets 0 and 8 and leaves
  // bytes 16..19 untouched, still returning 1, so the caller must supply multiples of 8.
  for (unsigned int i = 0; i + 8 <= len; i += 8) ::DES_ecb_encrypt(ccb(in + i), cb(out + i), &ctx->c.des, enc_flag(ctx));
  return 1;
}
int ede_ecb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  // The keys go in as ks1, ks2, ks3 for both directions; libcrypto reverses their order itself
  // when decrypting.
  for (unsigned int i = 0; i + 8 <= len; i += 8)
    ::DES_ecb3_encrypt(ccb(in + i), cb(out + i), &ctx->c.ede.ks1, &ctx->c.ede.ks2, &ctx->c.ede.ks3, enc_flag(ctx));
  return 1;
}
// DES_ncbc_encrypt writes the last ciphertext block back into the IV, which DES_cbc_encrypt does
// not do. Without that, data passed in several calls would not chain.
int des_cbc_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::DES_ncbc_encrypt(in, out, len_of(len), &ctx->c.des, cb(ctx->iv), enc_flag(ctx));
  return 1;
}
int ede_cbc_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::DES_ede3_cbc_encrypt(in, out, len_of(len), &ctx->c.ede.ks1, &ctx->c.ede.ks2, &ctx->c.ede.ks3, cb(ctx->iv),
                         enc_flag(ctx));
  return 1;
}
// The whitening words are kept beside the schedule in the context, so each call passes them along
// with the working IV.
int desx_cbc_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::DES_xcbc_encrypt(in, out, len_of(len), &ctx->c.desx.ks, cb(ctx->iv), ccb(ctx->c.desx.inw), ccb(ctx->c.desx.outw),
                     enc_flag(ctx));
  return 1;
}
// Both the IV and num are updated, so a message may be cut at any byte. After 10 bytes from a
// fresh start num is 2, and the next call goes on with the third byte of the second keystream
// block.
int des_cfb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::DES_cfb64_encrypt(in, out, len_of(len), &ctx->c.des, cb(ctx->iv), &ctx->num, enc_flag(ctx));
  return 1;
}
int ede_cfb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::DES_ede3_cfb64_encrypt(in, out, len_of(len), &ctx->c.ede.ks1, &ctx->c.ede.ks2, &ctx->c.ede.ks3, cb(ctx->iv),
                           &ctx->num, enc_flag(ctx));
  return 1;
}
// OFB takes no direction: the keystream does not depend on the data, so encrypting and decrypting
// are the same operation.
int des_ofb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::DES_ofb64_encrypt(in, out, len_of(len), &ctx->c.des, cb(ctx->iv), &ctx->num);
  return 1;
}
int ede_ofb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::DES_ede3_ofb64_encrypt(in, out, len_of(len), &ctx->c.ede.ks1, &ctx->c.ede.ks2, &ctx->c.ede.ks3, cb(ctx->iv),
                           &ctx->num);
  return 1;
}

// ---- RC4 ----
void rc4_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int) {
  // RC4 has no IV and take_iv is not called. Since the key state moves on with the data, only a
  // new key returns the stream to its start; a call with a NULL key changes nothing.
  if (key != nullptr) ::RC4_set_key(&ctx->c.rc4, ctx->cipher->key_len, key);
}
// Input and output follow the length in this libcrypto call, unlike the block cipher calls. The
// same call encrypts and decrypts.
int rc4_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::RC4(&ctx->c.rc4, len, in, out);
  return 1;
}

// ---- RC2: the effective key bits are the key length's (40, 64 or 128) ----
void rc2_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv);
  // Both the number of key bytes and the effective bits come from the record, so key lengths 5, 8
  // and 16 give 40, 64 and 128 bits. The versions in kRc2Versions must keep matching these.
  if (key != nullptr) ::RC2_set_key(&ctx->c.rc2, ctx->cipher->key_len, key, ctx->cipher->key_len * 8);
}
int rc2_ecb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  for (unsigned int i = 0; i + 8 <= len; i += 8) ::RC2_ecb_encrypt(in + i, out + i, &ctx->c.rc2, enc_flag(ctx));
  return 1;
}
int rc2_cbc_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::RC2_cbc_encrypt(in, out, len_of(len), &ctx->c.rc2, ctx->iv, enc_flag(ctx));
  return 1;
}
// As with DES, the feedback state lives in ctx->iv and ctx->num, so consecutive calls continue one
// stream.
int rc2_cfb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::RC2_cfb64_encrypt(in, out, len_of(len), &ctx->c.rc2, ctx->iv, &ctx->num, enc_flag(ctx));
  return 1;
}
int rc2_ofb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::RC2_ofb64_encrypt(in, out, len_of(len), &ctx->c.rc2, ctx->iv, &ctx->num);
  return 1;
}

// RC2-CBC parameters (RFC 2268, RFC 8018): SEQUENCE { rc2ParameterVersion
// INTEGER, iv OCTET STRING }, the version naming the effective key bits.
struct Rc2Version {
  int version;
  const EVP_CIPHER* (*cipher)();
};
// The version is a code and not the bit count: 160 stands for 40 bits, 120 for 64 and 58 for 128.
// Writer and reader share this table, so a change affects both directions.
const Rc2Version kRc2Versions[] = {{160, EVP_rc2_40_cbc}, {120, EVP_rc2_64_cbc}, {58, EVP_rc2_cbc}};

int rc2_set_asn1(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  if (type == nullptr) return 0;
  // Stays 0 when the context's cipher is none of the three RC2-CBC records, which are compared by
  // address; the function then returns 0 without touching type.
  int version = 0;
  for (const auto& v : kRc2Versions)
    if (v.cipher() == ctx->cipher) version = v.version;
  if (version == 0) return 0;
  // INTEGER of one or two content bytes (a leading 0 keeps 160 positive).
  unsigned char der[2 + 4 + 2 + 8];
  int n = 0;
  // Version 160 (0xA0) needs a second content byte: 30 0E 02 02 00 A0 04 08 and the IV, 16 bytes,
  // which just fills der. Version 58 gives 30 0D 02 01 3A 04 08 and the IV, 15 bytes.
  const int ilen = version >= 128 ? 2 : 1;
  der[n++] = 0x30;
  der[n++] = static_cast<unsigned char>(2 + ilen + 2 + 8);
  der[n++] = 0x02;
  der[n++] = static_cast<unsigned char>(ilen);
  if (ilen == 2) der[n++] = 0;
  der[n++] = static_cast<unsigned char>(version);
  der[n++] = 0x04;
  der[n++] = 8;
  // Uses the original IV and not ctx->iv, which CBC has already moved on if data was processed.
  // The receiver needs the starting value.
  std::memcpy(der + n, ctx->oiv, 8);
  n += 8;
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  // ASN1_STRING_set copies the bytes, so the local array may go out of scope.
  if (s != nullptr && !::ASN1_STRING_set(s, der, n)) {
    ::ASN1_STRING_free(s);
    s = nullptr;
  }
  ::ERR_pop_to_mark();
  if (s == nullptr) return 0;
  ASN1_TYPE_set(type, V_ASN1_SEQUENCE, s);
  return 1;
}

// Reads the version and IV; the context's cipher becomes the RC2-CBC record
// of the version's key bits. The IV length, or -1.
int rc2_get_asn1(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  if (type == nullptr) return 0;
  if (type->type != V_ASN1_SEQUENCE || type->value.asn1_string == nullptr) return -1;
  const ::ASN1_STRING* s = type->value.asn1_string;
  const unsigned char* p = s->data;
  const unsigned char* const end = p + s->length;
  Asn1Header h;
  // The SEQUENCE must fill the string exactly, so bytes after it are refused as well as a length
  // that runs past the end.
  if (p == nullptr || !asn1_read_header(p, end - p, &h) || !h.constructed || h.indefinite ||
      h.tag != V_ASN1_SEQUENCE || h.cls != V_ASN1_UNIVERSAL || h.length != end - p - h.hlen)
    return -1;
  p += h.hlen;
  // Up to three content bytes are accepted, which keeps the loop below far from overflowing a
  // long. The last condition keeps the content inside the input.
  if (!asn1_read_header(p, end - p, &h) || h.constructed || h.tag != V_ASN1_INTEGER || h.cls != V_ASN1_UNIVERSAL ||
      h.length < 1 || h.length > 3 || h.length > end - p - h.hlen)
    return -1;
  const unsigned char* c = p + h.hlen;
  if (c[0] & 0x80) return -1;  // negative
  long version = 0;
  // Collects the bytes with the most significant first: 00 A0 becomes 160 and 3A becomes 58.
  for (long i = 0; i < h.length; ++i) version = version << 8 | c[i];
  p = c + h.length;
  // The IV must be the last element and end exactly where the SEQUENCE ends.
  if (!asn1_read_header(p, end - p, &h) || h.constructed || h.tag != V_ASN1_OCTET_STRING ||
      h.cls != V_ASN1_UNIVERSAL || h.length != end - p - h.hlen)
    return -1;
  const int l = ctx->cipher->iv_len;
  if (h.length != l) return -1;
  const EVP_CIPHER* e = nullptr;
  for (const auto& v : kRc2Versions)
    if (v.version == version) e = v.cipher();
  // An unknown version is refused before the context is changed, so every -1 return leaves the IVs
  // and the cipher as they were.
  if (e == nullptr) return -1;
  std::memcpy(ctx->oiv, p + h.hlen, static_cast<size_t>(l));
  std::memcpy(ctx->iv, ctx->oiv, static_cast<size_t>(l));
  // The new record can have another key length, so the key must be set after the parameters are
  // read. With version 160 a context started as EVP_rc2_cbc now has key_len 5, and rc2_init will
  // read 5 key bytes instead of 16.
  ctx->cipher = e;
  return l;
}

// ---- Blowfish ----
void bf_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv);
  // The schedule depends on the key alone and serves both directions; each ECB, CBC or CFB call
  // passes the direction separately.
  if (key != nullptr) ::BF_set_key(&ctx->c.bf, ctx->cipher->key_len, key);
}
int bf_ecb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  for (unsigned int i = 0; i + 8 <= len; i += 8) ::BF_ecb_encrypt(in + i, out + i, &ctx->c.bf, enc_flag(ctx));
  return 1;
}
// ctx->iv is updated in place, so the next call chains on from the last ciphertext block.
int bf_cbc_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::BF_cbc_encrypt(in, out, len_of(len), &ctx->c.bf, ctx->iv, enc_flag(ctx));
  return 1;
}
int bf_cfb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::BF_cfb64_encrypt(in, out, len_of(len), &ctx->c.bf, ctx->iv, &ctx->num, enc_flag(ctx));
  return 1;
}
int bf_ofb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::BF_ofb64_encrypt(in, out, len_of(len), &ctx->c.bf, ctx->iv, &ctx->num);
  return 1;
}

// ---- CAST5 ----
void cast_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv);
  // The key length comes from the record, 16 bytes in the CAST5 records below.
  if (key != nullptr) ::CAST_set_key(&ctx->c.cast, ctx->cipher->key_len, key);
}
int cast_ecb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  for (unsigned int i = 0; i + 8 <= len; i += 8) ::CAST_ecb_encrypt(in + i, out + i, &ctx->c.cast, enc_flag(ctx));
  return 1;
}
int cast_cbc_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::CAST_cbc_encrypt(in, out, len_of(len), &ctx->c.cast, ctx->iv, enc_flag(ctx));
  return 1;
}
int cast_cfb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::CAST_cfb64_encrypt(in, out, len_of(len), &ctx->c.cast, ctx->iv, &ctx->num, enc_flag(ctx));
  return 1;
}
// No direction is passed, for the same reason as in des_ofb_do.
int cast_ofb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::CAST_ofb64_encrypt(in, out, len_of(len), &ctx->c.cast, ctx->iv, &ctx->num);
  return 1;
}

// ---- AES-CBC ----
void aes_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc) {
  take_iv(ctx, iv);
  if (key == nullptr) return;
  const int bits = ctx->cipher->key_len * 8;
  // Unlike the other ciphers here, AES has separate schedules for the two directions. This
  // argument must agree with ctx->encrypt, which aes_cbc_do uses, and a change of direction needs
  // the key to be set again.
  if (enc)
    ::AES_set_encrypt_key(key, bits, &ctx->c.aes);
  else
    ::AES_set_decrypt_key(key, bits, &ctx->c.aes);
}
// Expects whole blocks of 16 bytes. The length goes in without len_of because this call takes an
// unsigned size.
int aes_cbc_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  ::AES_cbc_encrypt(in, out, len, &ctx->c.aes, ctx->iv, enc_flag(ctx));
  return 1;
}

// ---- the records ----
#define IVP EVP_CIPHER_set_asn1_iv, EVP_CIPHER_get_asn1_iv
// Each size is that of the key state a cipher keeps in the context's c member, and it is stored in
// the cipher's records.
constexpr int kSzDes = sizeof(::DES_key_schedule);
constexpr int kSzEde = sizeof(EVP_DES_EDE_STATE);
constexpr int kSzDesx = sizeof(EVP_DESX_STATE);
constexpr int kSzRc4 = sizeof(::RC4_KEY);
constexpr int kSzRc2 = sizeof(::RC2_KEY);
constexpr int kSzBf = sizeof(::BF_KEY);
constexpr int kSzCast = sizeof(::CAST_KEY);
constexpr int kSzAes = sizeof(::AES_KEY);

// The three numbers after the identifier are the block, key and IV lengths. ECB has no IV, so its
// length is 0 and the IV parameter functions are NULL.
constexpr EVP_CIPHER kDesEcb = {NID_DES_ECB, 8, 8, 0, des_init, des_ecb_do, nullptr, kSzDes, nullptr, nullptr, 0};
// This record and the next differ, apart from the identifier, only in the key length, from which
// ede_init tells two keys from three.
constexpr EVP_CIPHER kDesEde = {NID_DES_EDE, 8, 16, 0, ede_init, ede_ecb_do, nullptr, kSzEde, nullptr, nullptr, 0};
constexpr EVP_CIPHER kDesEde3 = {NID_DES_EDE3, 8, 24, 0, ede_init, ede_ecb_do, nullptr, kSzEde, nullptr, nullptr, 0};
// CFB and OFB records give a block length of 1, because these modes take data of any length.
constexpr EVP_CIPHER kDesCfb = {NID_DES_CFB, 1, 8, 8, des_init, des_cfb_do, nullptr, kSzDes, IVP, 0};
constexpr EVP_CIPHER kDesEdeCfb = {NID_DES_EDE_CFB, 1, 16, 8, ede_init, ede_cfb_do, nullptr, kSzEde, IVP, 0};
constexpr EVP_CIPHER kDesEde3Cfb = {NID_DES_EDE3_CFB, 1, 24, 8, ede_init, ede_cfb_do, nullptr, kSzEde, IVP, 0};
constexpr EVP_CIPHER kDesOfb = {NID_DES_OFB, 1, 8, 8, des_init, des_ofb_do, nullptr, kSzDes, IVP, 0};
constexpr EVP_CIPHER kDesEdeOfb = {NID_DES_EDE_OFB, 1, 16, 8, ede_init, ede_ofb_do, nullptr, kSzEde, IVP, 0};
constexpr EVP_CIPHER kDesEde3Ofb = {NID_DES_EDE3_OFB, 1, 24, 8, ede_init, ede_ofb_do, nullptr, kSzEde, IVP, 0};
constexpr EVP_CIPHER kDesCbc = {NID_DES_CBC, 8, 8, 8, des_init, des_cbc_do, nullptr, kSzDes, IVP, 0};
constexpr EVP_CIPHER kDesEdeCbc = {NID_DES_EDE_CBC, 8, 16, 8, ede_init, ede_cbc_do, nullptr, kSzEde, IVP, 0};
constexpr EVP_CIPHER kDesEde3Cbc = {NID_DES_EDE3_CBC, 8, 24, 8, ede_init, ede_cbc_do, nullptr, kSzEde, IVP, 0};
constexpr EVP_CIPHER kDesxCbc = {NID_DESX_CBC, 8, 24, 8, desx_init, desx_cbc_do, nullptr, kSzDesx, IVP, 0};
constexpr EVP_CIPHER kRc4 = {NID_RC4, 1, 16, 0, rc4_init, rc4_do, nullptr, kSzRc4, nullptr, nullptr, 0};
constexpr EVP_CIPHER kRc440 = {NID_RC4_40, 1, 5, 0, rc4_init, rc4_do, nullptr, kSzRc4, nullptr, nullptr, 0};
constexpr EVP_CIPHER kRc2Ecb = {NID_RC2_ECB, 8, 16, 0, rc2_init, rc2_ecb_do, nullptr, kSzRc2, nullptr, nullptr, 0};
constexpr EVP_CIPHER kRc2Cfb = {NID_RC2_CFB, 1, 16, 8, rc2_init, rc2_cfb_do, nullptr, kSzRc2, IVP, 0};
constexpr EVP_CIPHER kRc2Ofb = {NID_RC2_OFB, 1, 16, 8, rc2_init, rc2_ofb_do, nullptr, kSzRc2, IVP, 0};
// The three RC2-CBC records have their own parameter functions because their parameters carry the
// version as well as the IV.
constexpr EVP_CIPHER kRc2Cbc = {NID_RC2_CBC, 8, 16, 8, rc2_init, rc2_cbc_do, nullptr, kSzRc2, rc2_set_asn1,
                                rc2_get_asn1, 0};
constexpr EVP_CIPHER kRc240Cbc = {NID_RC2_40_CBC, 8, 5, 8, rc2_init, rc2_cbc_do, nullptr, kSzRc2, rc2_set_asn1,
                                  rc2_get_asn1, 0};
constexpr EVP_CIPHER kRc264Cbc = {NID_RC2_64_CBC, 8, 8, 8, rc2_init, rc2_cbc_do, nullptr, kSzRc2, rc2_set_asn1,
                                  rc2_get_asn1, 0};
constexpr EVP_CIPHER kBfEcb = {NID_BF_ECB, 8, 16, 0, bf_init, bf_ecb_do, nullptr, kSzBf, nullptr, nullptr, 0};
constexpr EVP_CIPHER kBfCfb = {NID_BF_CFB, 1, 16, 8, bf_init, bf_cfb_do, nullptr, kSzBf, IVP, 0};
constexpr EVP_CIPHER kBfOfb = {NID_BF_OFB, 1, 16, 8, bf_init, bf_ofb_do, nullptr, kSzBf, IVP, 0};
constexpr EVP_CIPHER kBfCbc = {NID_BF_CBC, 8, 16, 8, bf_init, bf_cbc_do, nullptr, kSzBf, IVP, 0};
constexpr EVP_CIPHER kCastEcb = {NID_CAST5_ECB, 8, 16, 0, cast_init, cast_ecb_do, nullptr, kSzCast, nullptr, nullptr, 0};
constexpr EVP_CIPHER kCastCfb = {NID_CAST5_CFB, 1, 16, 8, cast_init, cast_cfb_do, nullptr, kSzCast, IVP, 0};
constexpr EVP_CIPHER kCastOfb = {NID_CAST5_OFB, 1, 16, 8, cast_init, cast_ofb_do, nullptr, kSzCast, IVP, 0};
constexpr EVP_CIPHER kCastCbc = {NID_CAST5_CBC, 8, 16, 8, cast_init, cast_cbc_do, nullptr, kSzCast, IVP, 0};
// The AES records use a 16-byte IV, equal to the block; the other records with an IV use 8 bytes.
constexpr EVP_CIPHER kAes128Cbc = {NID_AES_128_CBC, 16, 16, 16, aes_init, aes_cbc_do, nullptr, kSzAes, IVP, 0};
constexpr EVP_CIPHER kAes256Cbc = {NID_AES_256_CBC, 16, 32, 16, aes_init, aes_cbc_do, nullptr, kSzAes, IVP, 0};
#undef IVP

}  // namespace

// Each accessor returns the address of one constant record, the same on every call. Callers must
// not free it.
const EVP_CIPHER* EVP_des_ecb() { return &kDesEcb; }
const EVP_CIPHER* EVP_des_ede() { return &kDesEde; }
const EVP_CIPHER* EVP_des_ede3() { return &kDesEde3; }
const EVP_CIPHER* EVP_des_cfb() { return &kDesCfb; }
const EVP_CIPHER* EVP_des_ede_cfb() { return &kDesEdeCfb; }
const EVP_CIPHER* EVP_des_ede3_cfb() { return &kDesEde3Cfb; }
const EVP_CIPHER* EVP_des_ofb() { return &kDesOfb; }
const EVP_CIPHER* EVP_des_ede_ofb() { return &kDesEdeOfb; }
const EVP_CIPHER* EVP_des_ede3_ofb() { return &kDesEde3Ofb; }
const EVP_CIPHER* EVP_des_cbc() { return &kDesCbc; }
const EVP_CIPHER* EVP_des_ede_cbc() { return &kDesEdeCbc; }
const EVP_CIPHER* EVP_des_ede3_cbc() { return &kDesEde3Cbc; }
const EVP_CIPHER* EVP_desx_cbc() { return &kDesxCbc; }
const EVP_CIPHER* EVP_rc4() { return &kRc4; }
const EVP_CIPHER* EVP_rc4_40() { return &kRc440; }
const EVP_CIPHER* EVP_rc2_ecb() { return &kRc2Ecb; }
const EVP_CIPHER* EVP_rc2_cfb() { return &kRc2Cfb; }
const EVP_CIPHER* EVP_rc2_ofb() { return &kRc2Ofb; }
// The address identity matters for this and the next two accessors, as rc2_set_asn1 finds the
// version by comparing pointers.
const EVP_CIPHER* EVP_rc2_cbc() { return &kRc2Cbc; }
const EVP_CIPHER* EVP_rc2_40_cbc() { return &kRc240Cbc; }
const EVP_CIPHER* EVP_rc2_64_cbc() { return &kRc264Cbc; }
const EVP_CIPHER* EVP_bf_ecb() { return &kBfEcb; }
const EVP_CIPHER* EVP_bf_cfb() { return &kBfCfb; }
const EVP_CIPHER* EVP_bf_ofb() { return &kBfOfb; }
const EVP_CIPHER* EVP_bf_cbc() { return &kBfCbc; }
const EVP_CIPHER* EVP_cast5_ecb() { return &kCastEcb; }
const EVP_CIPHER* EVP_cast5_cfb() { return &kCastCfb; }
const EVP_CIPHER* EVP_cast5_ofb() { return &kCastOfb; }
const EVP_CIPHER* EVP_cast5_cbc() { return &kCastCbc; }
const EVP_CIPHER* EVP_aes_128_cbc() { return &kAes128Cbc; }
const EVP_CIPHER* EVP_aes_256_cbc() { return &kAes256Cbc; }

}  // namespace vorna
