// The digest layer: one static EVP_MD record per digest variant, the value
// context EVP_MD_CTX, signing and verifying a digest with a key, and the key
// record EVP_PKEY with the operation table of a token key.
//
// These are the toolkit's own records (public fields, read by callers), not
// libcrypto's opaque ones: the classic digests run on libcrypto's low-level
// calls under the slots, the GOST ones on the symmetric layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/openssl.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gosth.hpp"
#include "symmetric/stribog.hpp"

namespace vorna {

struct EVP_MD_CTX;
struct EVP_PKEY;
struct GOSTS;
struct ECGOST;
struct PSE;
struct PKCS11_OBJECT;

// ---- error library 6 ----
inline constexpr int ERR_LIB_EVP = 6;
enum : int {
  EVP_F_EVP_DECRYPTFINAL = 101,
  EVP_F_EVP_MD_CTX_COPY = 102,
  EVP_F_EVP_PBE_ALG_ADD = 104,
  EVP_F_EVP_PBE_CIPHERINIT = 105,
  EVP_F_EVP_PKCS82PKEY = 106,
  EVP_F_PKCS8_SET_BROKEN = 107,
  EVP_F_EVP_PKEY2PKCS8 = 108,
  EVP_F_EVP_PKEY_COPY_PARAMETERS = 109,
  EVP_F_EVP_PKEY_DECRYPT = 110,
  EVP_F_EVP_PKEY_ENCRYPT = 111,
  EVP_F_EVP_PKEY_NEW = 112,
  EVP_F_EVP_SIGNFINAL = 113,
  EVP_F_EVP_VERIFYFINAL = 114,
  EVP_F_PKCS5_PBE_KEYIVGEN = 115,
  EVP_F_PKCS5_V2_PBE_KEYIVGEN = 116,
  EVP_F_EVP_PKEY_ENCRYPT_OPAQUE = 118,
  EVP_F_EVP_PKEY_DECRYPT_OPAQUE = 119,
  EVP_F_EVP_PKEY_GENERATE_PUBKEY = 120,
  EVP_F_EVP_PKEY_READ_DER = 121,
  EVP_F_EVP_PKEY_READ_BUFFER = 122,
  EVP_F_EVP_PKEY_GET_KEYID = 123,
  EVP_F_EVP_PKEY_IS_PUBKEY_VALID = 124,
};
enum : int {
  EVP_R_BAD_DECRYPT = 100,
  EVP_R_BAD_PUBLIC_KEY = 101,
  EVP_R_CIPHER_PARAMETER_ERROR = 103,
  EVP_R_DECODE_ERROR = 104,
  EVP_R_DIFFERENT_KEY_TYPES = 105,
  EVP_R_ENCODE_ERROR = 106,
  EVP_R_INPUT_NOT_INITIALIZED = 108,
  EVP_R_KEYGEN_FAILURE = 110,
  EVP_R_MISSING_PARAMETERS = 111,
  EVP_R_NO_DSA_PARAMETERS = 112,
  EVP_R_NO_R3410_PARAMETERS = 113,
  EVP_R_NO_SIGN_FUNCTION_CONFIGURED = 114,
  EVP_R_NO_VERIFY_FUNCTION_CONFIGURED = 115,
  EVP_R_PKCS8_UNKNOWN_BROKEN_TYPE = 116,
  EVP_R_PUBLIC_KEY_NOT_RSA = 117,
  EVP_R_UNKNOWN_PBE_ALGORITHM = 118,
  EVP_R_UNSUPPORTED_CIPHER = 119,
  EVP_R_UNSUPPORTED_KEYLENGTH = 120,
  EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION = 121,
  EVP_R_UNSUPPORTED_PRF = 123,
  EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM = 124,
  EVP_R_UNSUPPORTED_SALT_TYPE = 125,
  EVP_R_WRONG_FINAL_BLOCK_LENGTH = 126,
  EVP_R_WRONG_PUBLIC_KEY_TYPE = 127,
  EVP_R_NO_ECGOST_PARAMETERS = 128,
  EVP_R_NO_PASSWORD_CALLBACK = 129,
};

// ---- the digest method record ----
// Signing slot: (type, digest, digest length, signature buffer, signature
// length out, algorithm object); verifying slot: (type, digest, digest
// length, signature, signature length, algorithm object), 1 good, 0 bad, -1
// error.
using EVP_MD_SIGN_FN = int (*)(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig,
                               unsigned int* siglen, void* key);
using EVP_MD_VERIFY_FN = int (*)(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                                 unsigned int siglen, void* key);

struct EVP_MD {
  int type;       // NID of the digest (of the signature algorithm for signature variants)
  int pkey_type;  // NID of the signature algorithm pairing this digest with a key, 0: none
  int md_size;
  int (*init)(void* state);
  int (*update)(void* state, const void* data, size_t len);
  int (*final)(unsigned char* md, void* state);
  int (*copy)(EVP_MD_CTX* to, const EVP_MD_CTX* from);  // deep copy after the byte copy, or NULL
  int (*cleanup)(EVP_MD_CTX* ctx);                      // releases state parts, or NULL
  EVP_MD_SIGN_FN sign;
  EVP_MD_VERIFY_FN verify;
  int required_pkey_type[5];  // key types allowed to sign or verify; ends at the first 0
  int block_size;
  int ctx_size;
};

// The state of every digest lives inline in the context.
union EVP_MD_STATE {
  ::MD5_CTX md5;
  ::SHA_CTX sha1;
  ::SHA256_CTX sha256;
  ::SHA512_CTX sha512;
  ::RIPEMD160_CTX ripemd160;
  GOSTH_CTX gosth;
  STRIBOG stribog;
  GOSTE mac;
  unsigned char bytes[1];
};

struct EVP_MD_CTX {
  const EVP_MD* digest;  // NULL before EVP_DigestInit
  EVP_MD_STATE md;
};

inline constexpr int EVP_MAX_MD_SIZE = 64;

// ---- the key record ----
// Operation table of a key that lives on a token.
struct EVP_PKEY_METHOD {
  const char* name;
  // (digest type NID, digest, digest length, signature buffer, in/out
  // signature length, key) -> 1 / 0
  int (*sign)(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
              EVP_PKEY* key);
  void* unused1;
  // VKO: (key, peer, 8-byte UKM, output or NULL, in/out output length)
  int (*kek)(EVP_PKEY* key, EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out, unsigned int* outlen);
  void* unused2;
  // Key unwrap: (key, peer, wrapped, wrapped length, UKM, output or NULL, in/out output length)
  int (*cek)(EVP_PKEY* key, EVP_PKEY* peer, const unsigned char* wrapped, int wrapped_len, const unsigned char* ukm,
             unsigned char* out, unsigned int* outlen);
  // Hash on the token: (key, data, length, output or NULL, output length out or NULL)
  int (*digest)(EVP_PKEY* key, const unsigned char* data, int len, unsigned char* out, unsigned int* outlen);
  int (*finish)(EVP_PKEY* key);
};

struct EVP_PKEY {
  int type;        // folded key type, 0 when unknown
  int save_type;   // the NID given when the key object was assigned
  int references;  // changed under lock 10
  union {
    void* ptr;
    ::RSA* rsa;
    ::DSA* dsa;
    ::DH* dh;
    GOSTS* gosts;
    ECGOST* ecgost;
  } key;
  int save_parameters;
  PSE* pse;
  int read_form;  // 1 raw DER, 3 PKCS#8, 4 encrypted PKCS#8, 0 otherwise
  int pse_bound;
  const EVP_PKEY_METHOD* token_method;  // NULL for software keys
  PKCS11_OBJECT* token_object;
};

// ---- digest operations ----
int EVP_DigestInit(EVP_MD_CTX* ctx, const EVP_MD* type);
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count);
int EVP_DigestFinal(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size);
int EVP_MD_CTX_copy(EVP_MD_CTX* out, const EVP_MD_CTX* in);
void EVP_MD_CTX_cleanup(EVP_MD_CTX* ctx);

