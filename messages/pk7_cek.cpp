// The content key of one recipient: the dispatch by key type, RSA PKCS #1
// v1.5 and the GOST key transport with its key-agreement and token variants.
#include "messages/pk7_cek.hpp"

#include <cstring>
#include <memory>

#include "certmodel/x509_cmp.hpp"
#include "core/asn1_type.hpp"
#include "core/bn.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/obj_mac.hpp"
#include "core/openssl.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "messages/pk7_local.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gost_key_transport.hpp"
#include "publickey/gost_wrap.hpp"
#include "publickey/gosts.hpp"
#include "publickey/dh.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

// Recipient-level key agreement (key types 116, 177, 181).
int PKCS7_kari_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len,
                           PKCS7_RECIP_INFO* ri, const EVP_CIPHER* cipher);
// Both kari functions must match their definitions by hand. Their result is read as a length when
// above 0 and as a failure otherwise, after which the dispatcher adds its closing (33, function,
// 33) entry.
int PKCS7_kari_cek_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len, PKCS7_RECIP_INFO* ri,
                           EVP_PKEY* pkey);

namespace {

using pk7_local::p7err;

constexpr int FE = PKCS7_F_PKCS7_CEK_ENCRYPT;
constexpr int FD = PKCS7_F_PKCS7_CEK_DECRYPT;

// Reasons without a text of their own.
constexpr int R_BN = 3;
constexpr int R_INTERNAL = 12;
// Besides failed allocations, finish() and the two dispatchers queue this reason as the closing
// entry of every failure, so seeing it last in the queue does not mean that memory ran out.
constexpr int R_MALLOC = 33;
constexpr int R_KEY_TYPE = 118;
constexpr int R_EPHEMERAL = 119;
constexpr int R_SHARED = 120;
constexpr int R_SHARED_94 = 121;
// Covers whatever is unusable in the recipient as received: a wrong version, a structure that does
// not parse, wrong field lengths, or an ephemeral key that does not fit the private key.
constexpr int R_RECIPIENT = 122;
// ASN.1 library: "data is wrong" under the wrap-parameter check.
constexpr int ASN1_F_WRAP_PARAMS = 117;
constexpr int ASN1_R_DATA_IS_WRONG = 110;

constexpr int kCekLen = 32;
// The length generated when encrypting and the smallest one accepted when decrypting.
constexpr int kUkmLen = 8;
// Sizes the buffer in ukm_number, which does not check its length itself; cp_decrypt refuses a
// longer UKM before it gets there.
constexpr int kMaxUkm = 64;

// 272 is the GOST R 34.10-94 type, whose key sits in key.gosts; the other three are elliptic-curve
// types with the key in key.ecgost. Code that tests for 272 and treats the rest as curves depends
// on this check having been made first.
bool gost_type(int t) { return t == 271 || t == 272 || t == 388 || t == 389; }
// libcrypto's PKCS #1 v1.5 padding (the wrapper header does not keep the macro).
constexpr int kPkcs1Padding = 1;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct EcdhFree {
  void operator()(ECDH* e) const { ECDH_free(e); }
};
struct DhFree {
  void operator()(DH* d) const { DH_free(d); }
};
struct PointFree {
  void operator()(ECPOINT* p) const { ECPOINT_free(p); }
};
struct KtFree {
  void operator()(PKCS7_CP_KEY_TRANSPORT* k) const { PKCS7_CP_KEY_TRANSPORT_free(k); }
};
struct EkFree {
  void operator()(PKCS7_CP_ENCRYPTED_KEY* k) const { PKCS7_CP_ENCRYPTED_KEY_free(k); }
};
struct PubkeyFree {
  void operator()(X509_PUBKEY* k) const { X509_PUBKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

// A fixed-size secret on the stack, wiped on every way out.
template <size_t N>
struct Secret {
  unsigned char b[N] = {};
  ~Secret() { secure_zero(b, N); }
};

// The UKM as the VKO multiplier: little-endian bytes, reversed into a
// big-endian number.
BIGNUM* ukm_number(const unsigned char* ukm, int len) {
  Secret<kMaxUkm> be;
  // The bytes 01 02 become 02 01 in be, that is the number 0x0201. The caller must keep len at
  // kMaxUkm or below, or this loop writes past the buffer.
  for (int i = 0; i < len; i++) be.b[i] = ukm[len - 1 - i];
  BnOsslPtr o(::BN_bin2bn(be.b, len, nullptr));
  BIGNUM* u = BN_new();
  if (o == nullptr || u == nullptr || !bn_from_openssl(u, o.get())) {
    BN_free(u);
    return nullptr;
  }
  return u;
}

// KEK = digest of the shared secret: GOST R 34.11-94 (CryptoPro) for 271 and
// 272, the Streebog-256 signing table for 388 and 389, 32 bytes as returned.
bool kek_digest(int type, const unsigned char* secret, int len, unsigned char* kek) {
  const EVP_MD* md = type == 271 || type == 272 ? EVP_cp_r3411_94() : EVP_tc26_gost3410_2012_256();
  EVP_MD_CTX ctx;
  // The context lives on the stack, and the cleanup below runs even when EVP_DigestInit fails, so
  // it must not hold indeterminate bytes.
  std::memset(&ctx, 0, sizeof ctx);
  Secret<EVP_MAX_MD_SIZE> d;
  unsigned int n = 0;
  // The chain stops at the first failing step. The final test for 32 bytes guards the fixed-size
  // copy, and kek is left untouched unless every step passed.
  const bool ok = EVP_DigestInit(&ctx, md) && EVP_DigestUpdate(&ctx, secret, static_cast<size_t>(len)) &&
                  EVP_DigestFinal(&ctx, d.b, &n) && n == 32;
  if (ok) std::memcpy(kek, d.b, 32);
  EVP_MD_CTX_cleanup(&ctx);
  secure_zero(&ctx, sizeof ctx);
  return ok;
}

// The CryptoPro encoding of the VKO point (UKM * d) * peer into a new
// buffer; its length, or 0.
int vko_secret(ECPOINT* peer, const unsigned char* ukm, int ukm_len, ECDH* dh, unsigned char** secret) {
  *secret = nullptr;
  // On success the buffer passes to the caller, who must release it with free_secret and the
  // returned length. On each failure *secret stays NULL, so there is nothing to release.
  std::unique_ptr<BIGNUM, BnFree> u(ukm_number(ukm, ukm_len));
  if (u == nullptr) return 0;
  std::unique_ptr<ECPOINT, PointFree> P(CP_ECDH_compute_key(peer, u.get(), dh));
  if (P == nullptr) return 0;
  unsigned char* K = nullptr;
  const int n = CP_ECPOINT_point2bin(P.get(), &K);
  // The length must be exactly the one expected for this curve, because the digest runs over the
  // whole encoding and a different length would give another KEK on the two sides. A rejected
  // buffer is still wiped before it is freed.
  if (K == nullptr || n != CP_ECDH_size(dh)) {
    if (K != nullptr && n > 0) secure_zero(K, static_cast<size_t>(n));
    CRYPTO_free(K);
    return 0;
  }
  *secret = K;
  return n;
}

// Counterpart of vko_secret: n is the length that call returned, and the bytes are wiped before
// the memory goes back.
void free_secret(unsigned char* s, int n) {
  if (s == nullptr) return;
  if (n > 0) secure_zero(s, static_cast<size_t>(n));
  CRYPTO_free(s);
}

// The S-box of the content cipher's parameter set, else the default one.
const unsigned char* cipher_sbox(const EVP_CIPHER* cipher) {
  // A NULL cipher, a zero app_data and a parameter set without a table all end at the default
  // S-box. cp_encrypt writes the identifier of the chosen table into the message, so the recipient
  // finds the same one even after this fallback.
  if (cipher != nullptr && cipher->app_data != 0) {
    const unsigned char* s = CP_GOSTE_nid2sbox(cipher->app_data);
    if (s != nullptr) return s;
  }
  return CP_GOSTE_get_sbox();
}

// ---- encryption ----

// Ephemeral elliptic-curve key and KEK for the recipient key rk; 0 or the
// reason of the failure.
int ec_ephemeral(EVP_PKEY* rk, const unsigned char* ukm, PkeyPtr* eph, unsigned char* kek) {
  const ECGOST* rq = rk->key.ecgost;
  if (rq == nullptr || rq->curve == nullptr || rq->Q == nullptr) return R_MALLOC;
  // The duplicate supplies the curve parameters, so the fresh pair is on the recipient's curve
  // while the recipient's own key object stays unchanged.
  std::unique_ptr<ECDH, EcdhFree> dh(ECGOST_dup_ECDH(rq));
  if (dh == nullptr) return R_EPHEMERAL;
  // The recipient's point is the peer; a fresh pair replaces it.
  ECPOINT_free(dh->Q);
  // Each pointer is cleared right after its free, since dh still owns both fields and would free
  // them again on a failing return.
  dh->Q = nullptr;
  BN_clear_free(dh->d);
  dh->d = nullptr;
  if (ECDH_generate_key(dh.get()) != 1 || dh->Q == nullptr) return R_EPHEMERAL;
  unsigned char* secret = nullptr;
  const int n = vko_secret(rq->Q, ukm, kUkmLen, dh.get(), &secret);
  if (n == 0) return R_SHARED;
  const bool digested = kek_digest(rk->type, secret, n, kek);
  free_secret(secret, n);
  if (!digested) return R_INTERNAL;

  // From here a second key object is built for publication. It gets a copy of the ephemeral point
  // and no private number; the private half stays in dh and goes away with it.
  ECGOST* e = ECGOST_new(rq->curve);
  PkeyPtr key(EVP_PKEY_new());
  if (e == nullptr || key == nullptr) {
    ECGOST_free(e);
    return R_MALLOC;
  }
  ECPOINT_free(e->Q);
  e->Q = ECPOINT_dup(dh->Q);
  BN_clear_free(e->d);
  e->d = nullptr;
  // The recipient's parameters are copied so that they are encoded with the ephemeral key. On the
  // decrypting side software_kek refuses the pair when sign_nid or hash_nid differ.
  e->param_form = rq->param_form;
  e->sign_nid = rq->sign_nid;
  e->hash_nid = rq->hash_nid;
  e->cipher_nid = rq->cipher_nid;
  // Once the assignment succeeds, e belongs to key and must not be freed here. On failure it is
  // still ours, hence the explicit free.
  if (e->Q == nullptr || EVP_PKEY_assign(key.get(), rk->type, e) != 1) {
    ECGOST_free(e);
    return R_MALLOC;
  }
  *eph = std::move(key);
  return 0;
}

// Ephemeral GOST R 34.10-94 key and KEK for the recipient key rk.
int r3410_ephemeral(EVP_PKEY* rk, PkeyPtr* eph, unsigned char* kek) {
  const GOSTS* rg = rk->key.gosts;
  if (rg == nullptr || rg->y == nullptr) return R_MALLOC;
  std::unique_ptr<DH, DhFree> dh(R3410_dup_DH(rg));
  if (dh == nullptr || DH_generate_key(dh.get()) != 1 || dh->pub_key == nullptr) return R_EPHEMERAL;
  constexpr int kMax = 512;
  const int plen = DH_size(dh.get());
  // Both work buffers hold 512 bytes, so a modulus above 4096 bits is refused before
  // DH_compute_key writes into z.
  if (plen < 1 || plen > kMax) return R_SHARED;
  Secret<kMax> z;
  Secret<kMax> le;
  // DH_compute_key drops leading zero bytes, so n can be below plen. With plen 4 and the result 0A
  // 0B 0C, the loop below gives 0C 0B 0A 00: the little-endian form at full modulus length, so the
  // digest input does not depend on the dropped zeros.
  const int n = DH_compute_key(z.b, rg->y, dh.get());
  if (n < 1 || n > plen) return R_SHARED;
  // Left-padded to the modulus length and reversed.
  for (int i = 0; i < plen; i++) le.b[i] = i < n ? z.b[n - 1 - i] : 0;
  if (!kek_digest(272, le.b, plen, kek)) return R_INTERNAL;

  GOSTS* g = GOSTS_new();
  PkeyPtr key(EVP_PKEY_new());
  if (g == nullptr || key == nullptr) {
    GOSTS_free(g);
    return R_MALLOC;
  }
  // Copies first and frees second, so a failed copy leaves the old number in place for GOSTS_free.
  // A NULL source counts as a failure too.
  auto replace = [](BIGNUM** dst, const BIGNUM* src) {
    BIGNUM* c = BN_dup(src);
    if (c == nullptr) return false;
    BN_clear_free(*dst);
    *dst = c;
    return true;
  };
  g->write_params = rg->write_params;
  g->sign_paramset = rg->sign_paramset;
  g->hash_paramset = rg->hash_paramset;
  g->cipher_paramset = rg->cipher_paramset;
  g->bits_p = rg->bits_p;
  g->bits_q = rg->bits_q;
  // The domain parameters come from the recipient, but y is the ephemeral public value. The
  // assignment stands last in the chain, so on any failure g has no other owner and is freed here.
  if (!replace(&g->p, rg->p) || !replace(&g->q, rg->q) || !replace(&g->a, rg->a) ||
      !replace(&g->y, dh->pub_key) || EVP_PKEY_assign(key.get(), rk->type, g) != 1) {
    GOSTS_free(g);
    return R_MALLOC;
  }
  *eph = std::move(key);
  return 0;
}

// Follows the result rule of finish(): the negated length on success, a positive reason on
// failure. The steps are a random UKM, an ephemeral key with its KEK, the wrap of cek under that
// KEK, and the DER of the whole transport in out.
int cp_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len, PKCS7_RECIP_INFO* ri,
               const EVP_CIPHER* cipher) {
  const unsigned char* sbox = cipher_sbox(cipher);
  if (out == nullptr || cek == nullptr || ri == nullptr) return R_INTERNAL;
  // The transport carries exactly 32 key bytes.
  if (cek_len != kCekLen) return R_INTERNAL;
  PkeyPtr rk(ri->cert != nullptr ? X509_get_pubkey(ri->cert) : nullptr);
  if (rk == nullptr) return R_MALLOC;
  if (!gost_type(rk->type)) return R_KEY_TYPE;
  unsigned char ukm[kUkmLen];
  // The return value is compared with the byte count, so a short result ends the call instead of
  // leaving part of ukm uninitialised.
  if (RAND_bytes(ukm, kUkmLen) < kUkmLen) return R_INTERNAL;
  Secret<32> kek;
  PkeyPtr eph;
  // The 94 agreement takes no UKM, while the curve agreement uses it as multiplier. In both cases
  // the same eight bytes go into the parameters and the wrap below, so the recipient needs them
  // either way.
  const int r = rk->type == 272 ? r3410_ephemeral(rk.get(), &eph, kek.b) : ec_ephemeral(rk.get(), ukm, &eph, kek.b);
  if (r != 0) return r;

  std::unique_ptr<PKCS7_CP_KEY_TRANSPORT, KtFree> kt(PKCS7_CP_KEY_TRANSPORT_new());
  if (kt == nullptr) return R_MALLOC;
  PKCS7_CP_TRANSPORT_PARAMS* tp = kt->params;
  tp->cipher = OBJ_nid2obj(CP_GOSTE_sbox2nid(sbox));
  if (tp->cipher == nullptr || X509_PUBKEY_set(&tp->ephem_key, eph.get()) != 1 ||
      ::ASN1_OCTET_STRING_set(tp->ukm, ukm, kUkmLen) != 1)
    return R_MALLOC;
  unsigned char enc[kCekLen];
  unsigned char mac[4];
  if (CP_GOST_wrap(cek, kek.b, ukm, enc, mac, sbox) != 1) return R_INTERNAL;
  if (::ASN1_OCTET_STRING_set(kt->key->encrypted_key, enc, kCekLen) != 1 ||
      ::ASN1_OCTET_STRING_set(kt->key->mac, mac, 4) != 1)
    return R_INTERNAL;
  // A first pass with a NULL target just measures. The second pass writes through w, because i2d
  // moves the pointer it is given and out must keep pointing at the start.
  const int len = i2d_PKCS7_CP_KEY_TRANSPORT(kt.get(), nullptr);
  // The whole encoding must fit the caller's buffer.
  if (len <= 0 || len > out_len) return R_INTERNAL;
  unsigned char* w = out;
  if (i2d_PKCS7_CP_KEY_TRANSPORT(kt.get(), &w) != len) return R_INTERNAL;
  return -len;
}

// ---- decryption ----

// What the decrypting side reads from a recipient.
struct Parsed {
  // The plain pointers own nothing: they refer into kt, ek, owned_ephem, owned_set or the
  // recipient itself. They are valid while this object and the recipient live. The unique_ptr
  // members also make the struct non-copyable, so owned_set is freed once.
  const ::ASN1_STRING* enc_key = nullptr;
  const ::ASN1_STRING* mac = nullptr;
  const ::ASN1_STRING* ukm = nullptr;
  const ASN1_OBJECT* sbox_set = nullptr;
  X509_PUBKEY* ephem = nullptr;  // borrowed or owned_ephem
  int wrap = CP_GOST_WRAP_CRYPTOPRO;
  std::unique_ptr<PKCS7_CP_KEY_TRANSPORT, KtFree> kt;
  std::unique_ptr<PKCS7_CP_ENCRYPTED_KEY, EkFree> ek;
  std::unique_ptr<X509_PUBKEY, PubkeyFree> owned_ephem;
  ASN1_OBJECT* owned_set = nullptr;
  ~Parsed() { ASN1_OBJECT_free(owned_set); }
};

bool take_transport(Parsed* p) {
  const PKCS7_CP_TRANSPORT_PARAMS* tp = p->kt->params;
  // All checks come before the first assignment, so when this returns false no field points into
  // kt and the caller may free it and try the other format.
  if (tp == nullptr || tp->ephem_key == nullptr || tp->cipher == nullptr) return false;
  p->enc_key = p->kt->key->encrypted_key;
  p->mac = p->kt->key->mac;
  p->ukm = tp->ukm;
  p->sbox_set = tp->cipher;
  p->ephem = tp->ephem_key;
  p->wrap = CP_GOST_WRAP_CRYPTOPRO;
  return true;
}

// The originator public key as a SubjectPublicKeyInfo of its own.
bool take_originator(const PKCS7_RECIP_INFO* ri, Parsed* p) {
  const PKCS7_ORIGINATOR* o = ri->originator;
  if (o == nullptr || o->algor == nullptr || o->public_key == nullptr) return false;
  std::unique_ptr<X509_PUBKEY, PubkeyFree> k(X509_PUBKEY_new());
  if (k == nullptr) return false;
  // Both parts are copied because the X509_PUBKEY frees what it holds, while the originator's own
  // fields stay with the recipient. The two copies are made before anything in k is replaced, so a
  // failure can drop them separately.
  X509_ALGOR* a = X509_ALGOR_dup(o->algor);
  ::ASN1_STRING* bits = ::ASN1_STRING_dup(o->public_key);
  if (a == nullptr || bits == nullptr) {
    X509_ALGOR_free(a);
    vorna::ASN1_STRING_free(bits);
    return false;
  }
  X509_ALGOR_free(k->algor);
  k->algor = a;
  vorna::ASN1_STRING_free(k->public_key);
  k->public_key = bits;
  p->owned_ephem = std::move(k);
  p->ephem = p->owned_ephem.get();
  return true;
}

// SEQUENCE { OBJECT IDENTIFIER } of the wrap parameters: the S-box set.
ASN1_OBJECT* wrap_param_set(const ASN1_TYPE* t) {
  if (t == nullptr || t->type != V_ASN1_SEQUENCE || t->value.asn1_string == nullptr) return nullptr;
  const unsigned char* d = t->value.asn1_string->data;
  const int n = t->value.asn1_string->length;
  // Accepts just the short length form, with both lengths filling the value exactly. For 30 09 06
  // 07 and seven more bytes n is 11, and 9 + 2 and 7 + 4 both give 11. The test n < 4 must come
  // first, as the others read up to d[3].
  if (d == nullptr || n < 4 || d[0] != 0x30 || d[1] >= 0x80 || d[1] + 2 != n) return nullptr;
  if (d[2] != 0x06 || d[3] >= 0x80 || d[3] + 4 != n) return nullptr;
  const unsigned char* q = d + 2;
  ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &q, n - 2);
  if (o == nullptr || q != d + n) {
    ASN1_OBJECT_free(o);
    return nullptr;
  }
  return o;
}

// Step 2 of the decryption; 0 or the reason.
int parse_recipient(const unsigned char* ek, int ek_len, const PKCS7_RECIP_INFO* ri, Parsed* p) {
  // A missing version counts as 0. Version 0 must hold a key transport structure; version 3 may
  // hold one as well and otherwise falls through to the key-agreement form.
  const long version = ri->version != nullptr ? ::ASN1_INTEGER_get(ri->version) : 0;
  if (version != 0 && version != 3) return R_RECIPIENT;
  const unsigned char* q = ek;
  p->kt.reset(d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &q, ek_len));
  if (p->kt != nullptr && take_transport(p)) return 0;
  if (version == 0) return R_RECIPIENT;
  p->kt.reset();
  // Entries queued by the first parse are dropped, so that a recipient which opens in the second
  // format leaves no trace of the failed attempt. The call empties the whole queue, including
  // entries from before.
  ERR_clear_error();
  q = ek;
  p->ek.reset(d2i_PKCS7_CP_ENCRYPTED_KEY(nullptr, &q, ek_len));
  if (p->ek == nullptr) return R_RECIPIENT;
  p->enc_key = p->ek->encrypted_key;
  p->mac = p->ek->mac;
  const X509_ALGOR* kea = ri->key_enc_algor;
  const X509_ALGOR* wrap = kea != nullptr ? kea->nested : nullptr;
  if (wrap == nullptr || wrap->algorithm == nullptr || OBJ_obj2nid(wrap->algorithm) == NID_undef ||
      wrap->parameter == nullptr)
    return R_RECIPIENT;
  // Two layouts share the agreement form. Without a recipient UKM, the nested algorithm carries
  // the UKM as its parameter and its OID selects the S-box; with one, the parameter holds the
  // S-box set and the OID selects the wrap, 414 simple or 415 CryptoPro.
  if (ri->ukm == nullptr) {
    // The UKM travels as the wrap parameter, the wrap OID names the S-box.
    if (wrap->parameter->type != V_ASN1_OCTET_STRING || wrap->parameter->value.asn1_string == nullptr)
      return R_RECIPIENT;
    p->ukm = wrap->parameter->value.asn1_string;
    p->sbox_set = wrap->algorithm;
    if (!take_originator(ri, p)) return R_RECIPIENT;
    p->wrap = CP_GOST_WRAP_CRYPTOPRO;
    return 0;
  }
  p->ukm = ri->ukm;
  if (kea->algorithm == nullptr || !take_originator(ri, p)) return R_RECIPIENT;
  const int alg = OBJ_obj2nid(kea->algorithm);
  if (alg != 271 && alg != 388 && alg != 389 && alg != 401 && alg != 402 && alg != 416) return R_RECIPIENT;
  const int w = OBJ_obj2nid(wrap->algorithm);
  if (w != 414 && w != 415) return R_RECIPIENT;
  p->owned_set = wrap_param_set(wrap->parameter);
  if (p->owned_set == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_WRAP_PARAMS, ASN1_R_DATA_IS_WRONG);
    return R_RECIPIENT;
  }
  p->sbox_set = p->owned_set;
  p->wrap = w == 414 ? CP_GOST_WRAP_SIMPLE : CP_GOST_WRAP_CRYPTOPRO;
  return 0;
}

