// Masked secret keys and the key-derivation handle.
//
// A secret key holds its bytes XORed with a mask drawn from the operating
// system (under lock 26) and a CRC-32 of the clear bytes (0 stored as
// 0xFFFFFFFF); every read unmasks, checks, copies and masks again on every way
// out. Reads move a read offset when they consume.
#pragma once

#include <cstdint>

#include "appservices/hvx.hpp"
#include "core/buffer.hpp"

namespace vorna {

inline constexpr int HVX_ALG_GOST28147 = 0x10001;

struct HVX_SECRET_KEY {
  uint64_t tag;  // HVX_SECRET_KEY_TAG
  int length;    // total bytes, at least 1
  int offset;    // bytes consumed
  BUFFER* value;  // key bytes XOR mask
  BUFFER* mask;
  uint32_t check;  // CRC-32 of the clear bytes
};

HVX_SECRET_KEY* HVX_SECRET_KEY_init(const unsigned char* bytes, int len);
// count bytes from the offset (0: all available), moving the offset when
// consume is nonzero.
BUFFER* HVX_SECRET_KEY_read(HVX_SECRET_KEY* key, int count, int consume);
BUFFER* HVX_SECRET_KEY_get(HVX_SECRET_KEY* key);
BUFFER* HVX_SECRET_KEY_pull_out(HVX_SECRET_KEY* key);
int HVX_SECRET_KEY_available(const HVX_SECRET_KEY* key);
int HVX_SecretKeyGetLength(const HVX_SECRET_KEY* key);
int HVX_SECRET_KEY_comp(HVX_SECRET_KEY* a, HVX_SECRET_KEY* b);
HVX_SECRET_KEY* HVX_SECRET_KEY_dup(HVX_SECRET_KEY* key);
int HVX_SECRET_KEY_free(HVX_SECRET_KEY* key);
int HVX_SecretKeyFree(HVX_SECRET_KEY* key);
HVX_SECRET_KEY* HVX_SecretKeyRandomBytes(int size);
HVX_SECRET_KEY* HVX_SecretKeyGenerate(int alg);

// ---- key derivation ----
enum : int {
  HVX_KD_COPY = 0x100001,
  HVX_KD_PAD32 = 0x100002,
  HVX_KD_X942 = 0x100003,
  HVX_KD_TLS_GOSTH = 0x100004,
  HVX_KD_TLS_CP94 = 0x100005,
  HVX_KD_TLS_256 = 0x100006,
  HVX_KD_TLS_512 = 0x100007,
  HVX_KD_GOSTR3411_2012_256 = 0x100008,
  HVX_KD_TREE = 0x100009,
  HVX_KD_IKE_256 = 0x10000A,
  HVX_KD_PRFPLUS_256 = 0x10000B,
  HVX_KD_IKE_512 = 0x10000C,
  HVX_KD_PRFPLUS_512 = 0x10000D,
};

struct HVX_KEYDERIVE_CTX {
  uint64_t tag;  // HVX_KEYDERIVE_CTX_TAG
  int id;
  int hmac_id;              // HMAC handle id of the expansion, 0 without
  HVX_SECRET_KEY* derived;  // NULL until a derivation succeeded
  BUFFER* label;            // NULL until set
  int r;                    // counter width of the tree KDF, 1..4
};

HVX_KEYDERIVE_CTX* HVX_KeyDeriveNew(int id);
// 0: label (value = length, data = bytes); 1: R (1..4).
long HVX_KeyDeriveCtrl(HVX_KEYDERIVE_CTX* ctx, int cmd, long value, const void* data);
// Consumes the whole input key and derives size bytes from it.
int HVX_KeyDerive(HVX_KEYDERIVE_CTX* ctx, HVX_SECRET_KEY* key, int size, const unsigned char* data, int data_len);
int HVX_KeyDeriveGetAvailable(HVX_KEYDERIVE_CTX* ctx);
HVX_SECRET_KEY* HVX_KeyDeriveGetSecretKey(HVX_KEYDERIVE_CTX* ctx, int count);
HVX_SECRET_KEY* HVX_KeyDeriveGenerateSecretKey(HVX_KEYDERIVE_CTX* ctx, int alg);
int HVX_KeyDeriveGetIV(HVX_KEYDERIVE_CTX* ctx, unsigned char* buf, int count);
int HVX_KeyDeriveFree(HVX_KEYDERIVE_CTX* ctx);

}  // namespace vorna
