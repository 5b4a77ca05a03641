// RFC 2631 KEK generation and public-key validation.
#include <cstring>
#include <memory>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/asn1_type.hpp"
#include "core/bn.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "publickey/cms_wrap.hpp"
#include "publickey/dh.hpp"
#include "publickey/gosts.hpp"
#include "publickey/x942.hpp"

namespace vorna {

// Derives key-encryption keys by hashing a shared secret together with a DER record, and checks
// public keys for subgroup membership. X942_kek_generate calls kek_round once per digest-sized
// block; each round builds a fresh X942_OTHER_INFO, encodes it, and hashes the secret followed by
// the encoding. The encoders run twice, first to measure and then to write, so the buffer is sized
// exactly. The records own their parts and release them through their free functions.
// X942_pubkey_validation stands apart and works on OpenSSL bignums.
X942_KEY_SPECIFIC_INFO* X942_KEY_SPECIFIC_INFO_new() {
  auto* a = static_cast<X942_KEY_SPECIFIC_INFO*>(::OPENSSL_zalloc(sizeof(X942_KEY_SPECIFIC_INFO)));
  if (a != nullptr) a->counter = ::ASN1_OCTET_STRING_new();
  if (a == nullptr || a->counter == nullptr) {
    ::OPENSSL_free(a);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X942_KEY_SPECIFIC_INFO_NEW, ASN1_R_X942_NO_MEMORY);
    return nullptr;
  }
  return a;
}

void X942_KEY_SPECIFIC_INFO_free(X942_KEY_SPECIFIC_INFO* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->algorithm);
  ::ASN1_OCTET_STRING_free(a->counter);
  ::OPENSSL_free(a);
}

X942_OTHER_INFO* X942_OTHER_INFO_new() {
  auto* a = static_cast<X942_OTHER_INFO*>(::OPENSSL_zalloc(sizeof(X942_OTHER_INFO)));
  if (a != nullptr) {
    a->keyInfo = X942_KEY_SPECIFIC_INFO_new();
    a->suppPubInfo = ::ASN1_OCTET_STRING_new();
  }
  // The record starts zeroed and the free functions accept null parts, so a half-built record can
  // be released whole here. partyAInfo stays null because it is optional; the other two parts are
  // mandatory.
  if (a == nullptr || a->keyInfo == nullptr || a->suppPubInfo == nullptr) {
    X942_OTHER_INFO_free(a);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X942_OTHER_INFO_NEW, ASN1_R_X942_NO_MEMORY);
    return nullptr;
  }
  return a;
}

void X942_OTHER_INFO_free(X942_OTHER_INFO* a) {
  if (a == nullptr) return;
  X942_KEY_SPECIFIC_INFO_free(a->keyInfo);
  ::ASN1_OCTET_STRING_free(a->partyAInfo);
  ::ASN1_OCTET_STRING_free(a->suppPubInfo);
  ::OPENSSL_free(a);
}

namespace {

// Tells a writing call from a measuring one: a null pp or a null *pp means only the length is
// wanted, and no buffer is allocated for the caller.
bool writing(unsigned char** pp) { return pp != nullptr && *pp != nullptr; }

// Content length of KeySpecificInfo, or -1.
int ksi_content(const X942_KEY_SPECIFIC_INFO* a) {
  const int o = i2d_ASN1_OBJECT(a->algorithm, nullptr);
  const int c = vorna::i2d_ASN1_OCTET_STRING(a->counter, nullptr);
  if (a->algorithm == nullptr || o <= 0 || a->counter == nullptr || c <= 0) return -1;
  // With an 11-byte OID body the object takes 13 bytes and the 4-byte counter takes 6, giving 19.
  return o + c;
}

// Length of [tag] EXPLICIT { OCTET STRING }, or -1.
int explicit_octets(const ::ASN1_OCTET_STRING* s, int tag, unsigned char** pp) {
  const int inner = vorna::i2d_ASN1_OCTET_STRING(s, nullptr);
  if (inner <= 0) return -1;
  // The tag number is below 31 and so fits one byte: a 4-byte string has inner = 6, and the
  // wrapper adds a tag and a length byte for a total of 8.
  const int total = ::ASN1_object_size(1, inner, tag);
  if (writing(pp)) {
    ::ASN1_put_object(pp, 1, inner, tag, V_ASN1_CONTEXT_SPECIFIC);
    vorna::i2d_ASN1_OCTET_STRING(s, pp);
  }
  return total;
}

}  // namespace

