// The PSE master key: 32 key bytes that are never stored whole but as n XOR
// shares after a header of 0x22, n and a 4-byte check value (the 32-bit GOST
// 28147-89 MAC of PSE_check_block under the key). The usual directory keeps
// all shares but the last in "mk.db3" and the last in "masks.db3"; the
// functions here also write and read master-key files whose last shares the
// caller keeps, and open a PSE from one (PSE_init).
//
// Key bytes come only from a generator that is not a pseudo one, and every
// draw happens before lock 25 "pse" is taken (lock 17 "rand" comes first).
#pragma once

#include "core/buffer.hpp"
#include "core/openssl.hpp"
#include "keystore/pse_record.hpp"

namespace vorna {

inline constexpr unsigned char PSE_MKEY_TAG = 0x22;
inline constexpr int PSE_MKEY_HEADER = 6;  // tag, n, check value
inline constexpr int PSE_SHARE_SIZE = 32;
inline constexpr int PSE_MKEY_SHARES = 8;  // shares of a newly written file

// The check block, a constant of the stored format: PSEs written with another
// check block do not open. It is the Streebog-256 digest of the text
// "libvorna PSE master key check block", as the GOST engine computes it:
//   printf '%s' 'libvorna PSE master key check block' |
//     openssl dgst -engine gost -md_gost12_256 -binary | xxd -p -c64
// f1835e04483eb364e58945e6ec530d8e48c34b84a6985c9d9c5a6dcb0b1d8ce4
extern const unsigned char PSE_check_block[32];

// Internal S-box ids a reader tries, in this order, when it does not know the
// S-box of a PSE: the toolkit's default, CryptoPro A, TC26 B (parameter set
// Z), CryptoPro B, C and D. The first id whose check value matches wins.
inline constexpr int PSE_SBOX_TRY_ORDER[] = {31, 32, 37, 33, 34, 35};

// 32 key bytes from the installed generator, which must not be a pseudo one
// (else last error 4). 1 or 0 with (74, 107, 74).
int PSE_key32_generate(unsigned char* out);

// Splits a clear 32-byte key into n shares (n taken as one byte, 0 refused):
// *out_len is always set to 6 + 32 * n; without out that is all (a size
// query); an *out_len below that on entry fails. Failures: (74, 118, 74).
int PSE_mkey_split(const unsigned char* key, int n, unsigned char* out, int* out_len, const unsigned char* sbox);
// Merges a share blob of exactly 6 + 32 * n bytes into mkey (stored, checked,
// masked). A wrong check value is (74, 111, 100); every failure destroys mkey.
int PSE_mkey_merge(GOSTE_KEY* mkey, const BUFFER* blob, const unsigned char* sbox);

// Writes a master-key file split into n shares (clamped to 2..8): the header
// and the first n - k shares go to the stream, the last k = min(n - 1,
// capacity / 32) to the caller's buffer, whose length becomes 32 * k (no
// buffer: k = 0). The stream is flushed. 1 or 0 with (74, 118, 74).
int PSE_save_mkey_bio_ex(::BIO* bio, const unsigned char* key, unsigned char* shares, int* shares_len,
                         const unsigned char* sbox, int n);
int PSE_save_mkey_bio(::BIO* bio, const unsigned char* key, unsigned char* shares, int* shares_len,
                      const unsigned char* sbox);
// The same into a file (created with its parent directories, mode 0600).
int PSE_save_mkey(const char* path, const unsigned char* key, unsigned char* shares, int* shares_len,
                  const unsigned char* sbox);
// A fresh master key saved with PSE_save_mkey under the S-box of the id.
// 1 or 0 with (74, 110, 74).
int PSE_generate_mkey(const char* path, unsigned char* shares, int* shares_len, int sbox_id);

// Reads such a file and merges it with the caller's shares (shares_len a
// multiple of 32 from 0 to 32 * n). Every failure destroys mkey and pushes
// (74, 111, 74).
int PSE_load_mkey_bio(::BIO* bio, GOSTE_KEY* mkey, const unsigned char* shares, int shares_len,
                      const unsigned char* sbox);
int PSE_load_mkey(const char* path, GOSTE_KEY* mkey, const unsigned char* shares, int shares_len,
                  const unsigned char* sbox);

// A new PSE with the S-box of the id and the master key of the file, under
// lock 25; NULL with (74, 103, 74).
PSE* PSE_init(const char* path, const unsigned char* shares, int shares_len, int sbox_id);

// PSE_free under another name; NULL is accepted.
void PSE_close(PSE* pse);
// Destroys the master key under lock 25.
void PSE_destroy_mkey(PSE* pse);

}  // namespace vorna
