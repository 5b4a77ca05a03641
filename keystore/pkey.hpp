// The counted private-key record PKEY: a key type, its size, flags, the
// EVP_PKEY and the key's fingerprint. Records are made by splitting an
// EVP_PKEY, by decoding a private key (DER or PEM, plain, encrypted or
// traditional, PSE-sealed values opened with the PSE) or by generation; a
// record's private key is encoded again by PKEY_get.
//
// Errors go under library 66 "CADB": reason 12 for a missing argument, 33 for
// memory, 103 for a type that cannot be generated and 66 for a failure passed
// up from a lower layer.
#pragma once

#include "core/buffer.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

// Function codes of library 66 used by the key records and contexts.
enum : int {
  CADB_F_PKEY_PARAMS_NEW = 117,
  CADB_F_R3410_PARAMS_READ_BIO = 118,
  CADB_F_DSA_PARAMS_READ_BIO = 119,
  CADB_F_R3410_SPLIT = 120,
  CADB_F_DSA_SPLIT = 121,
  CADB_F_R3410_PARAMS_READ_BUFFER = 122,
  CADB_F_DSA_PARAMS_READ_BUFFER = 123,
  CADB_F_PKEY_PARAMS_READ_BUFFER = 127,
  CADB_F_PKEY_PARAMS_GENERATE = 129,
  CADB_F_PKEY_NEW = 130,
  CADB_F_PKEY_GENERATE = 132,
  CADB_F_PKEY_READ_BUFFER = 137,
  CADB_F_PKEY_SPLIT = 159,
  CADB_F_GOSTS_GETPRIVATEKEY = 219,
  CADB_F_ECGOST_PARAMS_READ_BIO = 220,
  CADB_F_ECGOST_SPLIT = 221,
  CADB_F_ECGOST_PARAMS_READ_BUFFER = 222,
  CADB_F_PKEY_CTX_NEW = 336,
  CADB_F_PRIVATE_KEY_READ = 343,
  CADB_F_PKEY_CTX_SET_BUFFER = 350,
  CADB_F_PKEY_CTX_SET_PATH = 351,
  CADB_F_PKEY_CTX_SET_PASSWD = 352,
  CADB_F_PKEY_CTX_SET_PASSWD_CALLBACK = 353,
  CADB_F_PKEY_CTX_SET_PSE = 354,
  CADB_F_PKEY_CTX_SET_KEYGEN_CALLBACK = 363,
  CADB_F_GENERATE_KEY_PAIR = 364,
  CADB_F_PKEY_CTX_GENERATE_KEY_PAIR = 365,
  CADB_F_PKEY_CTX_READ = 366,
  CADB_F_PRIVATE_KEY_WRITE = 367,
  CADB_F_PKEY_CTX_WRITE = 368,
  CADB_F_PKEY_CTX_SET_FLAGS = 369,
  CADB_F_PKEY_CTX_SET_DEVICE_CALLBACK = 374,
  CADB_F_PKEY_CTX_SET_DEVICE_USERDATA = 375,
};
// Reasons of library 66 used here (12 and 33 are the shared ERR_R_ ones).
enum : int {
  CADB_R_INVALID_ENCODE_TYPE = 102,
  CADB_R_UNKNOWN_ALGORITHM = 103,
};
inline constexpr int CADB_R_NESTED = 66;  // a lower layer's failure passed up

// Record flags.
inline constexpr int PKEY_FLAG_SIGN_ONLY = 1;   // a token key that can only sign
inline constexpr int PKEY_FLAG_ZERO_X = 2;      // a GOST R 34.10-94 key with private number zero

// Encoding codes of PKEY_get and PKEY_CTX_write.
inline constexpr int PKEY_FORMAT_PEM = 2;        // any other format: DER
inline constexpr int PKEY_FORM_TRADITIONAL = 1;  // any other form: PKCS#8

// Progress callback of RSA and DSA generation: (stage, counter, argument).
using PKEY_GEN_CB = void (*)(int p, int n, void* arg);

struct PKEY_PARAMS;

struct PKEY {
  int type;  // 19, 116, 177, 181, 271, 272, 388 or 389 (6 for RSA generated as 6)
  int bits;
  int flags;           // PKEY_FLAG_*
  EVP_PKEY* key;       // one reference, changed under lock 10
  BUFFER* fingerprint; // 32-byte digest of the subjectPublicKey contents
  int references;      // under lock 5
};

PKEY* PKEY_new();
void PKEY_free(PKEY* pkey);

// A record for evp with its public key completed (with the PSE) and its
// fingerprint; takes a reference on evp. flags is not used (callers pass -1).
PKEY* PKEY_split(EVP_PKEY* evp, PSE* pse, int flags);
// The record with the type, bits and the reference only.
PKEY* PKEY_split_light(EVP_PKEY* evp);

// Decode a private key into a new record; password bytes are tried with the
// exact copy first, then with the copy that stops at the first zero byte.
PKEY* PKEY_read(const unsigned char* data, int len, PSE* pse, const unsigned char* passwd, int passwd_len);
PKEY* PKEY_read_cb(const unsigned char* data, int len, PSE* pse, pem_password_cb cb, void* user_data);

// Encode the record's private key (format 2 PEM else DER; form 1 traditional
// else PKCS#8), encrypted when a password or callback is given, in its
// PSE-sealed form when a PSE is given.
BUFFER* PKEY_get(PKEY* pkey, int format, int form, PSE* pse, const unsigned char* passwd, int passwd_len);
BUFFER* PKEY_get_cb(PKEY* pkey, int format, int form, PSE* pse, pem_password_cb cb, void* user_data);

// Generation: RSA (6 or 19, param the modulus bits), DSA (116), EC GOST (181),
// and the GOST keys 271, 388 and 389 (param the parameter-set NID); a
// parameter record replaces type and param.
PKEY* PKEY_generate_ex(int type, int param, PKEY_GEN_CB cb, PKEY_PARAMS* params, PSE* pse);
PKEY* PKEY_generate_key_pair(int type, int param, PKEY_GEN_CB cb, PKEY_PARAMS* params, PSE* pse);
PKEY* PKEY_generate(int type, int param, PKEY_GEN_CB cb, PKEY_PARAMS* params);
PKEY* PKEY_generate_rsa(int bits, PKEY_GEN_CB cb);
PKEY* PKEY_generate_by_params(PKEY_PARAMS* params);

// The EVP_PKEY type of the key in the data, 0 when it does not decode.
int PKEY_algorithm(const unsigned char* data, int len, const unsigned char* passwd, int passwd_len);
// Sets the save-parameters word of the record's key; 1 or 0.
int PKEY_set_params_type(PKEY* pkey, int value);

}  // namespace vorna
