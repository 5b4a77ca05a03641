// The registry of password-based encryption algorithms: one record per PBE
// NID with its cipher, digest and key-and-IV generator, kept ordered by NID.
#pragma once

#include "publickey/evp.hpp"

namespace vorna {

struct EVP_CIPHER;
struct EVP_CIPHER_CTX;
struct ASN1_TYPE;

// (cipher context, password, password length, AlgorithmIdentifier parameters,
// cipher, digest, encrypt flag) -> 1 on success.
using EVP_PBE_KEYGEN = int (*)(EVP_CIPHER_CTX* ctx, const char* pass, int passlen, ASN1_TYPE* param,
                               const EVP_CIPHER* cipher, const EVP_MD* md, int en_de);

struct EVP_PBE_CTL {
  int pbe_nid;
  const EVP_CIPHER* cipher;  // may be NULL
  const EVP_MD* md;          // may be NULL
  EVP_PBE_KEYGEN keygen;
};

// Adds a record (after any of the same NID); 1, or 0 with (6, 104, 33).
int EVP_PBE_alg_add(int nid, const EVP_CIPHER* cipher, const EVP_MD* md, EVP_PBE_KEYGEN keygen);
// The first record of the NID, or NULL. The record lives until EVP_PBE_cleanup.
const EVP_PBE_CTL* EVP_PBE_find(int nid);
void EVP_PBE_cleanup();

// The generators of the PKCS#5 rows: PBES1 and PBES2 (publickey/p5_pbe.cpp
// and publickey/p5_pbkdf2.cpp).
int PKCS5_PBE_keyivgen(EVP_CIPHER_CTX* ctx, const char* pass, int passlen, ASN1_TYPE* param,
                       const EVP_CIPHER* cipher, const EVP_MD* md, int en_de);
int PKCS5_v2_PBE_keyivgen(EVP_CIPHER_CTX* ctx, const char* pass, int passlen, ASN1_TYPE* param,
                          const EVP_CIPHER* cipher, const EVP_MD* md, int en_de);

}  // namespace vorna
