// Key-agreement recipients: the recipient-level and the inline variant.
#include "messages/pk7_kari.hpp"

#include <cstring>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "messages/pk7_cek.hpp"
#include "publickey/cms_wrap.hpp"
#include "publickey/dh.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/gosts.hpp"
#include "publickey/names.hpp"
#include "publickey/x942.hpp"

namespace vorna {

namespace {

constexpr int kFEnc = 114;  // PKCS7_CEK_ENCRYPT
constexpr int kFDec = 115;  // PKCS7_CEK_DECRYPT

// Reasons of library 33.
constexpr int kRBn = 3;
constexpr int kRInternal = 12;
// The closing reason of a failed call. A helper that returns it has nothing more specific to
// report, and fail then queues it once instead of twice.
constexpr int kRLib = 33;
constexpr int kRCipherType = 111;
constexpr int kRKeyType = 118;
constexpr int kREphemeral = 119;
constexpr int kRShared = 120;
constexpr int kRKekLength = 121;
constexpr int kRRecipient = 122;
constexpr int kRNoWrap = 123;
constexpr int kRWrapType = 125;

// UKM lengths accepted as partyAInfo.
constexpr int kUkmMin = 8;
constexpr int kUkmMax = 64;

// Queues the specific reason first and reason 33 after it, so 33 is the last one. Reason 0 is for
// callers whose callee has reported its own error: just the closing 33 is added. The result is 0
// so that a caller can write return fail(...).
int fail(int func, int reason) {
  if (reason != 0 && reason != kRLib) VORNA_ERR(ERR_LIB_PKCS7, func, reason);
  VORNA_ERR(ERR_LIB_PKCS7, func, kRLib);
  return 0;
}

// A byte buffer wiped when released.
class Secret {
 public:
  explicit Secret(size_t n) : b_(n, 0) {}
  ~Secret() {
    if (!b_.empty()) secure_zero(b_.data(), b_.size());
  }
  // Copying is forbidden because the key bytes would then sit in a second buffer with its own
  // lifetime. Functions that produce a Secret fill one passed in or hand back a unique_ptr.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  unsigned char* data() { return b_.data(); }
  int size() const { return static_cast<int>(b_.size()); }

