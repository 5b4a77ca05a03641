// HMAC (RFC 2104) over any digest table, with the pads formed over the
// table's own block_size: over GOST R 34.11-94 (block 32) it is RFC 4357's
// HMAC_GOSTR3411, over Streebog (block 64) the HMAC of RFC 7836. The record
// holds all state; no call allocates.
#pragma once

#include <cstddef>

#include "core/buffer.hpp"
#include "publickey/evp.hpp"

namespace vorna {

inline constexpr int HMAC_MAX_MD_CBLOCK = 128;  // the largest block_size (SHA-384, SHA-512)

struct HMAC_CTX {
  const EVP_MD* md;
  EVP_MD_CTX md_ctx;  // working context
  EVP_MD_CTX i_ctx;   // state after the inner pad
  EVP_MD_CTX o_ctx;   // state after the outer pad
  int key_length;
  unsigned char key[HMAC_MAX_MD_CBLOCK];
};

// Keys the context: a key longer than block_size is hashed first; no key and
// no md restarts under the same pads; no key with an md rebuilds the pads from
// the stored key. 1, or 0 (no digest, a negative length, pads already wiped).
int HMAC_Init(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md);
int HMAC_Update(HMAC_CTX* ctx, const unsigned char* data, size_t len);
// Writes md_size bytes and wipes the pads (the key stays).
int HMAC_Final(HMAC_CTX* ctx, unsigned char* md, unsigned int* len);
void HMAC_cleanup(HMAC_CTX* ctx);
int HMAC_copy(HMAC_CTX* dst, const HMAC_CTX* src);
// One shot. Without an output buffer the MAC goes to a 64-byte buffer of the
// calling thread, which its next such call overwrites. NULL on failure.
unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* d, size_t n,
                    unsigned char* md, unsigned int* md_len);

// HMAC with the digest named by the short name of md_nid, into a new BUFFER.
BUFFER* HMAC_get(int md_nid, const unsigned char* key, int key_len, const unsigned char* data, int data_len);

}  // namespace vorna
