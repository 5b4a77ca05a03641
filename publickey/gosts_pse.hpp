// The key-store operations that GOST R 34.10-94 keys bind to: a reference on
// the opened key store (PSE) and the 36-byte opaque seal of a 32-byte private
// value under its key-encryption key.
//
// The PSE record belongs to the key store, a higher layer; a key here only
// holds a pointer to it. Who installs these: the key store
// (keystore/pse_record.cpp) defines them with these declarations, and its
// definitions replace the weak defaults of gosts_pse_pending.cpp, which fail
// as for a PSE without keys.
#pragma once

namespace vorna {

struct PSE;

// Adds a reference under lock 25 "pse"; returns pse (NULL stays NULL).
PSE* PSE_dup(PSE* pse);
// Drops a reference under lock 25; the last one destroys the record.
void PSE_free(PSE* pse);
// Seals 32 bytes into 36 (ciphertext, then the MAC of the clear bytes);
// returns out, or NULL with (74, 109, 74).
unsigned char* PSE_write_opaque(PSE* pse, const unsigned char* in, unsigned char* out);
// Opens a 36-byte seal into 32 bytes; a MAC mismatch is last error 3.
// Returns out, or NULL with (74, 108, 74).
unsigned char* PSE_read_opaque(PSE* pse, const unsigned char* in, unsigned char* out);
// Seals len clear bytes (a multiple of 8) into len + 4 (ciphertext, then the
// MAC), or opens them under lock 25; out, or NULL with (74, 109, 74) /
// (74, 108, 74). Defined by the key store (keystore/pse_kek.cpp); the
// elliptic-curve keys wrap their private numbers with them.
unsigned char* PSE_wrap(PSE* pse, const unsigned char* clear, unsigned char* out, int len);
unsigned char* PSE_unwrap(PSE* pse, const unsigned char* sealed, unsigned char* out, int len);

}  // namespace vorna
