// Key-wrap handles (tag 0x22F1E3B7): a 32-byte content key under a 32-byte
// KEK in one of five formats.
//   0x200001 simple: ECB of the key, then its 4-byte MAC (36 bytes)
//   0x200002 CMS GOST key wrap (48 bytes, the IV inside)
//   0x200003 UKM || ECB || MAC with the CryptoPro KEK diversification (44)
//   0x200004 the same without diversification (44)
//   0x200005 the same with the TC26 KEK derivation (44)
#pragma once

#include "appservices/hvx_key.hpp"

namespace vorna {

inline constexpr int HVX_WRAP_SIMPLE = 0x200001;
inline constexpr int HVX_WRAP_CMS = 0x200002;
inline constexpr int HVX_WRAP_RFC4357 = 0x200003;
inline constexpr int HVX_WRAP_RFC4357_SIMPLE = 0x200004;
inline constexpr int HVX_WRAP_TC26 = 0x200005;

enum : int {
  HVX_F_KEYWRAP_NEW = 220,
  HVX_F_KEYWRAP_FREE = 221,
  HVX_F_KEYWRAP_INIT = 222,
  HVX_F_KEYWRAP = 223,
  HVX_F_KEYUNWRAP = 224,
  HVX_F_KEYWRAP_GET_WRAPPED_LENGTH = 225,
  HVX_F_KEYWRAP_METHOD = 226,
  HVX_F_KEYUNWRAP_METHOD = 227,
  HVX_F_KEYWRAP_CTRL = 228,
  HVX_F_KEYWRAP_GET_IV_LENGTH = 229,
};

inline constexpr int HVX_KEYWRAP_CTRL_SET_SBOX = 0;
inline constexpr int HVX_KEYWRAP_CTRL_GET_SBOX = 1;

struct HVX_KEYWRAP_CTX;

struct HVX_KEYWRAP_METHOD {
  int id;
  int kek_length;
  int key_length;
  int iv_length;
  int wrapped_length;
  // (handle, KEK, content key, its length, IV, out) -> 1 or 0
  int (*wrap)(const HVX_KEYWRAP_CTX* ctx, const unsigned char* kek, const unsigned char* key, int key_len,
              const unsigned char* iv, unsigned char* out);
  // (handle, KEK, wrapped, its length, 32-byte out) -> 1 or 0
  int (*unwrap)(const HVX_KEYWRAP_CTX* ctx, const unsigned char* kek, const unsigned char* in, int len,
                unsigned char* out);
};

struct HVX_KEYWRAP_CTX {
  uint64_t tag;  // HVX_KEYWRAP_CTX_TAG
  int id;
  int sbox;  // 32..41
  const HVX_KEYWRAP_METHOD* method;
  HVX_SECRET_KEY* kek;  // owned copy, NULL until set
};

HVX_KEYWRAP_CTX* HVX_KeyWrapNew(int id);
long HVX_KeyWrapCtrl(HVX_KEYWRAP_CTX* ctx, int cmd, long value);
int HVX_KeyWrapInit(HVX_KEYWRAP_CTX* ctx, HVX_SECRET_KEY* kek);
// *len: the buffer's size in, the wrapped length out. iv may be NULL: a
// random one is drawn.
int HVX_KeyWrap(HVX_KEYWRAP_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv, unsigned char* out, int* len);
HVX_SECRET_KEY* HVX_KeyUnwrap(HVX_KEYWRAP_CTX* ctx, const unsigned char* in, int len);
int HVX_KeyWrapGetIVLength(HVX_KEYWRAP_CTX* ctx);
int HVX_KeyWrapGetWrappedLength(HVX_KEYWRAP_CTX* ctx);
int HVX_KeyWrapFree(HVX_KEYWRAP_CTX* ctx);

}  // namespace vorna