 private:
  std::vector<unsigned char> b_;
};

// Holds the reference from X509_get_pubkey, so that the many early returns of the encrypting
// functions release it. It is copyable by default: do not copy it, or the key is freed twice.
struct KeyRef {
  EVP_PKEY* k;
  ~KeyRef() { EVP_PKEY_free(k); }
};

// Working state of one agreement. agreement_of sets either dh or ec, and the later steps branch on
// which one is non-null. All four pointers are owned here, so a value moved from the key object to
// a peer field must be cleared in its old place.
struct Agreement {
  int type = 0;  // 116, 177 or 181
  DH* dh = nullptr;
  ECDH* ec = nullptr;
  BIGNUM* peer_y = nullptr;     // DH peer value
  ECPOINT* peer_q = nullptr;    // ECDH peer point
  ~Agreement() {
    DH_free(dh);
    ECDH_free(ec);
    BN_clear_free(peer_y);
    ECPOINT_free(peer_q);
  }
};

// The agreement object of a key of type 116, 177 or 181 (its private value
// when it has one); false for another type or a key without its parts.
bool agreement_of(const EVP_PKEY* key, Agreement* a) {
  a->type = key->type;
  switch (key->type) {
    case NID_DSA:
      // The duplicate matters: make_ephemeral strips the public and private values from this
      // object, and the destructor frees it. Working on key->key.dsa itself would destroy the
      // caller's key.
      a->dh = key->key.dsa != nullptr ? vorna::DSA_dup_DH(key->key.dsa) : nullptr;
      return a->dh != nullptr;
    case NID_R3410:
      a->dh = key->key.gosts != nullptr ? R3410_dup_DH(key->key.gosts) : nullptr;
      return a->dh != nullptr;
    case NID_ECR3410:
      a->ec = key->key.ecgost != nullptr ? ECGOST_dup_ECDH(key->key.ecgost) : nullptr;
      return a->ec != nullptr;
    default:
      return false;
  }
}

// Has to list the same types as agreement_of. Callers test this first, so a wrong type gives
// reason 118 and a later failure of agreement_of means that the key lacks its parts.
bool is_agreement_type(int t) { return t == NID_DSA || t == NID_R3410 || t == NID_ECR3410; }

// ---- small DER pieces ----

void put_len(std::vector<unsigned char>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
    return;
  }
  // Collects the length octets lowest first and then emits them in reverse. For n = 300 (0x012C),
  // b is 2C 01 and k is 2, so the output is 82 01 2C; for n = 127 the branch above writes the
  // single byte 7F.
  unsigned char b[sizeof(size_t)];
  int k = 0;
  for (size_t v = n; v != 0; v >>= 8) b[k++] = static_cast<unsigned char>(v);
  out.push_back(static_cast<unsigned char>(0x80 | k));
  while (k > 0) out.push_back(b[--k]);
}

std::vector<unsigned char> der_tlv(unsigned char tag, const unsigned char* c, size_t n) {
  std::vector<unsigned char> out{tag};
  put_len(out, n);
  out.insert(out.end(), c, c + n);
  return out;
}

// The content of the one element of the given tag that fills [in, in+len)
// exactly (definite length, at most four length octets).
bool der_content(const unsigned char* in, long len, unsigned char tag, const unsigned char** c, long* clen) {
  if (in == nullptr || len < 2 || in[0] != tag) return false;
  long n = in[1];
  long h = 2;
  // Long form: the low seven bits count the length octets that follow. A count of 0 is the
  // indefinite form and is refused. With 82 01 2C, k is 2, n becomes 300 and the header h is 4
  // bytes.
  if (n & 0x80) {
    const int k = static_cast<int>(n & 0x7F);
    if (k == 0 || k > 4 || len < 2 + k) return false;
    n = 0;
    for (int i = 0; i < k; ++i) n = (n << 8) | in[2 + i];
    h += k;
  }
  // Exact fill is required, so trailing bytes after the element are refused as well as a truncated
  // one. The test for a negative n matters where long has 32 bits and four length octets can set
  // the sign bit.
  if (n < 0 || n != len - h) return false;
  *c = in + h;
  *clen = n;
  return true;
}

// Big-endian bytes of a public number, minimal length (one zero byte for 0).
std::vector<unsigned char> number_bytes(const BIGNUM* v) {
  BnOsslPtr o(bn_to_openssl(v, false));
  if (!o) return {};
  // The buffer starts as zeros, and for the number 0 BN_bn2bin writes nothing, so the single zero
  // byte is what remains. An empty result means that the conversion failed.
  std::vector<unsigned char> b(static_cast<size_t>(dh_num_bytes(o.get())));
  if (!b.empty()) ::BN_bn2bin(o.get(), b.data());
  return b;
}

std::vector<unsigned char> der_integer(const BIGNUM* v) {
  std::vector<unsigned char> b = number_bytes(v);
  // A DER INTEGER is signed, so a top bit that is set needs a zero byte before it. The value 0x80
  // becomes 02 02 00 80; without the extra byte it would read as negative and number_from_integer
  // would refuse it.
  if (b.empty() || (b[0] & 0x80) != 0) b.insert(b.begin(), 0);
  return der_tlv(0x02, b.data(), b.size());
}

// A toolkit number from big-endian bytes (NULL for none or no memory).
BIGNUM* number_from(const unsigned char* p, long n) {
  if (p == nullptr || n < 1) return nullptr;
  BnOsslPtr o(::BN_bin2bn(p, static_cast<int>(n), nullptr));
  if (!o) return nullptr;
  // The result is a separate number that the caller owns; the libcrypto number o is released on
  // return. read_peer stores the result in the Agreement, which frees it.
  BIGNUM* r = dh_bn_new_from(o.get());
  return r;
}

// A positive DER INTEGER as a number.
BIGNUM* number_from_integer(const unsigned char* p, long n) {
  const unsigned char* c = nullptr;
  long cl = 0;
  // A set top bit means a negative INTEGER, which cannot be a public value. The raw form read by
  // number_from has no sign, so this test belongs to the DER form alone.
  if (!der_content(p, n, 0x02, &c, &cl) || cl < 1 || (c[0] & 0x80) != 0) return nullptr;
  return number_from(c, cl);
}

// ---- the originator key ----

// Replaces the recipient's originator by {algorithm nid with NULL
// parameters, BIT STRING of the bytes without unused bits}.
bool set_originator(PKCS7_RECIP_INFO* ri, int nid, const std::vector<unsigned char>& bytes) {
  // The new originator is completed before the old one is touched, so a failure leaves the
  // recipient as it was.
  PKCS7_ORIGINATOR* o = PKCS7_ORIGINATOR_new();
  if (o == nullptr) return false;
  ASN1_TYPE* null_param = ASN1_TYPE_new();
  ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  // Empty bytes are how originator_bytes reports a failed encoding, so that failure surfaces here.
  bool ok = null_param != nullptr && obj != nullptr && !bytes.empty() &&
            ::ASN1_STRING_set(o->public_key, bytes.data(), static_cast<int>(bytes.size())) == 1;
  if (!ok) {
    ASN1_TYPE_free(null_param);
    PKCS7_ORIGINATOR_free(o);
    return false;
  }
  ASN1_TYPE_set(null_param, V_ASN1_NULL, nullptr);
  ASN1_OBJECT_free(o->algor->algorithm);
  o->algor->algorithm = obj;
  ASN1_TYPE_free(o->algor->parameter);
  o->algor->parameter = null_param;
  // The low three flag bits hold the number of unused bits, here 0, and BITS_LEFT makes the
  // encoder use that number. Without it libcrypto drops trailing zero bits: a value ending in 0x40
  // would be written with 6 unused bits, and trailing zero bytes would be lost.
  o->public_key->flags &= ~0x07L;
  o->public_key->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // Frees the previous originator, so pointers taken from it before this call are dead afterwards.
  // The recipient owns the new one.
  PKCS7_ORIGINATOR_free(ri->originator);
  ri->originator = o;
  return true;
}

// Sets the nested wrap identifier (NULL parameters) of the recipient's
// key-encryption algorithm.
bool set_wrap(PKCS7_RECIP_INFO* ri, int wrap_nid) {
  // Creates the outer algorithm when it is absent, but does not set its own identifier; just the
  // nested wrap and the parameters are handled here.
  if (ri->key_enc_algor == nullptr && (ri->key_enc_algor = X509_ALGOR_new()) == nullptr) return false;
  X509_ALGOR* w = X509_ALGOR_new();
  ASN1_TYPE* t = ASN1_TYPE_new();
  ASN1_OBJECT* o = OBJ_nid2obj(wrap_nid);
  // All three parts are checked before the old nested wrap is released, so it survives a failure.
  if (w == nullptr || t == nullptr || o == nullptr) {
    X509_ALGOR_free(w);
    ASN1_TYPE_free(t);
    return false;
  }
  ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
  ASN1_OBJECT_free(w->algorithm);
  w->algorithm = o;
  w->parameter = t;
  X509_ALGOR_free(ri->key_enc_algor->nested);
  ri->key_enc_algor->nested = w;
  // The nested identifier is written as the parameters.
  ASN1_TYPE_free(ri->key_enc_algor->parameter);
  ri->key_enc_algor->parameter = nullptr;
  return true;
}

// A missing algorithm reads as NID_undef, which matches none of the expected identifiers and has
// no KEK length, so callers need no separate null test.
int nid_of(const X509_ALGOR* a) { return a != nullptr ? OBJ_obj2nid(a->algorithm) : NID_undef; }

// ---- wraps ----

// The wrap of a content cipher: 0 when there is none.
int wrap_for_cipher(int cipher_nid) {
  switch (cipher_nid) {
    case NID_DES_EDE3_CBC: return NID_3DES_WRAP;
    case NID_RUS_GAMMAR: return NID_GOST_WRAP;
    case NID_RUS_GAMMAR_CP:
    case NID_GOST_28147_89_ParamSetISO: return NID_GOST28147_WRAP;
    default: return 0;
  }
}

// The KEK length a wrap takes; 0 for an unknown wrap.
int wrap_kek_length(int wrap_nid) {
  // The decrypting side has no content cipher at hand and takes the KEK length from here, while
  // the encrypting side uses the cipher's key_len. For each pair in wrap_for_cipher the two must
  // agree, since the length goes into the derivation. A new wrap needs an entry in both functions.
  switch (wrap_nid) {
    case NID_3DES_WRAP: return 24;
    case NID_GOST_WRAP:
    case NID_GOST28147_WRAP: return 32;
    default: return 0;
  }
}

// do_wrap and do_unwrap branch off for the 3DES wrap before asking for a cipher, so the null
// result is not meant for a wrap they use.
const EVP_CIPHER* wrap_cipher(int wrap_nid) {
  return wrap_nid == NID_GOST_WRAP ? EVP_rus_gfb() : wrap_nid == NID_GOST28147_WRAP ? EVP_cp_gost28147_89_cfb()
                                                                                    : nullptr;
}

// out_len is the room in out. It goes in through n, which comes back as the length written; a
// refused wrap gives 0.
int do_wrap(int wrap_nid, const unsigned char* kek, const unsigned char* cek, int cek_len, unsigned char* out,
            int out_len) {
  int n = out_len;
  if (wrap_nid == NID_3DES_WRAP) {
    // The 3DES wrap sets the parity bits of its input: work on a copy.
    Secret c(static_cast<size_t>(cek_len > 0 ? cek_len : 1));
    if (cek_len > 0) std::memcpy(c.data(), cek, static_cast<size_t>(cek_len));
    return CMS_3des_wrap(kek, c.data(), cek_len, out, &n) == 1 ? n : 0;
  }
  return CMS_gost_wrap(kek, cek, cek_len, out, &n, wrap_cipher(wrap_nid)) == 1 ? n : 0;
}

int do_unwrap(int wrap_nid, const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out,
              int out_len) {
  int n = out_len;
  if (wrap_nid == NID_3DES_WRAP) return CMS_3des_unwrap(kek, in, in_len, out, &n) == 1 ? n : 0;
  return CMS_gost_unwrap(kek, in, in_len, out, &n, wrap_cipher(wrap_nid)) == 1 ? n : 0;
}

// ---- agreement steps ----

// Generates the ephemeral pair on the agreement object; the recipient's
// public value (or point) becomes the peer.
bool make_ephemeral(Agreement* a) {
  // The recipient's public value moves to peer_y and its old slot is cleared, so it has one owner.
  // The private value is dropped too, leaving just the domain parameters for DH_generate_key to
  // fill with a new pair. After this the object holds the sender's ephemeral key, not the
  // recipient's.
  if (a->dh != nullptr) {
    a->peer_y = a->dh->pub_key;
    a->dh->pub_key = nullptr;
    BN_clear_free(a->dh->priv_key);
    a->dh->priv_key = nullptr;
    return a->peer_y != nullptr && DH_generate_key(a->dh) == 1;
  }
  // The same exchange for the curve: Q becomes the peer, d is wiped, and the curve kept in the
  // object serves for the new pair.
  a->peer_q = a->ec->Q;
  a->ec->Q = nullptr;
  BN_clear_free(a->ec->d);
  a->ec->d = nullptr;
  return a->peer_q != nullptr && ECDH_generate_key(a->ec) == 1;
}

// Z, big-endian, left-padded to the modulus or field length.
bool shared_value(Agreement* a, std::unique_ptr<Secret>* z) {
  // Works for both directions: when encrypting, the object holds the ephemeral private value and
  // the peer is the recipient; when decrypting, it holds the recipient's private value and the
  // peer is the originator.
  if (a->dh != nullptr) {
    const int n = DH_size(a->dh);
    if (n < 1 || a->peer_y == nullptr) return false;
    Secret raw(static_cast<size_t>(n));
    const int got = DH_compute_key(raw.data(), a->peer_y, a->dh);
    if (got < 1 || got > n) return false;
    *z = std::make_unique<Secret>(static_cast<size_t>(n));
    // DH_compute_key may return fewer bytes than the modulus has. With n = 128 and got = 127 the
    // bytes go to offset 1 and byte 0 stays zero. Both sides must derive from the same fixed
    // length, or about one message in 256 would give a different KEK.
    std::memcpy((*z)->data() + (n - got), raw.data(), static_cast<size_t>(got));
    return true;
  }
  const int n = ECDH_size(a->ec);
  // ECDH_compute_key leaves its result in ec->secret rather than in a buffer, hence the check of
  // that field and the padded conversion below.
  if (n < 1 || a->peer_q == nullptr || ECDH_compute_key(a->peer_q, a->ec) != 1 || a->ec->secret == nullptr)
    return false;
  *z = std::make_unique<Secret>(static_cast<size_t>(n));
  return BN_bn2bin_n(a->ec->secret, (*z)->data(), n) > 0;
}

// The ephemeral public value or point in the form of the variant.
std::vector<unsigned char> originator_bytes(const Agreement* a, bool inline_form) {
  // The value 0x80 goes out as the byte 80 in the inline form and as 02 02 00 80 in the other.
  // Points have one form for both variants, an OCTET STRING. read_peer must mirror any change
  // here.
  if (a->dh != nullptr) return inline_form ? number_bytes(a->dh->pub_key) : der_integer(a->dh->pub_key);
  unsigned char* buf = nullptr;
  const int n = ECPOINT_point2bin(a->ec->Q, &buf, 0);
  std::vector<unsigned char> out;
  if (n > 0 && buf != nullptr) out = der_tlv(0x04, buf, static_cast<size_t>(n));
  CRYPTO_free(buf);
  return out;
}

// The peer from the originator bytes; a reason, or 0.
int read_peer(Agreement* a, const EVP_PKEY* pkey, const ::ASN1_STRING* bits, bool inline_form) {
  // Unlike the bool helpers, 0 means success here and anything else is the reason to pass to fail.
  if (bits == nullptr || bits->data == nullptr || bits->length < 1) return kRLib;
  if (a->ec != nullptr) {
    const unsigned char* c = nullptr;
    long cl = 0;
    if (!der_content(bits->data, bits->length, 0x04, &c, &cl)) return kRLib;
    // The point is decoded on the curve of the recipient's own key. The dereference relies on
    // agreement_of having succeeded for pkey, which sets ec just when key.ecgost is present.
    a->peer_q = ECPOINT_bin2point(nullptr, c, cl, pkey->key.ecgost->curve);
    return a->peer_q != nullptr ? 0 : kRLib;
  }
  a->peer_y = inline_form ? number_from(bits->data, bits->length) : number_from_integer(bits->data, bits->length);
  return a->peer_y != nullptr ? 0 : kRLib;
}

// partyAInfo of the recipient-level variant: the UKM, when one is held; a
// reason for a UKM shorter than 8 or longer than 64 bytes.
int party_info(const PKCS7_RECIP_INFO* ri, const ::ASN1_STRING** info) {
  *info = ri->ukm;
  // No UKM is valid and leaves info null. Both limits are inclusive: 8 and 64 bytes pass, 7 and 65
  // do not. The pointer is borrowed from the recipient.
  if (ri->ukm == nullptr) return 0;
  return ri->ukm->length < kUkmMin || ri->ukm->length > kUkmMax ? kRRecipient : 0;
}

// The variants differ for type R3410 alone: SHA-1 inline, the GOST hash at recipient level. Both
// directions of a variant must pass the same flag, or the KEKs differ.
const EVP_MD* kdf_digest(int type, bool inline_form) {
  if (type == NID_DSA) return EVP_sha1();
  if (type == NID_R3410) return inline_form ? EVP_sha1() : EVP_rus_hash();
  return EVP_rus_hash();
}

// KEK = X9.42(digest, Z, wrap, length, party information).
int derive(const EVP_MD* md, Secret* z, int wrap_nid, Secret* kek, const ::ASN1_STRING* info) {
  // The wrap identifier and the KEK length enter the derivation beside Z, so the two sides must
  // agree on them and not just on Z. A result of another length counts as failure.
  return X942_kek_generate(md, z->data(), z->size(), wrap_nid, kek->data(), kek->size(), info) == kek->size();
}

bool cek_args_ok(const unsigned char* out, int out_len, const unsigned char* cek, int cek_len) {
  return out != nullptr && out_len > 0 && cek != nullptr && cek_len > 0;
}

// The encrypted key of an explicit recipient: its own, else that of its
// first RecipientEncryptedKeys entry.
const ::ASN1_STRING* explicit_enc_key(const PKCS7_RECIP_INFO* ri) {
  // An empty own key counts as absent. Of the entries just the first is looked at, and the result
  // may be null or empty, which the caller has to test. It is borrowed from ri.
  if (ri->enc_key != nullptr && ri->enc_key->length > 0) return ri->enc_key;
  if (stack_num(ri->rek) > 0) {
    const PKCS7_RECIP_ENC_KEY* e = stack_value(ri->rek, 0);
    if (e != nullptr) return e->enc_key;
  }
  return nullptr;
}

long version_of(const PKCS7_RECIP_INFO* ri) {
  // A missing version becomes -1, which no accepted version equals, so such a recipient falls into
  // the rejecting branches.
  return ri->version != nullptr ? ::ASN1_INTEGER_get(ri->version) : -1;
}

}  // namespace