// Software KEK of the private key and the ephemeral key; 0 or the reason.
int software_kek(EVP_PKEY* pkey, EVP_PKEY* eph, const unsigned char* ukm, int ukm_len, unsigned char* kek) {
  if (pkey->type == 272) {
    // The 94 agreement does not use the UKM; it checks the parameters and
    // the peer value itself.
    if (CP_GOST_VKO(pkey, eph, ukm, kek) != 1) return R_SHARED_94;
    return 0;
  }
  // Reading key.ecgost on both keys relies on the caller having checked that their types are equal
  // and GOST; for another type this union member would be the wrong one.
  const ECGOST* a = pkey->key.ecgost;
  const ECGOST* b = eph->key.ecgost;
  if (a == nullptr || b == nullptr || b->Q == nullptr || a->sign_nid != b->sign_nid || a->hash_nid != b->hash_nid)
    return R_RECIPIENT;
  std::unique_ptr<ECDH, EcdhFree> dh(ECGOST_dup_ECDH(a));
  if (dh == nullptr) return R_BN;
  unsigned char* secret = nullptr;
  // The ephemeral point is checked to lie on the curve, in the subgroup.
  const int n = vko_secret(b->Q, ukm, ukm_len, dh.get(), &secret);
  if (n == 0) return R_BN;
  const bool ok = kek_digest(pkey->type, secret, n, kek);
  free_secret(secret, n);
  return ok ? 0 : R_INTERNAL;
}

