// Key management of the GOST family: the VKO GOST R 34.10-94 key agreement
// (RFC 4357), the KDF_TREE_GOSTR3411_2012_256 key derivation (RFC 7836) and
// the GOST 28147-89 wrap of a 32-byte content key under a 32-byte key
// encryption key, plain (RFC 4357), with the CryptoPro KEK diversification
// (RFC 4357) or with the TC26 KEK derivation (RFC 7836).
//
// Errors go to the PKCS7 library (33): function 114 for the wraps and the
// derivation, 115 for VKO and the unwraps.
#pragma once

#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

enum : int {
  PKCS7_R_INTERNAL_ERROR = 12,
  PKCS7_R_INTEGRITY_CHECK_FAILED = 128,
  PKCS7_R_SHARED_VALUE_EMPTY = 120,
};

// Wrap modes.
enum : int {
  CP_GOST_WRAP_SIMPLE = 0,    // KEK bytes reversed
  CP_GOST_WRAP_CRYPTOPRO = 1, // CryptoPro diversification by the UKM
  CP_GOST_WRAP_TC26 = 2,      // KDF_TREE with label 26 BD B8 78, UKM as seed
};

// 32-byte KEK of two GOST R 34.10-94 keys: GOST R 34.11-94 (CryptoPro S-box)
// of y_peer^x mod p, left-padded to the length of p and reversed. The UKM
// takes no part. Both keys must share p, q and a and their parameter-set
// NIDs; the peer value is validated; p may have at most 1024 bits. 1 or 0.
int CP_GOST_VKO(EVP_PKEY* own, EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out);

// K(1) || K(2) || ... cut to out_len, K(i) = HMAC(key, [i]_R || label || 00
// || seed || [L]); label and seed are left out when NULL; R in 1..4. 1 or 0.
int KDF_TREE_GOSTR3411_2012_256(const EVP_MD* md, const unsigned char* key, int key_len, const unsigned char* label,
                                int label_len, const unsigned char* seed, int seed_len, unsigned char* out,
                                int out_len, int R);

// Wrap: 32 encrypted CEK bytes and a 4-byte MAC. 1 or 0.
int _CP_GOST_wrap(const unsigned char* cek, const unsigned char* kek, const unsigned char* ukm,
                  unsigned char* enc_cek, unsigned char* mac, const unsigned char* sbox, int mode);
int CP_GOST_wrap_simple(const unsigned char* cek, const unsigned char* kek, const unsigned char* ukm,
                        unsigned char* enc_cek, unsigned char* mac, const unsigned char* sbox);
int CP_GOST_wrap(const unsigned char* cek, const unsigned char* kek, const unsigned char* ukm, unsigned char* enc_cek,
                 unsigned char* mac, const unsigned char* sbox);
int TC26_GOST_wrap(const unsigned char* cek, const unsigned char* kek, const unsigned char* ukm,
                   unsigned char* enc_cek, unsigned char* mac, const unsigned char* sbox);

// Unwrap: the 32 CEK bytes are written only when the MAC matches. 1 or 0.
int _CP_GOST_unwrap(const unsigned char* kek, const unsigned char* enc_cek, const unsigned char* mac,
                    const unsigned char* ukm, unsigned char* cek, const unsigned char* sbox, int mode);
int CP_GOST_unwrap_simple(const unsigned char* kek, const unsigned char* enc_cek, const unsigned char* mac,
                          const unsigned char* ukm, unsigned char* cek, const unsigned char* sbox);
int CP_GOST_unwrap(const unsigned char* kek, const unsigned char* enc_cek, const unsigned char* mac,
                   const unsigned char* ukm, unsigned char* cek, const unsigned char* sbox);
int TC26_GOST_unwrap(const unsigned char* kek, const unsigned char* enc_cek, const unsigned char* mac,
                     const unsigned char* ukm, unsigned char* cek, const unsigned char* sbox);

}  // namespace vorna
