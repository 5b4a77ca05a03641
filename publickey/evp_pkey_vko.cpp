// The full VKO key agreement of two GOST keys (GOST R 34.10-2001 and -2012):
// the point (UKM * d mod q) * Q, in the CryptoPro form, hashed to 32 bytes.
#include <cstring>

#include "core/bn.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

// Records the error and yields 0, the failure result, so a caller can report and leave in one
// return statement.
int vko_err(int func, int reason) {
  VORNA_ERR(ERR_LIB_PKCS7, func, reason);
  return 0;
}

// The UKM bytes are little-endian: reversed, they read as a big-endian number.
BIGNUM* ukm_number(const unsigned char* ukm) {
  // The reversal makes ukm[0] the least significant byte: the UKM 05 01 00 00 00 00 00 00 becomes
  // 00 00 00 00 00 00 01 05, the number 261.
  unsigned char be[8];
  for (int i = 0; i < 8; i++) be[i] = ukm[7 - i];
  BnOsslPtr o(::BN_bin2bn(be, 8, nullptr));
  BIGNUM* u = BN_new();
  if (o == nullptr || u == nullptr || !bn_from_openssl(u, o.get())) {
    BN_free(u);
    return nullptr;
  }
  return u;
}

}  // namespace

// Returns 1 with 32 bytes in out, or 0 with an error recorded and out left as it was. Both keys
// stay with the caller.
int CP_ECGOST_VKO(EVP_PKEY* own, EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out) {
  constexpr int F = PKCS7_F_PKCS7_CEK_DECRYPT;
  if (own == nullptr || peer == nullptr || ukm == nullptr || out == nullptr) return vko_err(F, PKCS7_R_INVALID_KEY);
  const int type = own->type;
  // The own key's type also picks the digest further down. The peer may in addition be of type
  // 181, but the curve and hash NIDs of both keys must agree.
  if (type != 271 && type != 388 && type != 389) return vko_err(F, PKCS7_R_UNKNOWN_ALGORITHM);
  const ECGOST* a = own->key.ecgost;
  const ECGOST* b = peer->key.ecgost;
  const bool peer_ec = peer->type == 181 || peer->type == 271 || peer->type == 388 || peer->type == 389;
  if (a == nullptr || b == nullptr || !peer_ec || a->sign_nid != b->sign_nid || a->hash_nid != b->hash_nid)
    return vko_err(F, PKCS7_R_INVALID_KEY);

  BIGNUM* u = ukm_number(ukm);
  // Each step runs only if the one before gave a result, so the single test of P below covers a
  // failure in any of them.
  ECDH* dh = u != nullptr ? ECGOST_dup_ECDH(a) : nullptr;
  ECPOINT* P = dh != nullptr ? CP_ECDH_compute_key(b->Q, u, dh) : nullptr;
  // The expected length has to be taken before dh is freed; the encoded point is compared with it
  // later.
  const int want = dh != nullptr ? CP_ECDH_size(dh) : 0;
  ECDH_free(dh);
  BN_clear_free(u);
  if (P == nullptr) return vko_err(F, PKCS7_R_BN_LIB);

  unsigned char* K = nullptr;
  const int klen = CP_ECPOINT_point2bin(P, &K);
  ECPOINT_free(P);
  if (K == nullptr || klen != want) {
    if (K != nullptr) secure_zero(K, static_cast<size_t>(klen > 0 ? klen : 0));
    CRYPTO_free(K);
    return vko_err(F, PKCS7_R_BN_LIB);
  }
  // Type 271 takes the older digest; 388 and 389 both take the 256-bit one, so the result is 32
  // bytes for either.
  const EVP_MD* md = type == 271 ? EVP_cp_r3411_94() : EVP_tc26_gost3410_2012_256();
  EVP_MD_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  unsigned char md_out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = EVP_DigestInit(&ctx, md) && EVP_DigestUpdate(&ctx, K, static_cast<size_t>(klen)) &&
                  EVP_DigestFinal(&ctx, md_out, &n) && n == 32;
  // Copied only after the length was confirmed, so a failed hash never leaves a partial key in
  // out.
  if (ok) std::memcpy(out, md_out, 32);
  secure_zero(md_out, sizeof md_out);
  EVP_MD_CTX_cleanup(&ctx);
  secure_zero(&ctx, sizeof ctx);
  secure_zero(K, static_cast<size_t>(klen));
  CRYPTO_free(K);
  if (!ok) return vko_err(PKCS7_F_PKCS7_CEK_ENCRYPT, PKCS7_R_UNSUPPORTED_CIPHER_TYPE);
  return 1;
}

}  // namespace vorna