int cp_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len, PKCS7_RECIP_INFO* ri,
               EVP_PKEY* pkey) {
  if (out == nullptr || ek == nullptr || ek_len <= 0 || ri == nullptr || pkey == nullptr) return R_INTERNAL;
  if (!gost_type(pkey->type)) return R_KEY_TYPE;
  Parsed p;
  const int r = parse_recipient(ek, ek_len, ri, &p);
  if (r != 0) return r;
  PkeyPtr eph(X509_PUBKEY_get(p.ephem));
  // Equal types are required because the agreement reads the same union member from both keys.
  if (eph == nullptr || eph->type != pkey->type) return R_RECIPIENT;
  // The UKM is 8 to 64 bytes: the MAC and the diversification read 8.
  if (p.ukm == nullptr || p.ukm->data == nullptr || p.ukm->length < kUkmLen || p.ukm->length > kMaxUkm)
    return R_RECIPIENT;
  if (p.enc_key == nullptr || p.enc_key->length != kCekLen) return R_RECIPIENT;
  if (p.mac == nullptr || p.mac->length != 4) return R_RECIPIENT;
  const unsigned char* sbox = CP_GOSTE_nid2sbox(OBJ_obj2nid(p.sbox_set));
  if (sbox == nullptr) return R_INTERNAL;
  // The unwrap is given no output length and yields 32 bytes, so the room must be checked before
  // it.
  if (out_len < kCekLen) return R_INTERNAL;

  Secret<64> kek;
  if (pkey->token_method != nullptr) {
    const EVP_PKEY_METHOD* m = pkey->token_method;
    if (m->cek != nullptr) {
      // The token does the whole unwrap; its KEK never leaves it.
      unsigned int n = static_cast<unsigned int>(out_len);
      if (m->cek(pkey, eph.get(), ek, ek_len, nullptr, out, &n) == 0) return R_INTERNAL;
      if (n < 1) return R_MALLOC;
      return -static_cast<int>(n);
    }
    if (m->kek == nullptr) return R_INTERNAL;
    // The swap below runs over the length actually returned, not the buffer size: for n = 32, byte
    // 0 trades places with byte 31.
    unsigned int n = sizeof kek.b;
    if (m->kek(pkey, eph.get(), p.ukm->data, kek.b, &n) == 0 || n < 32 || n > sizeof kek.b) return R_INTERNAL;
    // The token returns the KEK byte-reversed.
    for (unsigned int i = 0; i < n / 2; i++) std::swap(kek.b[i], kek.b[n - 1 - i]);
  } else {
    const int k = software_kek(pkey, eph.get(), p.ukm->data, p.ukm->length, kek.b);
    if (k != 0) return k;
  }
  // The unwrap compares the MAC in constant time and writes the key only
  // when it matches.
  if (_CP_GOST_unwrap(kek.b, p.enc_key->data, p.mac->data, p.ukm->data, out, sbox, p.wrap) != 1) return 0;
  return -kCekLen;
}