// Order of the work: ephemeral pair, originator, Z, wrap, KEK, wrapped key. With DES-EDE3-CBC as
// content cipher the wrap is the 3DES one and the KEK has 24 bytes. The version and the encrypted
// key of ri are left to the caller.
int PKCS7_kari_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len,
                           PKCS7_RECIP_INFO* ri, const EVP_CIPHER* cipher) {
  constexpr int F = kFEnc;
  if (!cek_args_ok(out, out_len, cek, cek_len) || ri == nullptr || cipher == nullptr) return fail(F, kRInternal);
  KeyRef pub{ri->cert != nullptr ? X509_get_pubkey(ri->cert) : nullptr};
  if (pub.k == nullptr) return fail(F, kRLib);
  if (!is_agreement_type(pub.k->type)) return fail(F, kRKeyType);
  Agreement a;
  if (!agreement_of(pub.k, &a)) return fail(F, kRLib);
  if (!make_ephemeral(&a)) return fail(F, kREphemeral);
  const int orig_nid = a.type == NID_DSA ? NID_dh_public_number : a.type;
  // The recipient changes from here on: a later failure, such as a cipher without a wrap, returns
  // 0 with the new originator already in place.
  if (!set_originator(ri, orig_nid, originator_bytes(&a, false))) return fail(F, kRLib);
  std::unique_ptr<Secret> z;
  if (!shared_value(&a, &z)) return fail(F, kRShared);
  const int wrap = wrap_for_cipher(EVP_CIPHER_type(cipher));
  if (wrap == 0) return fail(F, kRCipherType);
  if (!set_wrap(ri, wrap)) return fail(F, kRLib);
  const ::ASN1_STRING* info = nullptr;
  // The UKM goes into the KEK, so it must be set before this call and stay unchanged afterwards
  // for the recipient to derive the same key.
  if (const int r = party_info(ri, &info)) return fail(F, r);
  Secret kek(static_cast<size_t>(cipher->key_len > 0 ? cipher->key_len : 1));
  if (cipher->key_len < 1 || !derive(kdf_digest(a.type, false), z.get(), wrap, &kek, info))
    return fail(F, kRKekLength);
  const int n = do_wrap(wrap, kek.data(), cek, cek_len, out, out_len);
  return n > 0 ? n : fail(F, kRLib);
}

