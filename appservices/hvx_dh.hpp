// Key-agreement handles (tag 0x5E360D13): an own private key and a peer's
// public key give ECDH (x of d * Q, |p| big-endian bytes) or a VKO key of
// GOST R 34.10-2001 / 2012 with a UKM read little-endian.
#pragma once

#include "appservices/hvx_key.hpp"
#include "appservices/hvx_pkey.hpp"

namespace vorna {

inline constexpr int HVX_KA_ECDH = 0x80001;
inline constexpr int HVX_KA_VKO_2001 = 0x80002;
inline constexpr int HVX_KA_VKO_2012_256 = 0x80003;
inline constexpr int HVX_KA_VKO_2012_512 = 0x80004;

enum : int {
  HVX_F_KEYAGREE_NEW = 200,
  HVX_F_KEYAGREE_GENERATE_KEY_PAIR = 201,
  HVX_F_KEYAGREE_SET_PRIVATE_KEY = 202,
  HVX_F_KEYAGREE_SET_PEER_PUBLIC_KEY = 203,
  HVX_F_KEYAGREE_GET_PUBLIC_KEY = 204,
  HVX_F_KEYAGREE_COMPUTE_SHARED_SECRET = 205,
  HVX_F_CHECK_ALG_PARAMS = 206,
  HVX_F_KEYAGREE_FREE = 207,
  HVX_F_KEYAGREE_CTRL = 208,
};

inline constexpr int HVX_KEYAGREE_CTRL_SET_UKM_LENGTH = 0;

struct HVX_KEYAGREE_CTX {
  uint64_t tag;  // HVX_KEYAGREE_CTX_TAG
  PKEY_CTX* own;   // one reference, or NULL
  PKEY_CTX* peer;  // one reference, or NULL
  int ukm_length;  // 0: the agreement's default
};

HVX_KEYAGREE_CTX* HVX_KeyAgreeNew();
long HVX_KeyAgreeCtrl(HVX_KEYAGREE_CTX* ctx, int cmd, long value);
int HVX_KeyAgreeGenerateKeyPair(HVX_KEYAGREE_CTX* ctx, int alg, int params);
int HVX_KeyAgreeSetPrivateKey(HVX_KEYAGREE_CTX* ctx, PKEY_CTX* key);
int HVX_KeyAgreeSetPeerPublicKey(HVX_KEYAGREE_CTX* ctx, PKEY_CTX* key);
// The own key handle with one more reference (release with HVX_KeyPairFree).
PKEY_CTX* HVX_KeyAgreeGetPublicKey(HVX_KEYAGREE_CTX* ctx);
HVX_SECRET_KEY* HVX_KeyAgreeComputeSharedSecret(HVX_KEYAGREE_CTX* ctx, int id, const unsigned char* ukm);
int HVX_KeyAgreeFree(HVX_KEYAGREE_CTX* ctx);
// The domain-parameter check of two keys; 1 or 0 (last error 19 on a mismatch).
int HVX_check_alg_params(PKEY_CTX* own, PKEY_CTX* peer);

}  // namespace vorna
