// Key-pair, private-key and public-key handles (all three are PKEY_CTX
// records, tag 0x474ED428) and the PSE handle (a PSE_CTX, tag 0x3B790909).
//
// Algorithm ids: 0x40002 GOST R 34.10-2001 (types 181 and 271), 0x40003 and
// 0x40004 GOST R 34.10-2012 with 256- and 512-bit keys (388, 389).
// Parameter-set ids: 11 P-256 (type 181 only), 12..16 the CryptoPro sets,
// 17 TC26 256-A, 42..44 TC26 512-A..C.
// Encodings: 0 the key file form, 1 the PSE-wrapped private value and its
// 4-byte check, 2 0x04 || X || Y (or y of a 94 key), 3 SubjectPublicKeyInfo.
#pragma once

#include "appservices/hvx.hpp"
#include "keystore/pkey_ctx.hpp"
#include "keystore/pse_ctx.hpp"

namespace vorna {

inline constexpr int HVX_ALG_GOSTR3410_2001 = 0x40002;
inline constexpr int HVX_ALG_GOSTR3410_2012_256 = 0x40003;
inline constexpr int HVX_ALG_GOSTR3410_2012_512 = 0x40004;

inline constexpr int HVX_ENCODING_PRIVATE_KEY = 0;
inline constexpr int HVX_ENCODING_RAW_PRIVATE_KEY = 1;
inline constexpr int HVX_ENCODING_RAW_PUBLIC_KEY = 2;
inline constexpr int HVX_ENCODING_PUBLIC_KEY = 3;

// Function codes of library 89 for the key handles.
enum : int {
  HVX_F_KEYPAIR_SET_PSE = 150,
  HVX_F_KEYPAIR_GENERATE = 160,
  HVX_F_KEYPAIR_GET_ENCODED = 161,
  HVX_F_KEYPAIR_WRITE_PRIVATE_KEY = 162,
  HVX_F_KEYPAIR_WRITE_RAW_PRIVATE_KEY = 163,
  HVX_F_KEYPAIR_WRITE_RAW_PUBLIC_KEY = 164,
  HVX_F_KEYPAIR_GET_ALGORITHM = 165,
  HVX_F_KEYPAIR_GET_PARAMETERS = 166,
  HVX_F_KEYPAIR_WRITE_PUBLIC_KEY = 167,
  HVX_F_KEYPAIR_FREE = 169,
  HVX_F_KEYPAIR_MAKE_ENCODED = 170,
  HVX_F_ECGOST_READ_RAW = 171,
  HVX_F_KEYPAIR_IS_PRIVATE_KEY = 173,
  HVX_F_KEYPAIR_IS_PUBLIC_KEY = 174,
  HVX_F_KEYPAIR_IS_PAIR = 175,
  HVX_F_KEYPAIR_GET_PUBLIC_KEY = 177,
  HVX_F_KEYPAIR_GET_PRIVATE_KEY = 178,
  HVX_F_PRIVATE_KEY_FREE = 280,
  HVX_F_PRIVATE_KEY_SET_PSE = 281,
  HVX_F_PRIVATE_KEY_SET_PASSWORD_CALLBACK = 282,
  HVX_F_PRIVATE_KEY_SET_PATH = 283,  // also the read
  HVX_F_PRIVATE_KEY_SET_ENCODED = 284,
  HVX_F_PRIVATE_KEY_SET_PASSWORD = 285,
  HVX_F_PRIVATE_KEY_READ_RAW = 286,
  HVX_F_PRIVATE_KEY_GET_ENCODED = 287,
  HVX_F_PRIVATE_KEY_WRITE = 288,
  HVX_F_PRIVATE_KEY_WRITE_RAW = 289,
  HVX_F_PRIVATE_KEY_GET_ALGORITHM = 290,
  HVX_F_PRIVATE_KEY_GET_PARAMETERS = 291,
  HVX_F_PRIVATE_KEY_GET_PUBLIC_KEY = 292,
  HVX_F_PUBLIC_KEY_FREE = 300,
  HVX_F_PUBLIC_KEY_SET_PATH = 301,
  HVX_F_PUBLIC_KEY_SET_ENCODED = 302,
  HVX_F_PUBLIC_KEY_READ_CERTIFICATE = 303,
  HVX_F_PUBLIC_KEY_READ_RAW = 304,
  HVX_F_PUBLIC_KEY_READ = 305,
  HVX_F_PUBLIC_KEY_GET_ENCODED = 306,
  HVX_F_PUBLIC_KEY_WRITE_RAW = 307,
  HVX_F_PUBLIC_KEY_WRITE = 308,
  HVX_F_PUBLIC_KEY_GET_ALGORITHM = 309,
  HVX_F_PUBLIC_KEY_GET_PARAMETERS = 310,
};

// ---- id mapping ----
// The algorithm id of a key type, -1 for others.
int HVX_nid2alg(int type);
// The parameter-set id of a key (type 181: 11 on any curve); -1 with last
// error 12 for others.
int HVX_nid2params(const EVP_PKEY* key);
// 1 when the handle's key holds its private part (a token key of types 271,
// 388 and 389 counts), or its public part.
int HVX_has_private(const PKEY_CTX* key);
int HVX_has_public(const PKEY_CTX* key);

// ---- key pairs ----
PKEY_CTX* HVX_KeyPairNew();
int HVX_KeyPairFree(PKEY_CTX* key);
int HVX_KeyPairSetPSE(PKEY_CTX* key, PSE_CTX* pse);
int HVX_KeyPairGenerate(PKEY_CTX* key, int alg, int params);
int HVX_KeyPairGetAlgorithm(PKEY_CTX* key);
int HVX_KeyPairGetParameters(PKEY_CTX* key);
PKEY_CTX* HVX_KeyPairGetPublicKey(PKEY_CTX* key);
PKEY_CTX* HVX_KeyPairGetPrivateKey(PKEY_CTX* key);
int HVX_IsKeyPair(PKEY_CTX* priv, PKEY_CTX* pub);
// *len: the buffer's size in, the encoding's length out; buf may be NULL.
int HVX_KeyPairGetEncoded(PKEY_CTX* key, unsigned char* buf, int* len, int encoding);
int HVX_KeyPairWritePrivateKey(PKEY_CTX* key);
int HVX_KeyPairWriteRawPrivateKey(PKEY_CTX* key);
int HVX_KeyPairWriteRawPublicKey(PKEY_CTX* key);
int HVX_KeyPairWritePublicKey(PKEY_CTX* key);

// ---- private keys ----
PKEY_CTX* HVX_PrivateKeyNew();
int HVX_PrivateKeyFree(PKEY_CTX* key);
int HVX_PrivateKeySetPSE(PKEY_CTX* key, PSE_CTX* pse);
int HVX_PrivateKeySetPasswordCallback(PKEY_CTX* key, pem_password_cb cb, void* user_data);
int HVX_PrivateKeySetPath(PKEY_CTX* key, const char* path);
int HVX_PrivateKeySetEncoded(PKEY_CTX* key, const unsigned char* data, int len);
int HVX_PrivateKeySetPassword(PKEY_CTX* key, const unsigned char* passwd, int len);
int HVX_PrivateKeyRead(PKEY_CTX* key);
int HVX_PrivateKeyReadRaw(PKEY_CTX* key, int alg, int params);
int HVX_PrivateKeyGetEncoded(PKEY_CTX* key, unsigned char* buf, int* len, int encoding);
int HVX_PrivateKeyWrite(PKEY_CTX* key);
int HVX_PrivateKeyWriteRaw(PKEY_CTX* key);
int HVX_PrivateKeyGetAlgorithm(PKEY_CTX* key);
int HVX_PrivateKeyGetParameters(PKEY_CTX* key);
PKEY_CTX* HVX_PrivateKeyGetPublicKey(PKEY_CTX* key);

// ---- public keys ----
PKEY_CTX* HVX_PublicKeyNew();
int HVX_PublicKeyFree(PKEY_CTX* key);
int HVX_PublicKeySetPath(PKEY_CTX* key, const char* path);
int HVX_PublicKeySetEncoded(PKEY_CTX* key, const unsigned char* data, int len);
int HVX_PublicKeyRead(PKEY_CTX* key);
int HVX_PublicKeyReadRaw(PKEY_CTX* key, int alg, int params);
// The public key of the certificate in the handle's encoded data or at its
// path; the handle's key record is dropped first, even when the read fails.
int HVX_PublicKeyReadCertificate(PKEY_CTX* key);
int HVX_PublicKeyGetEncoded(PKEY_CTX* key, unsigned char* buf, int* len, int encoding);
int HVX_PublicKeyWriteRaw(PKEY_CTX* key);
int HVX_PublicKeyWrite(PKEY_CTX* key);
int HVX_PublicKeyGetAlgorithm(PKEY_CTX* key);
int HVX_PublicKeyGetParameters(PKEY_CTX* key);

// ---- PSE handles ----
PSE_CTX* HVX_PSENew();
int HVX_PSEFree(PSE_CTX* pse);
int HVX_PSERead(PSE_CTX* pse);
int HVX_PSEWrite(PSE_CTX* pse);
int HVX_PSEErase(PSE_CTX* pse);
int HVX_PSEGenerate(PSE_CTX* pse);
int HVX_PSESetSbox(PSE_CTX* pse, int id);
int HVX_PSESetPassword(PSE_CTX* pse, const char* passwd, int len);
int HVX_PSESetLockCallback(PSE_CTX* pse, PSE_CTX_LOCK_CB cb);
int HVX_PSESetDeviceCallback(PSE_CTX* pse, CADB_DEVICE_REQUEST_CB cb, void* user_data);
int HVX_PSESetRandCallback(PSE_CTX* pse, RAND_KEY_CB cb, void* user_data);
int HVX_PSESetPasswordCallback(PSE_CTX* pse, PSE_CTX_PASSWD_CB cb, void* user_data);
int HVX_PSEGetRand(PSE_CTX* pse, unsigned char* buf, int* len);
int HVX_PSEGetKEK(PSE_CTX* pse, unsigned char* buf, int* len);
int HVX_PSEGetMasks(PSE_CTX* pse, unsigned char* buf, int* len);
int HVX_PSEGetMkey(PSE_CTX* pse, unsigned char* buf, int* len);
int HVX_PSESetRand(PSE_CTX* pse, const unsigned char* data, int len);
int HVX_PSESetKEK(PSE_CTX* pse, const unsigned char* data, int len);
int HVX_PSESetMasks(PSE_CTX* pse, const unsigned char* data, int len);
int HVX_PSESetMkey(PSE_CTX* pse, const unsigned char* data, int len);
int HVX_PSESetPath(PSE_CTX* pse, const char* path);
int HVX_PSESetRandPath(PSE_CTX* pse, const char* path);
int HVX_PSESetKEKPath(PSE_CTX* pse, const char* path);
int HVX_PSESetMasksPath(PSE_CTX* pse, const char* path);
int HVX_PSESetMkeyPath(PSE_CTX* pse, const char* path);

}  // namespace vorna