int PKCS7_kari_cek_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len,
                           PKCS7_RECIP_INFO* ri, EVP_PKEY* pkey) {
  constexpr int F = kFDec;
  if (out == nullptr || out_len < 1 || ri == nullptr || pkey == nullptr) return fail(F, kRInternal);
  if (!is_agreement_type(pkey->type)) return fail(F, kRKeyType);
  Agreement a;
  if (!agreement_of(pkey, &a)) return fail(F, kRBn);

  // The originator, the wrap and the key to unwrap, by recipient version.
  struct PseudoFree {
    void operator()(PKCS7_RECIP_INFO* r) const { PKCS7_RECIP_INFO_free(r); }
  };
  // Owns the parsed version 0 structure. orig, wrap_alg and wrapped point into it, so it is
  // declared outside the switch and must live until do_unwrap is done.
  std::unique_ptr<PKCS7_RECIP_INFO, PseudoFree> pseudo;
  const PKCS7_ORIGINATOR* orig = nullptr;
  const X509_ALGOR* wrap_alg = nullptr;
  const unsigned char* wrapped = ek;
  int wrapped_len = ek_len;
  switch (version_of(ri)) {
    case 3:
      if (ri->originator == nullptr) return fail(F, kRRecipient);
      orig = ri->originator;
      if (ri->key_enc_algor == nullptr || ri->key_enc_algor->nested == nullptr) return fail(F, kRNoWrap);
      wrap_alg = ri->key_enc_algor->nested;
      break;
    case 0: {
      // d2i moves the pointer it is given, so it gets a copy. For version 0 ek is not the wrapped
      // key itself but a DER structure that carries originator, wrap and wrapped key together.
      const unsigned char* p = ek;
      if (ek == nullptr || ek_len < 1) return fail(F, kRRecipient);
      pseudo.reset(d2i_PKCS7_pseudo_KARI(nullptr, &p, ek_len));
      if (!pseudo || pseudo->originator == nullptr || pseudo->enc_key == nullptr) return fail(F, kRRecipient);
      orig = pseudo->originator;
      if (pseudo->key_enc_algor == nullptr || pseudo->key_enc_algor->nested == nullptr) return fail(F, kRNoWrap);
      wrap_alg = pseudo->key_enc_algor->nested;
      wrapped = pseudo->enc_key->data;
      wrapped_len = pseudo->enc_key->length;
      break;
    }
    default:
      return fail(F, kRRecipient);
  }
  if (wrapped == nullptr || wrapped_len < 1) return fail(F, kRRecipient);
  const int wrap = nid_of(wrap_alg);
  const int kek_len = wrap_kek_length(wrap);
  if (kek_len == 0) return fail(F, kRWrapType);
  const int want_orig = a.type == NID_DSA ? NID_dh_public_number : a.type;
  // The originator must name the same kind of key as pkey, using the mapping of the encrypting
  // side, before its bytes are read as a value or a point.
  if (nid_of(orig->algor) != want_orig) return fail(F, kRKeyType);
  if (const int r = read_peer(&a, pkey, orig->public_key, false)) return fail(F, r);
  std::unique_ptr<Secret> z;
  if (!shared_value(&a, &z)) return fail(F, kRShared);
  const ::ASN1_STRING* info = nullptr;
  // The UKM comes from ri for both versions, not from the parsed pseudo structure.
  if (const int r = party_info(ri, &info)) return fail(F, r);
  Secret kek(static_cast<size_t>(kek_len));
  if (!derive(kdf_digest(a.type, false), z.get(), wrap, &kek, info)) return fail(F, kRKekLength);
  const int n = do_unwrap(wrap, kek.data(), wrapped, wrapped_len, out, out_len);
  return n > 0 ? n : fail(F, kRLib);
}

