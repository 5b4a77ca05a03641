// VKO GOST R 34.10-94 (RFC 4357): the KEK of two GOST R 34.10-94 keys is the
// GOST R 34.11-94 digest (CryptoPro S-box) of y_peer^x mod p, written
// little-endian over the byte length of p.
#include <cstring>
#include <memory>

#include "core/bn.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "publickey/gost_wrap.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

namespace {

constexpr int kMaxShared = 128;  // p of at most 1024 bits

int vko94_err(int func, int reason) {
  VORNA_ERR(ERR_LIB_PKCS7, func, reason);
  return 0;
}

struct DhFree {
  void operator()(DH* d) const { DH_free(d); }
};
struct GosthFree {
  void operator()(GOSTH_CTX* c) const { GOSTH_free(c); }
};

// 1 when both numbers are given and equal.
bool same_number(const BIGNUM* a, const BIGNUM* b) {
  if (a == nullptr || b == nullptr) return false;
  BnOsslPtr x(bn_to_openssl(a, false));
  BnOsslPtr y(bn_to_openssl(b, false));
  return x != nullptr && y != nullptr && ::BN_cmp(x.get(), y.get()) == 0;
}

bool is_gosts(const EVP_PKEY* k) { return (k->type == 177 || k->type == 272) && k->key.gosts != nullptr; }

}  // namespace

int CP_GOST_VKO(EVP_PKEY* own, EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out) {
  constexpr int F = PKCS7_F_PKCS7_CEK_DECRYPT;
  if (own == nullptr || peer == nullptr || ukm == nullptr || out == nullptr) return vko94_err(F, PKCS7_R_INVALID_KEY);
  if (!is_gosts(own) || !is_gosts(peer)) return vko94_err(F, PKCS7_R_INVALID_KEY);
  const GOSTS* a = own->key.gosts;
  const GOSTS* b = peer->key.gosts;
  // The same parameter sets by name and by value.
  if (a->sign_paramset != b->sign_paramset || a->hash_paramset != b->hash_paramset || !same_number(a->p, b->p) ||
      !same_number(a->q, b->q) || !same_number(a->a, b->a) || b->y == nullptr)
    return vko94_err(F, PKCS7_R_INVALID_KEY);
  if (BN_num_bits(a->p) > 8 * kMaxShared) return vko94_err(F, PKCS7_R_INVALID_KEY);

  std::unique_ptr<DH, DhFree> dh(R3410_dup_DH(a));
  if (dh == nullptr || dh->priv_key == nullptr) return vko94_err(F, PKCS7_R_BN_LIB);
  const int plen = DH_size(dh.get());
  if (plen < 1 || plen > kMaxShared) return vko94_err(F, PKCS7_R_INVALID_KEY);

  unsigned char buf[kMaxShared];
  unsigned char le[kMaxShared];
  std::memset(buf, 0, sizeof buf);
  // DH_compute_key validates the peer value (2..p-2, order q).
  const int n = DH_compute_key(buf, b->y, dh.get());
  dh.reset();
  if (n < 1 || n > plen) {
    secure_zero(buf, sizeof buf);
    return vko94_err(PKCS7_F_PKCS7_CEK_ENCRYPT, PKCS7_R_SHARED_VALUE_EMPTY);
  }
  // Left-padded to the length of p, then reversed: le[i] is byte i from the
  // least significant end.
  for (int i = 0; i < plen; i++) le[i] = i < n ? buf[n - 1 - i] : 0;
  secure_zero(buf, sizeof buf);

  std::unique_ptr<GOSTH_CTX, GosthFree> h(GOSTH_new());
  unsigned char digest[32];
  const bool ok = h != nullptr && GOSTH_init(h.get(), nullptr, CP_GOSTH_get_sbox()) &&
                  GOSTH_update(h.get(), le, plen) == plen && GOSTH_final(h.get(), digest) == 32;
  secure_zero(le, sizeof le);
  h.reset();
  if (!ok) {
    secure_zero(digest, sizeof digest);
    return vko94_err(F, PKCS7_R_INTERNAL_ERROR);
  }
  std::memcpy(out, digest, 32);
  secure_zero(digest, sizeof digest);
  return 1;
}

}  // namespace vorna