// RSA PKCS #1 v1.5.
int rsa_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len, EVP_PKEY* rk) {
  ::RSA* rsa = rk->key.rsa;
  if (rsa == nullptr || out == nullptr || cek == nullptr || cek_len <= 0) return R_INTERNAL;
  // The ciphertext is as long as the modulus whatever the key length: a 32-byte content key under
  // a 2048-bit RSA key needs 256 bytes in out.
  if (::RSA_size(rsa) > out_len) return R_INTERNAL;
  ::ERR_set_mark();
  // The mark and the pop around this call discard what libcrypto queues, so a failure shows up
  // under library 33 alone.
  const int n = ::RSA_public_encrypt(cek_len, cek, out, rsa, kPkcs1Padding);
  ::ERR_pop_to_mark();
  if (n <= 0) return R_INTERNAL;
  return -n;
}

int rsa_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len, PKCS7_RECIP_INFO* ri,
                EVP_PKEY* pkey) {
  if (ri->version == nullptr || ::ASN1_INTEGER_get(ri->version) != 0) return R_KEY_TYPE;
  ::RSA* rsa = pkey->key.rsa;
  if (rsa == nullptr || out == nullptr || ek == nullptr || ek_len <= 0) return R_INTERNAL;
  const int size = ::RSA_size(rsa);
  // Keeps the decrypted block within plain, which holds 2048 bytes, the modulus length of a
  // 16384-bit key.
  if (size <= 0 || size > 2048) return R_INTERNAL;
  Secret<2048> plain;
  ::ERR_set_mark();
  const int n = ::RSA_private_decrypt(ek_len, ek, plain.b, rsa, kPkcs1Padding);
  ::ERR_pop_to_mark();
  // Decrypting into plain first lets the length be compared with out_len before a byte reaches
  // out. An empty result counts as a failure, since 0 could not be told from one.
  if (n <= 0 || n > out_len) return R_INTERNAL;
  std::memcpy(out, plain.b, static_cast<size_t>(n));
  return -n;
}