int i2d_X942_KEY_SPECIFIC_INFO(const X942_KEY_SPECIFIC_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // Measuring first means that a record with an unusable part fails before a byte is written or
  // *pp moves.
  const int content = ksi_content(a);
  if (content < 0) return -1;
  const int total = ::ASN1_object_size(1, content, V_ASN1_SEQUENCE);
  if (writing(pp)) {
    ::ASN1_put_object(pp, 1, content, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    i2d_ASN1_OBJECT(a->algorithm, pp);
    vorna::i2d_ASN1_OCTET_STRING(a->counter, pp);
  }
  return total;
}

int i2d_X942_OTHER_INFO(const X942_OTHER_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  const int k = i2d_X942_KEY_SPECIFIC_INFO(a->keyInfo, nullptr);
  const int pa = a->partyAInfo != nullptr ? explicit_octets(a->partyAInfo, 0, nullptr) : 0;
  // An absent partyAInfo counts as zero bytes and is left out, while an absent suppPubInfo makes
  // the whole encoding fail.
  const int sp = a->suppPubInfo != nullptr ? explicit_octets(a->suppPubInfo, 2, nullptr) : -1;
  if (k <= 0 || pa < 0 || sp < 0) return -1;
  // With a 21-byte keyInfo, no partyAInfo and an 8-byte suppPubInfo, content is 29 and the full
  // SEQUENCE is 31 bytes.
  const int content = k + pa + sp;
  const int total = ::ASN1_object_size(1, content, V_ASN1_SEQUENCE);
  if (writing(pp)) {
    ::ASN1_put_object(pp, 1, content, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    // The parts must be written in the order keyInfo, [0], [2]; each call advances *pp to where
    // the next one begins.
    i2d_X942_KEY_SPECIFIC_INFO(a->keyInfo, pp);
    if (a->partyAInfo != nullptr) explicit_octets(a->partyAInfo, 0, pp);
    explicit_octets(a->suppPubInfo, 2, pp);
  }
  return total;
}

namespace {

// Stores v with its high byte first and always four bytes long: 192 becomes 00 00 00 C0. The fixed
// width keeps the DER length the same for every counter.
bool set_be32(::ASN1_OCTET_STRING* s, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return ::ASN1_OCTET_STRING_set(s, b, 4) == 1;
}

struct OtherInfoFree {
  void operator()(X942_OTHER_INFO* a) const { X942_OTHER_INFO_free(a); }
};

// One round: H(z || DER of OtherInfo) into md_out; false on any failure.
bool kek_round(const EVP_MD* md, const unsigned char* z, int z_len, int wrap_nid, uint32_t counter,
               uint32_t bits, const ::ASN1_OCTET_STRING* party_a_info, unsigned char* md_out) {
  std::unique_ptr<X942_OTHER_INFO, OtherInfoFree> oi(X942_OTHER_INFO_new());
  if (oi == nullptr) return false;
  ASN1_OBJECT* obj = OBJ_nid2obj(wrap_nid);
  // A NID without an encoded OID cannot be put into the record, so the round fails here.
  if (obj == nullptr || obj->data == nullptr || obj->length <= 0) return false;
  // The record frees its algorithm, so it gets a duplicate and not the object that OBJ_nid2obj
  // returned.
  oi->keyInfo->algorithm = OBJ_dup(obj);
  if (oi->keyInfo->algorithm == nullptr || !set_be32(oi->keyInfo->counter, counter) ||
      !set_be32(oi->suppPubInfo, bits))
    return false;
  if (party_a_info != nullptr) {
    // Duplicated for the same reason: the caller keeps ownership of party_a_info.
    oi->partyAInfo = ::ASN1_STRING_dup(party_a_info);
    if (oi->partyAInfo == nullptr) return false;
  }
  const int n = i2d_X942_OTHER_INFO(oi.get(), nullptr);
  if (n <= 0) return false;
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  // The encoder advances p, so der.data() still marks the start for hashing. A length that differs
  // from the measured one is treated as failure.
  if (i2d_X942_OTHER_INFO(oi.get(), &p) != n) return false;
  EVP_MD_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  unsigned int len = 0;
  // The secret goes in before the DER; swapping the two would give a different key. The final
  // length must equal md_size, because the caller copies up to that many bytes from md_out.
  const bool ok = EVP_DigestInit(&ctx, md) && EVP_DigestUpdate(&ctx, z, static_cast<size_t>(z_len)) &&
                  EVP_DigestUpdate(&ctx, der.data(), der.size()) && EVP_DigestFinal(&ctx, md_out, &len) &&
                  static_cast<int>(len) == md->md_size;
  EVP_MD_CTX_cleanup(&ctx);
  // The context has absorbed the secret, so its memory is wiped on success and failure alike.
  secure_zero(&ctx, sizeof ctx);
  return ok;
}

}  // namespace

int X942_kek_generate(const EVP_MD* md, const unsigned char* z, int z_len, int wrap_nid, unsigned char* out,
                      int out_len, const ::ASN1_OCTET_STRING* party_a_info) {
  // A request for no bytes returns 0 without recording an error, whatever the other arguments are.
  if (out_len < 1) return 0;
  constexpr int F = PKCS7_F_X942_KEK_GENERATE;
  // A null z is accepted only with length 0. The cap on out_len keeps the bit count within 32
  // bits: 0x1FFFFFFF * 8 = 0xFFFFFFF8.
  if (md == nullptr || (z == nullptr && z_len != 0) || z_len < 0 || out == nullptr || md->md_size < 1 ||
      md->md_size > EVP_MAX_MD_SIZE || out_len > 0x1FFFFFFF) {
    VORNA_ERR(ERR_LIB_PKCS7, F, PKCS7_R_PKCS7_LIB);
    return 0;
  }
  unsigned char h[EVP_MAX_MD_SIZE];
  int done = 0;
  // The counter starts at 1. With a 20-byte digest and out_len 24, round 1 supplies 20 bytes and
  // round 2 the last 4; both rounds encode the full length of 192 bits.
  for (uint32_t counter = 1; done < out_len; counter++) {
    if (!kek_round(md, z, z_len, wrap_nid, counter, static_cast<uint32_t>(out_len) * 8, party_a_info, h)) {
      secure_zero(h, sizeof h);
      // Blocks already delivered are wiped, so a failed call leaves no partial key in out.
      secure_zero(out, static_cast<size_t>(done));
      VORNA_ERR(ERR_LIB_PKCS7, F, PKCS7_R_PKCS7_LIB);
      return 0;
    }
    const int take = out_len - done < md->md_size ? out_len - done : md->md_size;
    std::memcpy(out + done, h, static_cast<size_t>(take));
    done += take;
  }
  secure_zero(h, sizeof h);
  return out_len;
}

int X942_pubkey_validation(const EVP_PKEY* key) {
  if (key == nullptr || key->key.ptr == nullptr) return 0;
  // These own the converted copies of the GOST case only. For DSA they stay empty, and P, Q and Y
  // borrow the key's own numbers, which must not be freed here.
  BnOsslPtr p, q, y;
  const ::BIGNUM *P = nullptr, *Q = nullptr, *Y = nullptr;
  if (key->type == 116) {
    ::DSA_get0_pqg(key->key.dsa, &P, &Q, nullptr);
    ::DSA_get0_key(key->key.dsa, &Y, nullptr);
  } else if (key->type == 177) {
    const GOSTS* g = key->key.gosts;
    if (g->p == nullptr || g->q == nullptr || g->y == nullptr) return 0;
    p.reset(bn_to_openssl(g->p, false));
    q.reset(bn_to_openssl(g->q, false));
    y.reset(bn_to_openssl(g->y, false));
    P = p.get();
    Q = q.get();
    Y = y.get();
  } else {
    return 0;
  }
  if (P == nullptr || Q == nullptr || Y == nullptr) return 0;
  if (::BN_is_zero(Y) || ::BN_is_one(Y) || ::BN_cmp(Y, P) >= 0 || ::BN_is_negative(Y)) return 0;
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr r(::BN_new());
  if (ctx == nullptr || r == nullptr || !::BN_mod_exp(r.get(), Y, Q, P, ctx.get())) return 0;
  // With p = 23 and q = 11, y = 2 passes since 2^11 mod 23 = 1, while y = 5 gives 22 and is
  // refused.
  return ::BN_is_one(r.get()) ? 1 : 0;
}

}  // namespace vorna
