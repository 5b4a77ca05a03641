// GOST R 34.13-2015 modes (ECB, CTR, OFB, CBC, CFB, MAC) written once over a
// table of block operations that each GOST R 34.12-2015 cipher supplies.
//
// Blocks are byte strings in the standard's written order (byte 0 most
// significant). Sizes s and m are given to GOSTR3413_init in bits and kept in
// whole bytes. Errors go to the thread's queue under library 91.
#pragma once

namespace vorna {

inline constexpr int ERR_LIB_GOSTR3413 = 91;

// Function codes of library 91.
enum : int {
  GOSTR3413_F_GOSTR3413_NEW = 100,
  GOSTR3413_F_GOSTR3413_INIT = 101,
  GOSTR3413_F_GOSTR3413_ECB_ENCRYPT = 102,
  GOSTR3413_F_GOSTR3413_ECB_DECRYPT = 103,
  GOSTR3413_F_GOSTR3413_CTR_ENCRYPT = 104,
  GOSTR3413_F_GOSTR3413_CTR_DECRYPT = 105,
  GOSTR3413_F_GOSTR3413_CBC_ENCRYPT = 106,
  GOSTR3413_F_GOSTR3413_CBC_DECRYPT = 107,
  GOSTR3413_F_GOSTR3413_OFB_ENCRYPT = 108,
  GOSTR3413_F_GOSTR3413_OFB_DECRYPT = 109,
  GOSTR3413_F_GOSTR3413_CFB_ENCRYPT = 110,
  GOSTR3413_F_GOSTR3413_CFB_DECRYPT = 111,
  GOSTR3413_F_GOSTR3413_MAC_UPDATE = 112,
  GOSTR3413_F_GOSTR3413_MAC_FINAL = 113,
  GOSTR3413_F_GOSTR3413_UPDATE = 114,
  GOSTR3413_F_GOSTR3413_FINAL = 115,
};

// Modes of GOSTR3413_init.
enum : int {
  GOSTR3413_MODE_ECB = 0,
  GOSTR3413_MODE_CTR = 1,
  GOSTR3413_MODE_OFB = 2,
  GOSTR3413_MODE_CBC = 3,
  GOSTR3413_MODE_CFB = 4,
  GOSTR3413_MODE_MAC = 5,
};

// Block operations of one cipher. `new_` stands for the cipher's `new` slot.
// Any slot may be empty; an empty new_, cleanup or free is skipped. The last
// two optional slots run `count` independent blocks at once (faster where the
// cipher interleaves them); the modes without chaining use them when present.
struct GOSTR3413_METHOD {
  int key_len;
  int block_size;
  void* (*new_)();
  int (*init)(void* key, const unsigned char* key_bytes, int direction);
  void (*encrypt_block)(void* key, const unsigned char* in, unsigned char* out);
  void (*decrypt_block)(void* key, const unsigned char* in, unsigned char* out);
  void (*cleanup)(void* key);
  void (*free)(void* key);
  void (*encrypt_blocks)(void* key, const unsigned char* in, unsigned char* out, int count);
  void (*decrypt_blocks)(void* key, const unsigned char* in, unsigned char* out, int count);
};

struct GOSTR3413;

// in/inlen: input; out: output, NULL for in place over in (in must then be
// writable); outlen (may be NULL): bytes written. Returns inlen, or 0.
using GOSTR3413_UPDATE = int (*)(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out,
                                 int* outlen);

struct GOSTR3413 {
  const GOSTR3413_METHOD* method;
  void* key;
  int n;  // block size in bytes
  int s;  // segment (and MAC) length in bytes
  int m;  // register length in bytes
  unsigned char R[32];
  unsigned char work[16];
  int position;
  unsigned char counter[16];
  unsigned char acc[16];
  GOSTR3413_UPDATE update;
};

GOSTR3413* GOSTR3413_new(const GOSTR3413_METHOD* method);
int GOSTR3413_init(GOSTR3413* ctx, const unsigned char* key, const unsigned char* iv, int enc, int mode, int s,
                   int m);
void GOSTR3413_cleanup(GOSTR3413* ctx);
void GOSTR3413_free(GOSTR3413* ctx);

int GOSTR3413_ecb_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);
int GOSTR3413_ecb_decrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);
int GOSTR3413_ctr_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);
int GOSTR3413_ofb_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);
int GOSTR3413_cbc_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);
int GOSTR3413_cbc_decrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);
int GOSTR3413_cfb_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);
int GOSTR3413_cfb_decrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);
// The `update` of a MAC context (and of one not yet initialised): always fails.
int dummy_update(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen);

int GOSTR3413_mac_update(GOSTR3413* ctx, const unsigned char* data, int len);
int GOSTR3413_mac_final(GOSTR3413* ctx, unsigned char* out, int* outlen);

void ERR_load_GOSTR3413_strings();

}  // namespace vorna
