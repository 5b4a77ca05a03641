// The opened key store (PSE): its master key and key-encryption key (both
// masked in memory), its S-box, a reference count under lock 25 "pse", and
// the 36-byte opaque seal of 32-byte secrets under the key-encryption key.
#pragma once

#include "symmetric/goste_key.hpp"

namespace vorna {

struct PSE {
  GOSTE_KEY mkey;            // master key, masked
  GOSTE_KEY kek;             // key-encryption key, masked
  unsigned char sbox[64];    // GOST 28147-89 S-box used with both keys
  int references;            // starts at 1
  char* path;                // owned; where the PSE was read from, may be NULL
  unsigned char fingerprint[32];
};

// Key-store function codes used here.
enum : int {
  PSE_F_PSE_NEW = 102,
  PSE_F_PSE_READ_OPAQUE = 108,
  PSE_F_PSE_WRITE_OPAQUE = 109,
};

// A zeroed record with one reference, or NULL (last error 11).
PSE* PSE_new();
// Adds a reference; returns pse.
PSE* PSE_dup(PSE* pse);
// Drops a reference; the last one destroys both keys, frees the path and
// wipes the record. NULL is accepted.
void PSE_free(PSE* pse);

// Seals 32 bytes into out (36 bytes: the ciphertext, then the MAC of the
// clear bytes) under the key-encryption key. Returns out, or NULL.
unsigned char* PSE_write_opaque(PSE* pse, const unsigned char* in, unsigned char* out);
// Opens a 36-byte seal into 32 bytes of out; a MAC mismatch is last error 3.
// Returns out, or NULL.
unsigned char* PSE_read_opaque(PSE* pse, const unsigned char* in, unsigned char* out);

}  // namespace vorna
