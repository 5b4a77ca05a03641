// The name registry of digests and ciphers, and the registration that fills
// it at start-up.
//
// An entry is (name, kind, target): the target is the method record, or for
// an alias another name of the same kind. Look-ups follow at most ten alias
// steps. Adding a name that exists replaces it. Names are not copied: they
// must outlive the registry (the object registry's names and literals do).
// The registry is the toolkit's own; libcrypto's name tables are never used.
#pragma once

#include "publickey/evp.hpp"

namespace vorna {

struct EVP_CIPHER;

inline constexpr int OBJ_NAME_TYPE_MD_METH = 1;
inline constexpr int OBJ_NAME_TYPE_CIPHER_METH = 2;
inline constexpr int OBJ_NAME_ALIAS = 0x8000;

// type is a kind, optionally with OBJ_NAME_ALIAS (data is then the target
// name). 1, or 0 when out of memory or an argument is missing.
int OBJ_NAME_add(const char* name, int type, const void* data);
// The method a name resolves to, or NULL.
const void* OBJ_NAME_get(const char* name, int type);
int OBJ_NAME_remove(const char* name, int type);
// Removes every name of the kind; -1: every kind.
void OBJ_NAME_cleanup(int type);

// Enters the short and long name of md->type, and when pkey_type differs
// those of pkey_type as aliases of the type's short name.
int EVP_add_digest(const EVP_MD* md);
int EVP_add_digest_alias(const char* name, const char* alias);
int EVP_add_cipher_alias(const char* name, const char* alias);
const EVP_MD* EVP_get_digestbyname(const char* name);
const EVP_CIPHER* EVP_get_cipherbyname(const char* name);

// Registration (start-up flag 4): the ciphers, then the digests with the PBE
// algorithms at their place among them.
void Corvel_add_all_algorithms();
void Corvel_add_all_digests();
// Empties the digest and cipher names and the PBE registry.
void EVP_cleanup();

}  // namespace vorna