// A method result: below 0 the negated length written, 0 a failure already
// queued, above 0 the reason of a failure.
int finish(int func, int r) {
  // So -32 returns 32; 118 queues (33, func, 118) and then (33, func, 33) and returns 0; and 0
  // queues just the closing entry.
  if (r < 0) return -r;
  if (r > 0) p7err(func, r);
  p7err(func, R_MALLOC);
  return 0;
}

}  // namespace

int CP_PKCS7_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len, PKCS7_RECIP_INFO* ri,
                         const EVP_CIPHER* cipher) {
  return finish(FE, cp_encrypt(out, out_len, cek, cek_len, ri, cipher));
}

int CP_PKCS7_cek_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len, PKCS7_RECIP_INFO* ri,
                         EVP_PKEY* pkey) {
  return finish(FD, cp_decrypt(out, out_len, ek, ek_len, ri, pkey));
}

int PKCS7_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len, PKCS7_RECIP_INFO* ri,
                      const EVP_CIPHER* cipher) {
  // The key is fetched here to choose the method and, for RSA, to encrypt. The GOST method fetches
  // it again from ri->cert, because it can also be called directly.
  PkeyPtr rk(ri != nullptr && ri->cert != nullptr ? X509_get_pubkey(ri->cert) : nullptr);
  if (rk == nullptr) return finish(FE, R_INTERNAL);
  int n = 0;
  switch (rk->type) {
    case 271:
    case 272:
    case 388:
    case 389:
      n = CP_PKCS7_cek_encrypt(out, out_len, cek, cek_len, ri, cipher);
      break;
    case NID_RSAEncryption: {
      const int r = rsa_encrypt(out, out_len, cek, cek_len, rk.get());
      if (r < 0) return -r;
      p7err(FE, r);
      break;
    }
    case 116:
    case 177:
    case 181:
      n = PKCS7_kari_cek_encrypt(out, out_len, cek, cek_len, ri, cipher);
      break;
    default:
      p7err(FE, R_KEY_TYPE);
      break;
  }
  if (n > 0) return n;
  // A failed GOST call has already queued its own closing entry through finish(), so its queue
  // ends with two equal entries.
  p7err(FE, R_MALLOC);
  return 0;
}

