// The PSE's key-encryption key (KEK), sealed under the master key, the seals
// made with it, the PSE's fingerprint, and the PSE31_* forms that open and
// create a PSE from a master-key file with caller-held shares.
//
// KEK seals run under lock 25 "pse"; the random draws for a new KEK happen
// before it is taken.
#pragma once

#include "core/buffer.hpp"
#include "keystore/opaque.hpp"
#include "keystore/pse_record.hpp"

namespace vorna {

inline constexpr int PSE_SEALED_KEY_SIZE = 36;

// Recomputes the fingerprint: GOST R 34.11-94 with the PSE's S-box as the
// hash's table and a zero start, over the clear master key written twice.
// 1 or 0 with (74, 119, 74).
int PSE_finger_print(PSE* pse);
// A copy of the recomputed fingerprint, or NULL with (66, 330, 12).
BUFFER* PSE31_finger_print(PSE* pse);

// A fresh KEK, set in the PSE, sealed under the master key into 36 bytes of
// out. 1 or 0 with (74, 112, 74); the KEK is then empty.
int PSE_generate_kek(PSE* pse, unsigned char* out);
// Opens a 36-byte sealed KEK under the master key and sets it (a wrong MAC:
// last error 3). 1 or 0 with (74, 113, 74); the KEK is then empty and the
// master key unchanged.
int PSE_load_kek(PSE* pse, const unsigned char* sealed);

// Seals len clear bytes (a multiple of 8) under the KEK into len + 4 bytes of
// out, or opens them; out, or NULL with (74, 109, 74) / (74, 108, 74).
unsigned char* PSE_wrap(PSE* pse, const unsigned char* clear, unsigned char* out, int len);
unsigned char* PSE_unwrap(PSE* pse, const unsigned char* sealed, unsigned char* out, int len);

// PSE_write_opaque and PSE_read_opaque through a private copy of the input
// that is overwritten afterwards (input and output may be one buffer).
OPAQUE_PRIV_KEY* PSE_encrypt_opaque(PSE* pse, const unsigned char* secret, OPAQUE_PRIV_KEY* out);
unsigned char* PSE_decrypt_opaque(PSE* pse, const OPAQUE_PRIV_KEY* sealed, unsigned char* out);
// The same, 1 or 0.
int PSE31_write_opaque(PSE* pse, const unsigned char* secret, unsigned char* out);
int PSE31_read_opaque(PSE* pse, const unsigned char* sealed, unsigned char* out);

// PSE_init, then PSE_load_kek. NULL with (66, 231, 12).
PSE* PSE31_open(const char* path, const unsigned char* shares, int shares_len, const unsigned char* sealed_kek,
                int sbox_id);
// PSE_generate_mkey (the caller's shares out), PSE_init with those shares,
// PSE_generate_kek (36 bytes into sealed_kek). NULL with (66, 230, 12).
PSE* PSE31_generate(const char* path, unsigned char* shares, int* shares_len, unsigned char* sealed_kek,
                    int sbox_id);
void PSE31_close(PSE* pse);

}  // namespace vorna
