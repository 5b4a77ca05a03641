// Key pairs on a token: the public key object read as an EVP_PKEY, and the
// public key object of a key imported into a token.
//
// A public key object's CKA_VALUE is the point X then Y, each little-endian;
// its parameter attributes are DER OIDs. CKK_GOSTR3410 serves GOST R
// 34.10-2001 and 2012 256-bit keys alike: a key whose digest parameter set is
// not GOST R 34.11-94's reads as a 2012 key when the token supports those.
#pragma once

#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp.hpp"

namespace vorna {

enum : int {
  PKCS11_F_PKCS11_GENERATE_KEY_PAIR = 104,
  PKCS11_F_PKCS11_ECGOST_PUBLIC_KEY_READ = 111,
  PKCS11_F_EVP_PKEY_PKCS11_READ = 112,
  PKCS11_F_PKCS11_PRIVATE_KEY_READ = 113,
  PKCS11_F_PKCS11_REMOVE_TEMPORARY_KEYS = 138,
  PKCS11_F_PKCS11_PRIVATE_KEY_WRITE = 139,
  PKCS11_F_PKCS11_ECGOST_PUBLIC_KEY_WRITE = 152,
  PKCS11_F_PKCS11_ECGOST_PUBLIC_KEY_CREATE = 154,
};

// The public key of the object's current (public key) object: type 271, 388
// or 389, parameters saved with the key. NULL on failure.
EVP_PKEY* EVP_PKEY_pkcs11_read(PKCS11_OBJECT* o);

// Names the token's public key object of the key (same type, parameters and
// point) with the object's id and the label "Public Key", or creates one.
// 1 or 0.
int pkcs11_ecgost_public_key_write(PKCS11_OBJECT* o, int type, ECGOST* key);

// The work of the key context's token method, on a token path (the PSE's)
// and the user data handed to the PIN callback.
//
// A new pair of the type (271, 388, 389) on parameter set param (0: the
// template's), under the temporary labels and without CKA_ID; unnamed
// leftovers of earlier generations are destroyed first. The key carries its
// token object and table; a sign-only table sets bit 0 of *pkey_flags.
EVP_PKEY* pkcs11_generate_token_key(const char* path, void* user_data, int type, int param, int* pkey_flags);
// The key pair whose CKA_ID is name. Flag bit 0: log in again; bit 1: the
// public key only (no login, no token object).
EVP_PKEY* pkcs11_read_token_key(const char* path, void* user_data, const char* name, int flags, int* pkey_flags);
// Gives a token key (generated or read) the name, replacing a pair that
// carries it; the key's current name or temporary labels are replaced.
int pkcs11_name_token_key(EVP_PKEY* key, const char* path, void* user_data, const char* name);
// Imports a software GOST key as a permanent pair named name.
int pkcs11_import_key(EVP_PKEY* key, const char* path, void* user_data, const char* name);

}  // namespace vorna