int PKCS7_inline_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len,
                             PKCS7_RECIP_INFO* ri, const EVP_CIPHER* cipher) {
  constexpr int F = kFEnc;
  if (!cek_args_ok(out, out_len, cek, cek_len) || ri == nullptr || cipher == nullptr) return fail(F, kRInternal);
  KeyRef pub{ri->cert != nullptr ? X509_get_pubkey(ri->cert) : nullptr};
  if (pub.k == nullptr) return fail(F, kRLib);
  switch (pub.k->type) {
    case NID_RSAEncryption: {
      const int n = PKCS7_cek_encrypt(out, out_len, cek, cek_len, ri, cipher);
      // The transport function queues its own reason, so reason 0 adds just the closing 33.
      return n > 0 ? n : fail(F, 0);
    }
    case NID_ECR3410_CP:
    case NID_R3410_CP: {
      const int n = CP_PKCS7_cek_encrypt(out, out_len, cek, cek_len, ri, cipher);
      return n > 0 ? n : fail(F, 0);
    }
    case NID_DSA:
    case NID_R3410:
    case NID_ECR3410:
      break;
    default:
      return fail(F, kRKeyType);
  }
  Agreement a;
  if (!agreement_of(pub.k, &a)) return fail(F, kRLib);
  // The wrap: by the content cipher for EC keys, fixed for DH keys.
  int wrap = 0;
  const EVP_CIPHER* dummy = nullptr;
  int kek_len = 0;
  if (a.ec != nullptr) {
    const int c = EVP_CIPHER_type(cipher);
    // The ISO parameter set has a wrap in wrap_for_cipher but is refused in this variant, so it
    // ends with reason 111 here while the recipient level accepts it.
    wrap = c == NID_GOST_28147_89_ParamSetISO ? 0 : wrap_for_cipher(c);
    if (wrap == 0) return fail(F, kRCipherType);
    kek_len = cipher->key_len;
  } else {
    // For DH keys the content cipher plays no part. wrap is the identifier written to the
    // recipient and fed to the derivation; dummy is the cipher that encrypts the CEK and sets the
    // KEK length.
    wrap = a.type == NID_DSA ? NID_3DES_WRAP : NID_RUS_GAMMAR;
    dummy = a.type == NID_DSA ? EVP_des_ede3_cbc() : EVP_rus_gfb();
    if (dummy == nullptr) return fail(F, kRCipherType);
    kek_len = dummy->key_len;
  }
  // The wrap has been settled by now, so an unsupported content cipher fails before the recipient
  // is changed.
  if (!make_ephemeral(&a)) return fail(F, kREphemeral);
  // Both DH key types are written as dh_public_number here, whereas the recipient level keeps the
  // R3410 identifier for its keys.
  if (!set_originator(ri, a.ec != nullptr ? NID_ECR3410 : NID_dh_public_number, originator_bytes(&a, true)))
    return fail(F, kRLib);
  std::unique_ptr<Secret> z;
  if (!shared_value(&a, &z)) return fail(F, kRShared);
  if (!set_wrap(ri, wrap)) return fail(F, kRLib);
  Secret kek(static_cast<size_t>(kek_len > 0 ? kek_len : 1));
  if (kek_len < 1 || !derive(kdf_digest(a.type, true), z.get(), wrap, &kek, nullptr)) return fail(F, kRKekLength);
  int n = 0;
  if (dummy != nullptr) {
    n = out_len;
    if (CMS_dummy_wrap(kek.data(), cek, cek_len, out, &n, dummy) != 1) n = 0;
  } else {
    n = do_wrap(wrap, kek.data(), cek, cek_len, out, out_len);
  }
  return n > 0 ? n : fail(F, kRLib);
}

