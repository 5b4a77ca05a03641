// Password-based encryption of PKCS#5: the PBES1 and PBES2 parameter records
// and codecs, the key-and-IV generators, PBKDF2 over any HMAC digest, the
// builders of PBES1 and PBES2 AlgorithmIdentifiers, the classic
// EVP_BytesToKey of PEM encryption, and the process-wide password prompt.
#pragma once

#include "core/asn1_type.hpp"
#include "core/openssl.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"
#include "publickey/evp_pbe.hpp"

namespace vorna {

// Function and reason codes of library 13 used here.
inline constexpr int ASN1_F_D2I_PBEPARAM = 249;
inline constexpr int ASN1_F_PBEPARAM_NEW = 251;
inline constexpr int ASN1_F_PKCS5_PBE_SET = 253;
inline constexpr int ASN1_F_D2I_PBE2PARAM = 262;
inline constexpr int ASN1_F_D2I_PBKDF2PARAM = 263;
inline constexpr int ASN1_F_PBE2PARAM_NEW = 264;
inline constexpr int ASN1_F_PBKDF2PARAM_NEW = 265;
inline constexpr int ASN1_F_PKCS5_PBE2_SET = 281;
inline constexpr int ASN1_R_ERROR_SETTING_CIPHER_PARAMS = 115;

inline constexpr int PKCS5_SALT_LEN = 8;
inline constexpr int PKCS5_DEFAULT_ITER = 2048;

// SEQUENCE { salt OCTET STRING, iterationCount INTEGER }
struct PBEPARAM {
  ::ASN1_STRING* salt;
  ::ASN1_INTEGER* iter;
};
// SEQUENCE { keyDerivationFunc, encryptionScheme }
struct PBE2PARAM {
  X509_ALGOR* keyfunc;
  X509_ALGOR* encryption;
};
// SEQUENCE { salt ANY, iterationCount INTEGER, keyLength INTEGER OPTIONAL,
// prf AlgorithmIdentifier OPTIONAL }
struct PBKDF2PARAM {
  ASN1_TYPE* salt;
  ::ASN1_INTEGER* iter;
  ::ASN1_INTEGER* keylength;  // NULL: absent
  X509_ALGOR* prf;            // NULL: hmacWithSHA1
};

PBEPARAM* PBEPARAM_new();
void PBEPARAM_free(PBEPARAM* a);
int i2d_PBEPARAM(const PBEPARAM* a, unsigned char** pp);
PBEPARAM* d2i_PBEPARAM(PBEPARAM** a, const unsigned char** pp, long length);

PBE2PARAM* PBE2PARAM_new();
void PBE2PARAM_free(PBE2PARAM* a);
int i2d_PBE2PARAM(const PBE2PARAM* a, unsigned char** pp);
PBE2PARAM* d2i_PBE2PARAM(PBE2PARAM** a, const unsigned char** pp, long length);

PBKDF2PARAM* PBKDF2PARAM_new();
void PBKDF2PARAM_free(PBKDF2PARAM* a);
int i2d_PBKDF2PARAM(const PBKDF2PARAM* a, unsigned char** pp);
PBKDF2PARAM* d2i_PBKDF2PARAM(PBKDF2PARAM** a, const unsigned char** pp, long length);

// Looks the PBE algorithm up and runs its generator on the context; 1 or 0
// with (6, 105, 118) "TYPE=<oid>" or (6, 105, 110). passlen -1: NUL-terminated.
int EVP_PBE_CipherInit(const ASN1_OBJECT* pbe_obj, const char* pass, int passlen, ASN1_TYPE* param,
                       EVP_CIPHER_CTX* ctx, int en_de);

// RFC 2898 PBKDF2 with HMAC over md into out (keylen bytes); 1, or 0 when md
// is NULL or a length is negative. passlen -1: NUL-terminated.
int PKCS5_PBKDF2_HMAC(const EVP_MD* md, const char* pass, int passlen, const unsigned char* salt, int saltlen,
                      int iter, int keylen, unsigned char* out);

// PBES1 AlgorithmIdentifier of the PBE NID; iter < 1 gives 2048, saltlen 0
// gives 8, a NULL salt is drawn from the random service.
X509_ALGOR* PKCS5_pbe_set(int alg, int iter, const unsigned char* salt, int saltlen);
// PBES2 AlgorithmIdentifier: PBKDF2 (prf hmacWithR3411 when md is
// EVP_rus_hash, else absent) and the cipher with a random IV.
X509_ALGOR* PKCS5_pbe2_set(const EVP_CIPHER* cipher, const EVP_MD* md, int iter, const unsigned char* salt,
                           int saltlen);

// Classic key and IV derivation from data and an optional 8-byte salt; the
// cipher's key length (also when data is NULL, which derives nothing).
int EVP_BytesToKey(const EVP_CIPHER* type, const EVP_MD* md, const unsigned char* salt, const unsigned char* data,
                   int datal, int count, unsigned char* key, unsigned char* iv);

// The process-wide prompt, at most 79 characters; NULL empties it.
void EVP_set_pw_prompt(const char* prompt);
// The stored prompt, or NULL when it is empty.
const char* EVP_get_pw_prompt();
// Reads a password from the controlling terminal into buf (size bytes with
// the NUL), asking twice when verify is set; 0 on success, nonzero when no
// terminal can be used, reading fails or the two entries differ.
int EVP_read_pw_string(char* buf, int size, const char* prompt, int verify);

}  // namespace vorna
