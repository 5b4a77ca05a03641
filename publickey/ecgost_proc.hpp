// The flat elliptic-curve GOST interface: curves by a parameter-set index,
// private keys as 36-byte blobs wrapped under a key store's key-encryption
// key (bytes 0-31 the wrapped number, 32-35 the check, both big-endian),
// public points as octet strings, signatures as r || s, and GOST R 34.11-94
// hashing inside a signing context.
//
// Output buffers: the caller passes the buffer and a length holding its
// size; a result that fits is copied and the length set to its size; with
// the buffer absent or too small the length is set to the needed size and the
// call fails.
#pragma once

#include <cstdint>

#include "publickey/ecgost.hpp"
#include "symmetric/goste_key.hpp"
#include "symmetric/gosth.hpp"

namespace vorna {

// Function codes of library 75 used here (texts in ecurve.cpp).
enum : int {
  ECGOST_F_ECGOST_SIGN_NEW = 132,
  ECGOST_F_ECGOST_SIGN_INIT = 133,
  ECGOST_F_ECGOST_SIGN_FINAL = 134,
  ECGOST_F_ECGOST_VERIFY_INIT = 135,
  ECGOST_F_ECGOST_VERIFY_FINAL = 136,
  ECGOST_F_ECGOST_SIGN_DIGEST = 137,
  ECGOST_F_ECGOST_VERIFY_DIGEST = 138,
  ECGOST_F_ECGOST_DH_INIT = 139,
  ECGOST_F_ECGOST_DH_GENERATE_KEY = 140,
  ECGOST_F_ECGOST_DH_COMPUTE_KEY = 141,
  ECGOST_F_ECGOST_GENERATE_KEY = 144,
  ECGOST_F_ECGOST_DH_GET_SECRET_KEY = 157,
};
inline constexpr int ECGOST_R_INVALID_PARAMETERS = 100;

// Flags of the key and signing calls.
inline constexpr int ECGOST_FLAG_PRECOMPUTE_NONCE = 1;
inline constexpr int ECGOST_FLAG_COMPRESSED = 2;

inline constexpr int ECGOST_BLOB_LEN = 36;

struct ECGOST_SIGN {
  GOSTH_CTX* hash;
  ECGOST* key;  // or NULL
};

ECURVE* ECGOST_init(int index);
ECURVE* ECGOST_ecurve_init(const ECURVE_PARAMS* params);
ECURVE* ECGOST_ecurve_init_ex(const ECURVE_PARAMS* params, int type);
void ECGOST_ecurve_close(ECURVE* curve);

ECDH* ECGOST_DH_new(int index);
void ECGOST_DH_free(ECDH* ecdh);
int ECGOST_DH_generate_key(ECDH* ecdh, PSE* pse, const unsigned char* blob, const unsigned char* pub,
                           unsigned char* out, int* len, int flags);
int ECGOST_DH_compute_shared_secret(ECDH* ecdh, const unsigned char* peer);
int ECGOST_DH_compute_key(ECDH* ecdh, const unsigned char* peer, unsigned char* out, int* len);
GOSTE_KEY* ECGOST_DH_get_secret_key(ECDH* ecdh, int sbox_id);
int ECGOST_DH_test();

ECGOST_SIGN* ECGOST_SIGN_new();
void ECGOST_SIGN_clean(ECGOST_SIGN* ctx);
void ECGOST_SIGN_free(ECGOST_SIGN* ctx);
int ECGOST_sign_init(ECGOST_SIGN* ctx, PSE* pse, int index, const unsigned char* blob, int sbox_id,
                     const uint32_t* start, int flags);
int ECGOST_update(ECGOST_SIGN* ctx, const void* data, int len);
int ECGOST_sign_final(ECGOST_SIGN* ctx, unsigned char* sig, int* siglen);
int ECGOST_verify_init(ECGOST_SIGN* ctx, int index, const unsigned char* pub, int sbox_id, const uint32_t* start);
int ECGOST_verify_final(ECGOST_SIGN* ctx, const unsigned char* sig, int len);

int ECGOST_sign_digest(PSE* pse, int index, const unsigned char* blob, const unsigned char* dgst, unsigned char* sig,
                       int* siglen);
int ECGOST_verify_digest(int index, const unsigned char* pub, const unsigned char* dgst, const unsigned char* sig,
                         int len);
int ECGOST_generate_key(PSE* pse, int index, unsigned char* blob, unsigned char* pub, int* len, int flags);
int ECGOST_generate_public_key(PSE* pse, int index, unsigned char* blob, unsigned char* pub, int* len, int flags);

}  // namespace vorna