int PKCS7_inline_cek_decrypt(unsigned char* out, int out_len, PKCS7_RECIP_INFO* ri, EVP_PKEY* pkey) {
  constexpr int F = kFDec;
  if (out == nullptr || out_len < 1 || ri == nullptr || pkey == nullptr) return fail(F, kRInternal);
  if (EVP_PKEY_decrypt_opaque(pkey, nullptr) != 1) return fail(F, kRInternal);
  // Fetched before the dispatch because the transport functions need it too. It may be null or
  // empty there; the agreement path tests it further down.
  const ::ASN1_STRING* ek = explicit_enc_key(ri);
  const unsigned char* ekd = ek != nullptr ? ek->data : nullptr;
  const int ekl = ek != nullptr ? ek->length : 0;
  switch (pkey->type) {
    case NID_RSAEncryption: {
      if (version_of(ri) != 0) return fail(F, kRKeyType);
      const int n = PKCS7_cek_decrypt(out, out_len, ekd, ekl, ri, pkey);
      return n > 0 ? n : fail(F, 0);
    }
    case NID_ECR3410_CP:
    case NID_R3410_CP: {
      const int n = CP_PKCS7_cek_decrypt(out, out_len, ekd, ekl, ri, pkey);
      return n > 0 ? n : fail(F, 0);
    }
    case NID_DSA:
    case NID_R3410:
    case NID_ECR3410:
      break;
    default:
      return fail(F, kRKeyType);
  }
  // Agreement recipients must be version 3, while the RSA branch above insists on version 0.
  if (version_of(ri) != 3 || ri->originator == nullptr) return fail(F, kRRecipient);
  if (ekd == nullptr || ekl < 1) return fail(F, kRRecipient);
  Agreement a;
  if (!agreement_of(pkey, &a)) return fail(F, kRBn);
  const int orig = nid_of(ri->originator->algor);
  const X509_ALGOR* nested = ri->key_enc_algor != nullptr ? ri->key_enc_algor->nested : nullptr;
  int wrap = 0;
  const EVP_CIPHER* dummy = nullptr;
  int kek_len = 0;
  if (a.ec != nullptr) {
    if (orig != NID_ECR3410) return fail(F, kRKeyType);
    if (nested == nullptr) return fail(F, kRNoWrap);
    wrap = nid_of(nested);
    kek_len = wrap_kek_length(wrap);
    if (kek_len == 0) return fail(F, kRWrapType);
  } else {
    if (orig != NID_dh_public_number) return fail(F, kRKeyType);
    if (nested == nullptr) return fail(F, kRNoWrap);
    wrap = nid_of(nested);
    // The wrap names the cipher; 3DES-WRAP names DES-EDE3-CBC.
    const int cnid = wrap == NID_3DES_WRAP ? NID_DES_EDE3_CBC : wrap;
    const char* sn = cnid != NID_undef ? OBJ_nid2sn(cnid) : nullptr;
    // The cipher is looked up by short name, so it must be known under that name; otherwise the
    // call ends with reason 111. Its key_len then gives the KEK length, as on the encrypting side.
    dummy = sn != nullptr ? EVP_get_cipherbyname(sn) : nullptr;
    if (dummy == nullptr || dummy->key_len < 1) return fail(F, kRCipherType);
    kek_len = dummy->key_len;
  }
  // The last argument selects raw bytes for DH keys; for a curve key read_peer does not look at
  // it.
  if (const int r = read_peer(&a, pkey, ri->originator->public_key, a.ec == nullptr)) return fail(F, r);
  std::unique_ptr<Secret> z;
  if (!shared_value(&a, &z)) return fail(F, kRShared);
  Secret kek(static_cast<size_t>(kek_len));
  // The derivation takes wrap as it stands in the message, not the mapped cnid: the encrypting
  // side derived with the 3DES wrap identifier, and DES-EDE3-CBC in its place would give another
  // KEK.
  if (!derive(kdf_digest(a.type, true), z.get(), wrap, &kek, nullptr)) return fail(F, kRKekLength);
  int n = 0;
  if (dummy != nullptr) {
    // The plain decryption is written to a scratch buffer first so that
    // nothing reaches out unless it fits.
    Secret plain(static_cast<size_t>(ekl) + 32);
    // m carries the scratch size in and the plain length out. With out_len 24 and m 32 nothing is
    // copied, n stays 0 and the call fails.
    int m = plain.size();
    if (CMS_dummy_unwrap(kek.data(), ekd, ekl, plain.data(), &m, dummy) == 1 && m > 0 && m <= out_len) {
      std::memcpy(out, plain.data(), static_cast<size_t>(m));
      n = m;
    }
  } else {
    n = do_unwrap(wrap, kek.data(), ekd, ekl, out, out_len);
  }
  return n > 0 ? n : fail(F, kRLib);
}

}  // namespace vorna
