// A procedural interface over GOST R 34.10-94 on raw byte strings:
// verification in init/update/final steps over a GOST R 34.11-94 hash or of a
// ready digest, the public value of a PSE-wrapped private value, parameter
// selection by a small id, and failing stubs for signing, key generation,
// Diffie-Hellman and ElGamal.
//
// Byte strings: y 128 bytes big-endian; the opaque private value 36 bytes
// (32 wrapped, 4 check); digests 32 bytes; signatures raw, r then s.
// Parameter ids: 1 default, 2 DH (DH_nid2params only), 3..9 CryptoPro A, B,
// C, D, XchA, XchB, XchC, 10 test (GOSTS_nid2params only).
#pragma once

#include "publickey/dh.hpp"
#include "publickey/gosts.hpp"
#include "symmetric/gosth.hpp"

namespace vorna {

struct GOSTS_SIGN {
  GOSTH_CTX* hash;
  GOSTS* key;
  PSE* pse;  // released with the context
};

GOSTS_SIGN* GOSTS_SIGN_new();
void GOSTS_SIGN_clean(GOSTS_SIGN* ctx);
void GOSTS_SIGN_free(GOSTS_SIGN* ctx);

int GOSTS_verify_init(GOSTS_SIGN* ctx, int id, const unsigned char* y, int hash_id, const unsigned char* start);
int GOSTS_update(GOSTS_SIGN* ctx, const unsigned char* data, int len);
int GOSTS_verify_final(GOSTS_SIGN* ctx, const unsigned char* sig, int siglen);
int GOSTS_verify_digest(int id, const unsigned char* y, const unsigned char* dgst, const unsigned char* sig,
                        int siglen);
int GOSTS_generate_public_key(PSE* pse, int id, const unsigned char* opaque, unsigned char* y);

int GOSTS_nid2params(GOSTS* key, int id);
int DH_nid2params(DH* dh, int id);
void GOSTS_DH_free(DH* dh);

// Failing stubs: last error 9, GOSTS reason 16, 0.
int GOSTS_sign_init(...);
int GOSTS_sign_final(...);
int GOSTS_sign_digest(...);
int GOSTS_generate_key(...);
int GOSTS_DH_new(...);
int GOSTS_DH_generate_key(...);
int GOSTS_DH_compute_key(...);
int GOSTS_DH_compute_shared_secret(...);
int GOSTS_DH_get_secret_key(...);
int GOSTS_EG_generate_key(...);
int GOSTS_EG_compute_key(...);
int GOSTS_EG_compute_shared_secret(...);

}  // namespace vorna
