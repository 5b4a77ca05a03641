// Operation tables of keys that live on a token.
//
// A token key is an EVP_PKEY built from the token's public key object that
// carries its PKCS11_OBJECT (positioned on the private key, session open and
// logged in) and one of four EVP_PKEY_METHOD tables: signing and token
// hashing always, key agreement (VKO) and content-key unwrap where the token
// offers the mechanism. Signing and hashing survive a token that was pulled
// out and put back: on a lost session, handle or login the key is bound
// again once (same token, same public key) and the call repeated once.
//
// Byte orders: the digest to be signed is reversed before it goes to the
// token; signatures, derived and unwrapped keys come back as the token gives
// them; a GOST R 34.11-94 hash from the token is reversed.
//
// Threads: no lock of its own; one key object belongs to one thread at a
// time, the login of a rebind runs under lock 36.
#pragma once

#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "publickey/evp.hpp"

namespace vorna {

// Function codes of these operations.
enum : int {
  PKCS11_F_PKCS11_REBIND_PRIVATE_KEY = 140,
  PKCS11_F_PKCS11_SIGNING = 141,
  PKCS11_F_PKCS11_FINISH = 142,
  PKCS11_F_CK_MECHANISM_NEW = 155,
  PKCS11_F_CK_GOSTR3410_DERIVE_PARAMS_NEW = 156,
  PKCS11_F_PKCS11_KEK_GENERATE = 157,
  PKCS11_F_CK_GOSTR3410_KEY_WRAP_PARAMS_NEW = 159,
  PKCS11_F_PKCS11_CEK_DECRYPT = 160,
  PKCS11_F_PKCS11_DIGEST = 182,
};

// Mechanism parameters of the published PKCS#11 GOST text.
struct CK_GOSTR3410_DERIVE_PARAMS {
  CK_ULONG kdf;  // CKD_NULL
  CK_BYTE_PTR pPublicData;  // peer point, X then Y little-endian
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
};

struct CK_GOSTR3410_KEY_WRAP_PARAMS {
  CK_BYTE_PTR pWrapOID;
  CK_ULONG ulWrapOIDLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
  CK_OBJECT_HANDLE hKey;
};

// The four tables and their accessors.
const EVP_PKEY_METHOD* EVP_PKEY_METHOD_pkcs11_sign_method();
const EVP_PKEY_METHOD* EVP_PKEY_METHOD_pkcs11_kek_method();
const EVP_PKEY_METHOD* EVP_PKEY_METHOD_pkcs11_cek_method();
const EVP_PKEY_METHOD* EVP_PKEY_METHOD_pkcs11_kek_cek_method();

// The table for a key of the type (271, 388, 389) on the object's token: by
// whether it offers unwrap (CKM_GOSTR3410_KEY_WRAP) and agreement
// (CKM_GOSTR3410_DERIVE for 271, the TC 26 derivation for 388 and 389). A
// sign-only choice sets bit 0 of *pkey_flags when given. NULL when the
// mechanism list can't be read.
const EVP_PKEY_METHOD* pkcs11_select_key_method(PKCS11_OBJECT* o, int type, int* pkey_flags);

// 1 when the object's token can generate and use keys of the type NID.
int pkcs11_key_algorithm_supported(PKCS11_OBJECT* o, int type);

// The slots.
int pkcs11_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                   EVP_PKEY* key);
int pkcs11_kek_generate(EVP_PKEY* key, EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out,
                        unsigned int* outlen);
int pkcs11_cek_decrypt(EVP_PKEY* key, EVP_PKEY* peer, const unsigned char* wrapped, int wrapped_len,
                       const unsigned char* ukm, unsigned char* out, unsigned int* outlen);
int pkcs11_digest(EVP_PKEY* key, const unsigned char* data, int len, unsigned char* out, unsigned int* outlen);
int pkcs11_finish(EVP_PKEY* key);

// Opens the key object's session again, logs in (no relogin), finds the
// private key by the object's id and checks that the token's public key of
// that id is the key's. 1 or 0.
int pkcs11_rebind_private_key(EVP_PKEY* key);

// Mechanism records; free releases the parameter by mechanism type.
CK_MECHANISM* CK_MECHANISM_new();
void CK_MECHANISM_free(CK_MECHANISM* m);
CK_GOSTR3410_DERIVE_PARAMS* CK_GOSTR3410_DERIVE_PARAMS_new();
void CK_GOSTR3410_DERIVE_PARAMS_free(CK_GOSTR3410_DERIVE_PARAMS* p);
CK_GOSTR3410_KEY_WRAP_PARAMS* CK_GOSTR3410_KEY_WRAP_PARAMS_new();
void CK_GOSTR3410_KEY_WRAP_PARAMS_free(CK_GOSTR3410_KEY_WRAP_PARAMS* p);

// The flat parameter block of the TC 26 derivation for the peer's point and
// 8 UKM bytes: kdf, point length, point, UKM length, UKM (CK_ULONG in host
// order). Without out only the size; the size written, or 0.
int get_gostr3410_12_derive_param(EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out);

}  // namespace vorna