// Signs the digest of a copy of ctx (ctx stays usable); 1 or 0.
int EVP_SignFinal(EVP_MD_CTX* ctx, unsigned char* sig, unsigned int* siglen, EVP_PKEY* pkey);
// 1 good, 0 bad or no verify slot, -1 key type refused or error.
int EVP_VerifyFinal(EVP_MD_CTX* ctx, const unsigned char* sig, unsigned int siglen, EVP_PKEY* pkey);

// The digest NID to sign with for the key (the given one when key is NULL).
int EVP_PKEY_fix_digest(const EVP_PKEY* key, int md_nid);

// ---- classic digests ----
const EVP_MD* EVP_md_null();
const EVP_MD* EVP_md5();
const EVP_MD* EVP_sha1();
const EVP_MD* EVP_dss1();
const EVP_MD* EVP_ripemd160();
const EVP_MD* EVP_sha224();
const EVP_MD* EVP_sha256();
const EVP_MD* EVP_sha384();
const EVP_MD* EVP_sha512();

// ---- GOST digest tables ----
const EVP_MD* EVP_rus_hash();
const EVP_MD* EVP_rus_hash_test();
const EVP_MD* EVP_r3410();
const EVP_MD* EVP_cp_r3411_94();
const EVP_MD* EVP_cp_r3411_94_invert();
const EVP_MD* EVP_cp_r3410_94();
const EVP_MD* EVP_cp_r3410_94_invert();
const EVP_MD* EVP_ecgost();
const EVP_MD* EVP_ecgost_tls();
const EVP_MD* EVP_cp_r3410_2001();
const EVP_MD* EVP_cp_r3410_2001_invert();
const EVP_MD* EVP_cp_r3410_2001_dummy();
const EVP_MD* EVP_tc26_gost3411_2012_256();
const EVP_MD* EVP_tc26_gost3411_2012_256_invert();
const EVP_MD* EVP_tc26_gost3410_2012_256();
const EVP_MD* EVP_tc26_gost3410_2012_256_dummy();
const EVP_MD* EVP_tc26_gost3411_2012_512();
const EVP_MD* EVP_tc26_gost3411_2012_512_invert();
const EVP_MD* EVP_tc26_gost3410_2012_512();
const EVP_MD* EVP_tc26_gost3410_2012_512_dummy();
const EVP_MD* EVP_cp_gost28147_mac();

// The signature adapters behind the GOST tables' slots (the algorithm object
// is the key's GOSTS or ECGOST).
int R3410_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                  void* key);
int R3410_verifying(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                    unsigned int siglen, void* key);
int CP_R3410_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                     void* key);
int CP_R3410_verifying(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                       unsigned int siglen, void* key);
int ECGOST_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                   void* key);
int ECGOST_verifying(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                     unsigned int siglen, void* key);
int CP_ECGOST_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                      void* key);
int CP_ECGOST_verifying(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                        unsigned int siglen, void* key);
int GOSTR3410_2012_256_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig,
                               unsigned int* siglen, void* key);
int GOSTR3410_2012_256_verifying(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                                 unsigned int siglen, void* key);
int GOSTR3410_2012_512_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig,
                               unsigned int* siglen, void* key);
int GOSTR3410_2012_512_verifying(int type, const unsigned char* m, unsigned int m_len, const unsigned char* sig,
                                 unsigned int siglen, void* key);

}  // namespace vorna
