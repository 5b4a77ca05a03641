// DER codecs of GOST R 34.10-94 keys and parameters in the toolkit's own form
// (key type 177) and the CryptoPro form (272), the key-type dispatch of
// private and public keys (RSA, DSA, elliptic-curve GOST, GOST R 34.10-94),
// a whole GOST public key from its parameter and public-value bytes, and the
// stream and file forms of the own private key.
//
// Writers return the length with no output pointer (or *out NULL), else write
// at *out, advance it and return the same length. Readers fill the key in
// *key when there is one, else make a key (stored through key when it is not
// NULL), advance *in past what they read and release only a key they made.
#pragma once

#include <cstdio>

#include "core/openssl.hpp"
#include "publickey/evp.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

// Function codes of library 13 used here.
inline constexpr int ASN1_F_D2I_PRIVATEKEY = 155;
inline constexpr int ASN1_F_D2I_PUBLICKEY = 156;
inline constexpr int ASN1_F_I2D_PRIVATEKEY = 183;
inline constexpr int ASN1_F_I2D_PUBLICKEY = 184;
inline constexpr int ASN1_F_D2I_R3410PARAMS = 222;
inline constexpr int ASN1_F_D2I_R3410PRIVATEKEY = 223;
inline constexpr int ASN1_F_D2I_R3410PUBLICKEY = 224;
inline constexpr int ASN1_F_I2D_R3410PARAMS = 225;
inline constexpr int ASN1_F_I2D_R3410PRIVATEKEY = 226;
inline constexpr int ASN1_F_I2D_R3410PUBLICKEY = 227;
// Reasons of library 13 used here.
inline constexpr int ASN1_R_R3410_BN_LIB = 3;
inline constexpr int ASN1_R_R3410_NESTED = 4;
inline constexpr int ASN1_R_R3410_EVP_LIB = 6;
inline constexpr int ASN1_R_R3410_INTERNAL = 12;
inline constexpr int ASN1_R_R3410_DECODE = 13;
inline constexpr int ASN1_R_R3410_PARSING = 137;
inline constexpr int ASN1_R_UNKNOWN_PUBLIC_KEY_TYPE = 150;
inline constexpr int ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE = 153;

// ---- Parameters ----
GOSTS* d2i_R3410params(GOSTS** key, const unsigned char** in, long len);
int i2d_R3410params(const GOSTS* key, unsigned char** out);
GOSTS* d2i_CP_R3410params(GOSTS** key, const unsigned char** in, long len);
int i2d_CP_R3410params(const GOSTS* key, unsigned char** out);
int i2d_CP_R3410parameters(const GOSTS* key, unsigned char** out);

// The parameter method of key type 177: printer, encoder, decoder, release.
struct R3410_PARAMS_METHOD {
  int (*print)(::BIO* bp, const GOSTS* key, int indent);
  int (*i2d)(const GOSTS* key, unsigned char** out);
  GOSTS* (*d2i)(GOSTS** key, const unsigned char** in, long len);
  void (*free)(GOSTS* key);
};
extern const R3410_PARAMS_METHOD r3410_params_meth;

// ---- Public keys ----
GOSTS* d2i_R3410PublicKey(GOSTS** key, const unsigned char** in, long len);
int i2d_R3410PublicKey(const GOSTS* key, unsigned char** out);
GOSTS* d2i_CP_R3410PublicKey(GOSTS** key, const unsigned char** in, long len);
int i2d_CP_R3410PublicKey(const GOSTS* key, unsigned char** out);

// ---- Private keys ----
GOSTS* d2i_R3410PrivateKey(GOSTS** key, const unsigned char** in, long len);
int i2d_R3410PrivateKey(const GOSTS* key, unsigned char** out);
int i2d_R3410PrivateKey_opaque(const GOSTS* key, unsigned char** out);
int i2d_R3410PrivateKey_bio(::BIO* bp, const GOSTS* key);
GOSTS* d2i_R3410PrivateKey_bio(::BIO* bp, GOSTS** key);
int i2d_R3410PrivateKey_fp(FILE* fp, const GOSTS* key);
GOSTS* d2i_R3410PrivateKey_fp(FILE* fp, GOSTS** key);

// ---- Dispatch by key type ----
EVP_PKEY* d2i_PrivateKey(int type, EVP_PKEY** key, const unsigned char** in, long len);
EVP_PKEY* d2i_PublicKey(int type, EVP_PKEY** key, const unsigned char** in, long len);
int i2d_PrivateKey(EVP_PKEY* key, unsigned char** out);
int i2d_PublicKey(EVP_PKEY* key, unsigned char** out);

// A checked GOST public key of the type from its parameter DER (or NULL) and
// its public-value bytes; NULL on failure.
EVP_PKEY* d2i_GOST_public_key(int type, const unsigned char* params, long params_len, const unsigned char* pub,
                              long pub_len);

}  // namespace vorna
