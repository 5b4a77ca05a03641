// Cipher, digest and HMAC handles over GOST 28147-89, GOST R 34.11-94 and
// GOST R 34.11-2012.
#pragma once

#include <cstdint>

#include "appservices/hvx_key.hpp"
#include "publickey/hmac.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

// ---- cipher handle ----
enum : int {
  HVX_CIPHER_ECB = 0,
  HVX_CIPHER_CNT = 1,
  HVX_CIPHER_CFB = 2,
  HVX_CIPHER_MAC = 3,
  HVX_CIPHER_CBC = 4,
};
inline constexpr int HVX_MESH_DEFAULT = 0x300;
// With meshing off a handle processes at most this many bytes in its life.
inline constexpr uint64_t HVX_UNMESHED_LIMIT = 4u << 20;

struct HVX_CIPHER_CTX;
struct HVX_CIPHER_METHOD {
  int alg;
  int mode;
  int block_length;
  int key_length;
  int iv_length;
  int mac_length;
  int iv_required;
};

struct HVX_CIPHER_CTX {
  uint64_t tag;  // HVX_CIPHER_CTX_TAG
  const HVX_CIPHER_METHOD* method;
  int alg;
  int mode;
  int direction;  // 1 encrypt, 0 decrypt
  int mesh;       // 0x300 or 0
  int sbox;       // 32..41
  uint64_t unmeshed;  // bytes processed while meshing was off
  GOSTE* goste;       // NULL until the first initialisation
};

HVX_CIPHER_CTX* HVX_CipherNew(int alg, int mode);
long HVX_CipherCtrl(HVX_CIPHER_CTX* ctx, int cmd, long value);
int HVX_CipherInit(HVX_CIPHER_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv, int direction);
int HVX_CipherInitEncrypt(HVX_CIPHER_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv);
int HVX_CipherInitDecrypt(HVX_CIPHER_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv);
int HVX_CipherInitMAC(HVX_CIPHER_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv);
// out NULL: in place.
int HVX_CipherUpdate(HVX_CIPHER_CTX* ctx, unsigned char* out, int* outl, unsigned char* in, int len);
int HVX_CipherUpdateMAC(HVX_CIPHER_CTX* ctx, const unsigned char* in, int len);
// MAC mode: *outl is the capacity of out on entry (4 needed).
int HVX_CipherFinal(HVX_CIPHER_CTX* ctx, unsigned char* out, int* outl);
int HVX_CipherFinalMAC(HVX_CIPHER_CTX* ctx, unsigned char* out, int* outl);
HVX_CIPHER_CTX* HVX_CipherCloneMAC(HVX_CIPHER_CTX* ctx);
int HVX_CipherFree(HVX_CIPHER_CTX* ctx);
int HVX_CipherGetMode(HVX_CIPHER_CTX* ctx);
int HVX_CipherGetKeyLength(HVX_CIPHER_CTX* ctx);
int HVX_CipherGetBlockLength(HVX_CIPHER_CTX* ctx);
int HVX_CipherGetIVLength(HVX_CIPHER_CTX* ctx);
int HVX_CipherGetMACLength(HVX_CIPHER_CTX* ctx);

// ---- digest handle ----
enum : int {
  HVX_MD_GOSTR3411_94_CP = 0x20001,
  HVX_MD_GOSTR3411_94 = 0x20002,
  HVX_MD_GOSTR3411_94_TEST = 0x20003,
  HVX_MD_STRIBOG_256 = 0x20004,
  HVX_MD_STRIBOG_512 = 0x20005,
};

struct HVX_DIGEST_METHOD {
  int alg;
  int block_length;
  int digest_length;
  int (*init)(void** state, int sbox);
  int (*update)(void* state, const unsigned char* data, int len);
  int (*final)(void* state, unsigned char* out);
  void (*cleanup)(void* state);
  void* (*clone)(const void* state);
};

struct HVX_DIGEST_CTX {
  uint64_t tag;  // HVX_DIGEST_CTX_TAG
  int alg;
  const HVX_DIGEST_METHOD* method;
  int sbox;      // 21..23 for GOST R 34.11-94
  void* state;   // GOSTH_CTX or STRIBOG, NULL until initialised
  int flags;     // bit 0: reverse the output
};

const HVX_DIGEST_METHOD* HVX_gostr3411_94();
const HVX_DIGEST_METHOD* HVX_gostr3411_94_invert();
const HVX_DIGEST_METHOD* HVX_stribog_256();
const HVX_DIGEST_METHOD* HVX_stribog_512();

HVX_DIGEST_CTX* HVX_DigestNew(int alg);
int HVX_DigestInit(HVX_DIGEST_CTX* ctx);
void HVX_DigestReset(HVX_DIGEST_CTX* ctx);
int HVX_DigestUpdate(HVX_DIGEST_CTX* ctx, const unsigned char* data, int len);
// *len is the capacity of out on entry.
int HVX_DigestFinal(HVX_DIGEST_CTX* ctx, unsigned char* out, int* len);
long HVX_DigestCtrl(HVX_DIGEST_CTX* ctx, int cmd, long value);
HVX_DIGEST_CTX* HVX_DigestClone(HVX_DIGEST_CTX* ctx);
int HVX_DigestFree(HVX_DIGEST_CTX* ctx);
int HVX_DigestGetDigestLength(HVX_DIGEST_CTX* ctx);
int HVX_DigestGetBlockLength(HVX_DIGEST_CTX* ctx);

// ---- HMAC handle ----
struct HVX_HMAC_CTX {
  uint64_t tag;  // HVX_HMAC_CTX_TAG
  int alg;
  HVX_SECRET_KEY* key;  // owned copy, NULL until the first initialisation
  HMAC_CTX hmac;
  const EVP_MD* md;
  int ready;  // 1 between an initialisation and the final
  // The state right after keying with the kept key: a reset starts from a
  // copy of it instead of hashing the pads again.
  HMAC_CTX keyed;
  int keyed_ok;
};

// The HMAC digest of a digest id (0x20003 has none), or NULL.
const EVP_MD* hvx_hmac_md(int alg);

HVX_HMAC_CTX* HVX_HMACNew(int alg);
int HVX_HMACInit(HVX_HMAC_CTX* ctx, HVX_SECRET_KEY* key);
int HVX_HMACReset(HVX_HMAC_CTX* ctx);
int HVX_HMACUpdate(HVX_HMAC_CTX* ctx, const unsigned char* data, int len);
int HVX_HMACFinal(HVX_HMAC_CTX* ctx, unsigned char* out, int* len);
int HVX_HMACGetHMACLength(HVX_HMAC_CTX* ctx);
int HVX_HMACGetBlockLength(HVX_HMAC_CTX* ctx);
HVX_HMAC_CTX* HVX_HMACClone(HVX_HMAC_CTX* ctx);
int HVX_HMACFree(HVX_HMAC_CTX* ctx);

}  // namespace vorna
