// GOST steps of the token, all on the GOST engine's methods.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "vtoken_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

namespace vtoken {

namespace {

// The order is fixed: a curve is passed around as its index here, and curve_allowed() relies on
// the positions 0 to 4, 5, and 6 to 8. der is compared with encoded parameters, while oid is the
// string handed to the engine as "paramset".
const Curve kCurves[] = {
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, "1.2.643.2.2.35.1"},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, "1.2.643.2.2.35.2"},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, "1.2.643.2.2.35.3"},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, "1.2.643.2.2.36.0"},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, "1.2.643.2.2.36.1"},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}, "1.2.643.7.1.2.1.1.1"},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, "1.2.643.7.1.2.1.2.1"},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, "1.2.643.7.1.2.1.2.2"},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}, "1.2.643.7.1.2.1.2.3"},
};
constexpr int kCurveCount = sizeof(kCurves) / sizeof(kCurves[0]);

const Bytes kDigest94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kDigest256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kDigest512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// A structural reference to the engine for one step. The first lookup loads
// the engine into libcrypto's engine list and registers its key ASN.1
// methods, without which libcrypto cannot give a key a GOST type (the
// engine's own key generation needs them); nothing is made a default, and
// every step passes the handle. No reference outlives the step, so nothing of
// ours is left when libcrypto shuts down.
struct Engine {
  // Null when the engine cannot be found; make_pkey, generate and digest turn that into
  // CKR_DEVICE_ERROR.
  ENGINE* e = nullptr;
  Engine() {
    static std::once_flag loaded;
    std::call_once(loaded, [] {
      ::ERR_set_mark();
      ENGINE* x = ::ENGINE_by_id("gost");
      if (x != nullptr) {
        ::ENGINE_register_pkey_asn1_meths(x);
        ::ENGINE_free(x);
      }
      ::ERR_pop_to_mark();
    });
    ::ERR_set_mark();
    e = ::ENGINE_by_id("gost");
    ::ERR_pop_to_mark();
  }
  ~Engine() {
    if (e != nullptr) ::ENGINE_free(e);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// Drops libcrypto errors left by a failing step.
struct QuietErrors {
  // Declared first in each step, so it is destroyed last and its mark also covers errors raised
  // while contexts, keys and the engine handle are released.
  QuietErrors() { ::ERR_set_mark(); }
  ~QuietErrors() { ::ERR_pop_to_mark(); }
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { ::EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { ::EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  // Clears before freeing, because make_pkey holds the private scalar in one of these.
  void operator()(BIGNUM* p) const { ::BN_clear_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { ::EC_POINT_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

int nid_of(Kind kind) {
  switch (kind) {
    case Kind::g2001: return NID_id_GostR3410_2001;
    case Kind::g2012_256: return NID_id_GostR3410_2012_256;
    case Kind::g2012_512: return NID_id_GostR3410_2012_512;
  }
  return NID_undef;
}

// Writes X and Y of the key's public point little-endian.
bool point_bytes(const EC_KEY* ec, std::size_t half, Bytes& out) {
  const EC_POINT* p = ::EC_KEY_get0_public_key(ec);
  if (p == nullptr) return false;
  Bn x(::BN_new()), y(::BN_new());
  if (!x || !y || !::EC_POINT_get_affine_coordinates(::EC_KEY_get0_group(ec), p, x.get(), y.get(), nullptr)) return false;
  out.assign(2 * half, 0);
  // Fixed width, with zero padding at the end, the high side in little-endian. For half 32, X
  // fills bytes 0 to 31 and Y bytes 32 to 63. A coordinate too large for half bytes makes the call
  // return -1, and the function returns false.
  return ::BN_bn2lebinpad(x.get(), out.data(), static_cast<int>(half)) == static_cast<int>(half) &&
         ::BN_bn2lebinpad(y.get(), out.data() + half, static_cast<int>(half)) == static_cast<int>(half);
}

// An engine key of the kind on the curve: with d, the private key and its
// public point; otherwise the public key at the given point.
CK_RV make_pkey(const Engine& eng, Kind kind, int curve, const Bytes* d, const Bytes* point, Pkey& out) {
  if (eng.e == nullptr) return CKR_DEVICE_ERROR;
  // Parameter generation gives a key that has its curve but no key material; the scalar or the
  // point is then set on the EC_KEY inside it.
  Ctx ctx(::EVP_PKEY_CTX_new_id(nid_of(kind), eng.e));
  EVP_PKEY* raw = nullptr;
  if (!ctx || ::EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
      ::EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", kCurves[curve].oid) <= 0 ||
      ::EVP_PKEY_paramgen(ctx.get(), &raw) <= 0)
    return CKR_DEVICE_ERROR;
  Pkey pkey(raw);
  // Borrowed from pkey, which still owns it, so it must not be freed here.
  auto* ec = static_cast<EC_KEY*>(::EVP_PKEY_get0(pkey.get()));
  if (ec == nullptr) return CKR_DEVICE_ERROR;
  const EC_GROUP* g = ::EC_KEY_get0_group(ec);
  std::size_t half = scalar_size(kind);
  if (d != nullptr) {
    Bn k(::BN_lebin2bn(d->data(), static_cast<int>(d->size()), nullptr));
    if (!k) return CKR_HOST_MEMORY;
    // The scalar must lie between 1 and order - 1. It is refused rather than reduced, so the d
    // that import_private stores is exactly the one given.
    if (::BN_is_zero(k.get()) || ::BN_cmp(k.get(), ::EC_GROUP_get0_order(g)) >= 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The public point is computed from the scalar and the curve's generator. Both setters copy
    // their argument, so k and pub can be freed on return.
    Point pub(::EC_POINT_new(g));
    if (!pub || !::EC_POINT_mul(g, pub.get(), k.get(), nullptr, nullptr, nullptr) ||
        !::EC_KEY_set_private_key(ec, k.get()) || !::EC_KEY_set_public_key(ec, pub.get()))
      return CKR_DEVICE_ERROR;
  } else {
    // Checked before the halves are read, as both reads take a fixed length: 64 bytes in total for
    // half 32 and 128 for half 64.
    if (point == nullptr || point->size() != 2 * half) return CKR_MECHANISM_PARAM_INVALID;
    Bn x(::BN_lebin2bn(point->data(), static_cast<int>(half), nullptr));
    Bn y(::BN_lebin2bn(point->data() + half, static_cast<int>(half), nullptr));
    if (!x || !y) return CKR_HOST_MEMORY;
    // checks that the point lies on the curve
    if (!::EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get())) return CKR_MECHANISM_PARAM_INVALID;
  }
  out = std::move(pkey);
  return CKR_OK;
}

}  // namespace

// Objects can share one KeyData, so the scalar is cleared when the last of them lets go.
KeyData::~KeyData() { wipe(d); }

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away. The vector ends up empty, so a second wipe does nothing.
void wipe(Bytes& b) {
  if (!b.empty()) ::OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Compares the whole encoding, tag and length included. Check for -1 before calling curve_at(),
// which indexes the table directly.
int curve_by_der(const Bytes& der) {
  for (int i = 0; i < kCurveCount; ++i)
    if (kCurves[i].der == der) return i;
  return -1;
}

// g2012_256 shares indexes 0 to 4 with g2001 and adds 5, while g2012_512 has 6 to 8. The -1 of a
// failed curve_by_der is refused for each kind.
bool curve_allowed(Kind kind, int curve) {
  switch (kind) {
    case Kind::g2001: return curve >= 0 && curve <= 4;
    case Kind::g2012_256: return curve >= 0 && curve <= 5;
    case Kind::g2012_512: return curve >= 6 && curve <= 8;
  }
  return false;
}

// 0 means an unknown encoding, unlike curve_by_der, where 0 is a valid index.
int digest_by_der(const Bytes& der) {
  if (der == kDigest94) return 1;
  if (der == kDigest256) return 2;
  if (der == kDigest512) return 3;
  return 0;
}

const Curve& curve_at(int curve) { return kCurves[curve]; }

std::size_t scalar_size(Kind kind) { return kind == Kind::g2012_512 ? 64 : 32; }

bool engine_present() {
  Engine eng;
  return eng.e != nullptr;
}

// The engine makes the key, then the scalar and point are copied out, so KeyData holds plain bytes
// and no libcrypto object outlives the call. Later steps rebuild an engine key from those bytes
// through make_pkey. curve must be a valid index, as it is not checked here.
CK_RV generate(Kind kind, int curve, KeyData& out) {
  QuietErrors q;
  Engine eng;
  if (eng.e == nullptr) return CKR_DEVICE_ERROR;
  Ctx ctx(::EVP_PKEY_CTX_new_id(nid_of(kind), eng.e));
  EVP_PKEY* raw = nullptr;
  if (!ctx || ::EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      ::EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", kCurves[curve].oid) <= 0 || ::EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    return CKR_DEVICE_ERROR;
  Pkey pkey(raw);
  auto* ec = static_cast<const EC_KEY*>(::EVP_PKEY_get0(pkey.get()));
  std::size_t half = scalar_size(kind);
  const BIGNUM* k = ec != nullptr ? ::EC_KEY_get0_private_key(ec) : nullptr;
  if (k == nullptr) return CKR_DEVICE_ERROR;
  out.kind = kind;
  out.curve = curve;
  out.d.assign(half, 0);
  // Padding keeps d at the full scalar size; a scalar whose high byte is zero would otherwise come
  // out shorter.
  if (::BN_bn2lebinpad(k, out.d.data(), static_cast<int>(half)) != static_cast<int>(half) || !point_bytes(ec, half, out.point))
    return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// Takes a little-endian scalar of 32 or 64 bytes, depending on the kind. make_pkey checks its
// range and computes the public point, and out is not touched until that has succeeded.
CK_RV import_private(Kind kind, int curve, const Bytes& d, KeyData& out) {
  QuietErrors q;
  Engine eng;
  if (d.size() != scalar_size(kind)) return CKR_ATTRIBUTE_VALUE_INVALID;
  Pkey pkey;
  if (CK_RV rv = make_pkey(eng, kind, curve, &d, nullptr, pkey); rv != CKR_OK) return rv;
  out.kind = kind;
  out.curve = curve;
  out.d = d;
  if (!point_bytes(static_cast<const EC_KEY*>(::EVP_PKEY_get0(pkey.get())), scalar_size(kind), out.point))
    return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// Signs the input as it stands, without hashing it, so the caller supplies a finished digest.
CK_RV sign(const KeyData& key, const unsigned char* in, std::size_t n, Bytes& sig) {
  QuietErrors q;
  Engine eng;
  Pkey pkey;
  if (CK_RV rv = make_pkey(eng, key.kind, key.curve, &key.d, nullptr, pkey); rv != CKR_OK) return rv;
  Ctx ctx(::EVP_PKEY_CTX_new(pkey.get(), eng.e));
  // len goes in as the buffer's capacity and comes back as the length used, hence the resize
  // below.
  std::size_t len = point_size(key.kind);
  sig.assign(len, 0);
  if (!ctx || ::EVP_PKEY_sign_init(ctx.get()) <= 0 || ::EVP_PKEY_sign(ctx.get(), sig.data(), &len, in, n) <= 0)
    return CKR_DEVICE_ERROR;
  sig.resize(len);
  return CKR_OK;
}

// Gives a 32-byte key from our scalar, the peer's point and ukm. The peer key is built on our own
// curve, so a point that is not on it, or has the wrong length, gives CKR_MECHANISM_PARAM_INVALID,
// while a failure in the derivation itself gives CKR_DEVICE_ERROR.
CK_RV derive(const KeyData& key, const Bytes& peer_point, const Bytes& ukm, Bytes& out) {
  QuietErrors q;
  Engine eng;
  Pkey mine, peer;
  if (CK_RV rv = make_pkey(eng, key.kind, key.curve, &key.d, nullptr, mine); rv != CKR_OK) return rv;
  if (CK_RV rv = make_pkey(eng, key.kind, key.curve, nullptr, &peer_point, peer); rv != CKR_OK) return rv;
  Ctx ctx(::EVP_PKEY_CTX_new(mine.get(), eng.e));
  std::size_t len = 32;
  out.assign(len, 0);
  if (!ctx || ::EVP_PKEY_derive_init(ctx.get()) <= 0 || ::EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      ::EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                          const_cast<unsigned char*>(ukm.data())) <= 0 ||
      ::EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32) {
    // The buffer may already hold key material when the length test fails.
    wipe(out);
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV unwrap(const KeyData& key, const unsigned char* der, std::size_t n, Bytes& out) {
  QuietErrors q;
  Engine eng;
  Pkey mine;
  if (CK_RV rv = make_pkey(eng, key.kind, key.curve, &key.d, nullptr, mine); rv != CKR_OK) return rv;
  Ctx ctx(::EVP_PKEY_CTX_new(mine.get(), eng.e));
  std::size_t len = 64;
  out.assign(len, 0);
  if (!ctx || ::EVP_PKEY_decrypt_init(ctx.get()) <= 0) return CKR_DEVICE_ERROR;
  // A failure from here on is put down to the wrapped data, whereas setup failures above are
  // device errors. The 64-byte buffer leaves room for a longer result, and a length other than 32
  // is refused.
  if (::EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der, n) <= 0 || len != 32) {
    wipe(out);
    return CKR_WRAPPED_KEY_INVALID;
  }
  out.resize(len);
  return CKR_OK;
}

CK_RV digest(CK_MECHANISM_TYPE mech, const unsigned char* in, std::size_t n, Bytes& out) {
  QuietErrors q;
  Engine eng;
  if (eng.e == nullptr) return CKR_DEVICE_ERROR;
  // A mechanism other than the two tested gets the 512-bit digest, so the caller has to turn away
  // unsupported ones first.
  int nid = mech == CKM_GOSTR3411 ? NID_id_GostR3411_94
            : mech == VT_CKM_GOSTR3411_2012_256 ? NID_id_GostR3411_2012_256
                                                 : NID_id_GostR3411_2012_512;
  const EVP_MD* md = ::ENGINE_get_digest(eng.e, nid);
  EVP_MD_CTX* c = ::EVP_MD_CTX_new();
  unsigned int len = 0;
  out.assign(EVP_MAX_MD_SIZE, 0);
  bool ok = md != nullptr && c != nullptr && ::EVP_DigestInit_ex(c, md, eng.e) > 0 && ::EVP_DigestUpdate(c, in, n) > 0 &&
            ::EVP_DigestFinal_ex(c, out.data(), &len) > 0;
  ::EVP_MD_CTX_free(c);
  if (!ok) return CKR_DEVICE_ERROR;
  out.resize(len);
  return CKR_OK;
}

CK_RV random_bytes(unsigned char* out, std::size_t n) {
  QuietErrors q;
  // A count of zero succeeds without calling RAND_bytes, so out may then be null. RAND_bytes takes
  // an int, so n must not exceed INT_MAX.
  return n == 0 || ::RAND_bytes(out, static_cast<int>(n)) == 1 ? CKR_OK : CKR_DEVICE_ERROR;
}

}  // namespace vtoken