int PKCS7_cek_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len, PKCS7_RECIP_INFO* ri,
                      EVP_PKEY* pkey) {
  if (pkey == nullptr || ri == nullptr) return finish(FD, R_INTERNAL);
  // A key wrapped under its PSE is opened first.
  if (EVP_PKEY_decrypt_opaque(pkey, EVP_PKEY_get_pse(pkey)) != 1) return finish(FD, R_INTERNAL);
  int n = 0;
  switch (pkey->type) {
    case 271:
    case 272:
    case 388:
    case 389:
      n = CP_PKCS7_cek_decrypt(out, out_len, ek, ek_len, ri, pkey);
      break;
    case NID_RSAEncryption: {
      // rsa_decrypt does not return 0, so a result that is not negative is a reason to queue; n
      // then stays 0 and the closing entry follows below.
      const int r = rsa_decrypt(out, out_len, ek, ek_len, ri, pkey);
      if (r < 0) return -r;
      p7err(FD, r);
      break;
    }
    case 116:
    case 177:
    case 181:
      n = PKCS7_kari_cek_decrypt(out, out_len, ek, ek_len, ri, pkey);
      break;
    default:
      p7err(FD, R_KEY_TYPE);
      break;
  }
  if (n > 0) return n;
  p7err(FD, R_MALLOC);
  return 0;
}

}  // namespace vorna
