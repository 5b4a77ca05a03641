// Operations on the key record EVP_PKEY (publickey/evp.hpp): creation and
// release, the folding of key types, sizes, domain parameters, public-key
// validation, the binding to a PSE and the opaque form of GOST private
// values, reading a private key from a buffer, the RSA envelope (seal/open)
// and the full VKO key agreement of two GOST keys.
#pragma once

#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"

namespace vorna {

// Password callback: (buffer, its size, 0 reading / 1 writing, data) ->
// length of the password written, or below 1 to give up.
using pem_password_cb = int (*)(char* buf, int size, int rwflag, void* userdata);

// Reasons of library 6 beyond evp.hpp's (shared texts).
enum : int {
  EVP_R_EVP_LIB = 6,
  EVP_R_PSE_LIB = 74,
};

// ---- the record ----
EVP_PKEY* EVP_PKEY_new();
void EVP_PKEY_free(EVP_PKEY* key);
void EVP_PKEY_free_it(EVP_PKEY* key);
int EVP_PKEY_assign(EVP_PKEY* key, int type, void* object);
int EVP_PKEY_type(int nid);
int EVP_PKEY_size(const EVP_PKEY* key);
int EVP_PKEY_bits(const EVP_PKEY* key);

// ---- domain parameters ----
int EVP_PKEY_save_parameters(EVP_PKEY* key, int mode);
int EVP_PKEY_missing_parameters(const EVP_PKEY* key);
int EVP_PKEY_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);
int EVP_PKEY_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
int R3410_nid2params(int nid);
int ECGOST_nid2params(int nid);

// ---- validation, PSE and the opaque form ----
int EVP_PKEY_is_pubkey_valid(const EVP_PKEY* key, int full);
int EVP_PKEY_set_pse(EVP_PKEY* key, PSE* pse);
PSE* EVP_PKEY_get_pse(const EVP_PKEY* key);
int EVP_PKEY_is_pse(const EVP_PKEY* key);
int EVP_PKEY_decrypt_opaque(EVP_PKEY* key, PSE* pse);
int EVP_PKEY_encrypt_opaque(EVP_PKEY* key, PSE* pse);
int EVP_PKEY_generate_pubkey(EVP_PKEY* key, PSE* pse);

// ---- reading a private key ----
EVP_PKEY* EVP_PKEY_read_buffer(const unsigned char* data, int len, PSE* pse, pem_password_cb cb, void* cb_data);

// ---- the RSA envelope ----
int EVP_PKEY_encrypt(unsigned char* out, const unsigned char* key, int key_len, EVP_PKEY* pub);
int EVP_PKEY_decrypt(unsigned char* out, const unsigned char* in, int in_len, EVP_PKEY* priv);
int EVP_SealInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, unsigned char** ek, int* ekl, unsigned char* iv,
                 EVP_PKEY** pubk, int npubk);
int EVP_SealFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);
int EVP_OpenInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* ek, int ekl,
                 const unsigned char* iv, EVP_PKEY* priv);
int EVP_OpenFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);

// ---- VKO (errors under the PKCS7 library) ----
inline constexpr int ERR_LIB_PKCS7 = 33;
enum : int {
  PKCS7_F_PKCS7_CEK_ENCRYPT = 114,
  PKCS7_F_PKCS7_CEK_DECRYPT = 115,
};
enum : int {
  PKCS7_R_BN_LIB = 3,
  PKCS7_R_UNKNOWN_ALGORITHM = 16,
  PKCS7_R_UNSUPPORTED_CIPHER_TYPE = 118,
  PKCS7_R_INVALID_KEY = 122,
};
// Derives the 32-byte VKO key of an own GOST key (271, 388, 389) and a peer
// key with the 8 UKM bytes (little-endian); 1 or 0.
int CP_ECGOST_VKO(EVP_PKEY* own, EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out);

}  // namespace vorna
