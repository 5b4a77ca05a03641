// GOST 28147-89: the GOSTE context, the S-box sets and their expanded round
// tables, and the modes (simple substitution, CBC, gamma, gamma with feedback,
// MAC), CryptoPro key meshing and key diversification, and mode selection.
//
// Byte orders: a key is eight little-endian 32-bit words K0..K7; a block, IV
// or register is N1 = little-endian bytes 0-3, N2 = bytes 4-7.
//
// Every operation that runs the cipher unmasks the context's key for the length
// of the call only and masks it again; when unmasking or re-masking fails the
// key is destroyed, so that every later call on the context fails.
//
// Self-test hook: every mode initialiser (simple substitution, CBC, gamma,
// gamma with feedback, MAC, and so GOSTE_init) first calls GOSTE_check(ctx);
// a return of 0 makes the initialiser fail with nothing further recorded.
// GOSTE_check is the known-answer test of symmetric/selftest.hpp (defined in
// symmetric/selftest.cpp). Its own contexts carry their tag in selftest_marker;
// key meshing runs no initialiser, so it never calls the hook. The S-box
// integrity check reaches the static table records with GOSTE_static_table.
#pragma once

#include <atomic>
#include <cstdint>

#include "symmetric/goste_key.hpp"

namespace vorna {

// Error library 72 and its function codes.
inline constexpr int ERR_LIB_GOSTE = 72;
enum : int {
  GOSTE_F_GOSTE_NEW = 100,
  GOSTE_F_GOSTH_NEW = 101,
  GOSTE_F_SS_CHECK = 102,
  GOSTE_F_GAMMA_CHECK = 103,
  GOSTE_F_GAMMA_FB_CHECK = 104,
  GOSTE_F_MAC_CHECK = 105,
  GOSTE_F_GOSTH_CHECK = 106,
  GOSTE_F_SS_UPDATE = 107,
  GOSTE_F_GAMMA_UPDATE = 108,
  GOSTE_F_GAMMA_FBE_UPDATE = 109,
  GOSTE_F_GAMMA_FBD_UPDATE = 110,
  GOSTE_F_MAC_FINAL = 111,
  GOSTE_F_GOSTH_FINAL = 112,
  GOSTE_F_MAC_UPDATE = 113,
  GOSTE_F_GAMMA_INIT = 114,
  GOSTE_F_DATA_INTEGRITY = 115,
  GOSTE_F_KEY_NEW = 116,
};
inline constexpr int GOSTE_R_GOSTE_LIB = 72;
inline constexpr int GOSTE_R_MAC_TOO_SHORT = 100;

// Mode word: low byte the mode, bit 8 key meshing every 1024 bytes, bit 9
// also re-encrypting the register at each meshing.
enum : uint32_t {
  GOSTE_MODE_ECB = 0,
  GOSTE_MODE_GAMMA = 1,
  GOSTE_MODE_GAMMA_FB = 2,
  GOSTE_MODE_MAC = 3,
  GOSTE_MODE_CBC = 4,
  GOSTE_MODE_CP_GAMMA_FB = 5,  // GOSTE_init only: becomes 0x302
  GOSTE_MODE_MESH = 0x100,
  GOSTE_MODE_MESH_IV = 0x200,
};

// Test flags: exempt from the simple-substitution known-answer test.
inline constexpr uint32_t GOSTE_TEST_FLAG_NO_SS_CHECK = 0x2;

// Four round tables of 256 words each, T0 first (Ti serves byte i).
inline constexpr int GOST_STABLE_WORDS = 4 * 256;

struct GOSTE {
  GOSTE_KEY key;
  uint32_t* owned_table;    // a table this context allocated, or NULL
  const uint32_t* table;    // the table the core reads: static or owned_table
  uint32_t N1, N2;          // register
  uint32_t N3, N4;          // gamma counters
  int32_t position;         // see the modes
  int32_t mac_blocks;       // whole blocks through the MAC core, held at 2
  uint64_t selftest_marker; // a self-test's own tag on its own contexts
  unsigned char sbox[64];   // copy of the S-box in use
  uint32_t test_flags;
  uint32_t direction;       // 1 encrypt, 0 decrypt
  uint32_t mode;            // mode word
  int32_t mesh_count;       // bytes since the last key meshing, 0..1023
};

// One mode operation: (ctx, in, out or NULL, length) -> bytes processed.
using GOSTE_MODE_OP = int (*)(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);

// ---- context ----
GOSTE* GOSTE_new();
void GOSTE_clean(GOSTE* ctx);
void GOSTE_free(GOSTE* ctx);
GOSTE* GOSTE_clone(GOSTE* ctx);
int GOSTE_form_ksu(GOSTE* ctx, const unsigned char* key);
void ERR_load_GOSTE_strings();

// Self-test hook of the mode initialisers (see the top of this header).
int GOSTE_check(GOSTE* ctx);

// ---- S-box sets ----
// The fourteen known sets, 64 packed bytes each: byte 4k+i holds K(2i+1)[k]
// in its low nibble and K(2i+2)[k] in its high nibble.
const unsigned char* GOSTE_get_sbox();          // cipher id 31, the toolkit's default
const unsigned char* GOSTH_get_sbox();          // hash id 21, the toolkit's default hash set
const unsigned char* GOSTH_get_test_sbox();     // cipher and hash id 23
const unsigned char* CP_GOSTH_get_sbox();       // hash id 22
const unsigned char* CP_GOSTE_get_sbox_A();     // 32, NID 291
const unsigned char* CP_GOSTE_get_sbox_B();     // 33, NID 292
const unsigned char* CP_GOSTE_get_sbox_C();     // 34, NID 293
const unsigned char* CP_GOSTE_get_sbox_D();     // 35, NID 294
const unsigned char* TC26_GOSTE_get_sbox_A();   // 36, NID 376
const unsigned char* TC26_GOSTE_get_sbox_B();   // 37, NIDs 377 and 412 (param Z)
const unsigned char* TC26_GOSTE_get_sbox_C();   // 38, NID 378
const unsigned char* TC26_GOSTE_get_sbox_D();   // 39, NID 379
const unsigned char* TC26_GOSTE_get_sbox_E();   // 40, NID 380
const unsigned char* TC26_GOSTE_get_sbox_F();   // 41, NID 381

// The process-wide default CryptoPro set (initially CryptoPro A), under lock 29.
const unsigned char* CP_GOSTE_get_sbox();
int CP_GOSTE_set_sbox(int nid);
// Id and NID maps; an id that names no set sets last error 13 and gives NULL.
const unsigned char* GOSTE_nid2sbox(int id);
const unsigned char* GOSTH_nid2sbox(int id);
const unsigned char* CP_GOSTE_nid2sbox(int nid);
const unsigned char* TC26_GOSTE_nid2sbox(int nid);
int CP_GOSTE_sbox2nid(const unsigned char* sbox);

// ---- expanded tables ----
// Makes sbox (NULL: GOSTE_sbox) the context's S-box and points its table in
// use at the expanded table: a static one for a known set, else an owned one.
int GOSTE_form_stable(GOSTE* ctx, const unsigned char* sbox);
// Wipes and releases a table the context owns; a static table is left alone.
void GOST_free_dyn_stbl(GOSTE* ctx);

// Static table record of one known set, formed once per process under lock 29.
struct GOST_STATIC_TABLE {
  uint32_t table[GOST_STABLE_WORDS];
  const uint32_t* ptr;      // set when formed
  std::atomic<int> formed;  // set (release) after the table is complete
};
// The record of the known set equal to sbox, formed first when form is
// nonzero; NULL when sbox is no known set. For the table-integrity check.
GOST_STATIC_TABLE* GOSTE_static_table(const unsigned char* sbox, int form);
// Fills a table by the expansion rule.
void GOSTE_expand_sbox(const unsigned char* sbox, uint32_t* table);

// ---- block core, simple substitution, CBC ----
// Encrypt / decrypt the block (N1, N2) in place. The caller holds the clear
// key; a context without a table leaves the block unchanged (last error 12).
void GOSTE_SS_E(GOSTE* ctx, uint32_t* n1, uint32_t* n2);
void GOSTE_SS_D(GOSTE* ctx, uint32_t* n1, uint32_t* n2);
int GOSTE_simple_subst_init(GOSTE* ctx, uint32_t direction, const unsigned char* key, const unsigned char* sbox);
int GOSTE_simple_subst_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int nblocks);
int _GOSTE_simple_subst_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);
int GOSTE_cbc_init(GOSTE* ctx, uint32_t direction, const unsigned char* key, const unsigned char* iv,
                   const unsigned char* sbox);
int GOSTE_cbc_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int nblocks);
int _GOSTE_cbc_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);

// ---- gamma, gamma with feedback, key meshing ----
int GOSTE_gamma_init(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox);
int GOSTE_gamma_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);
int GOSTE_gamma_fb_init(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox);
int GOSTE_gamma_fb_encrypt(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);
int GOSTE_gamma_fb_decrypt(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);
int CP_GOSTE_gamma_fb_init(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox);
int CP_GOSTE_gamma_fb_encrypt(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);
int CP_GOSTE_gamma_fb_decrypt(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);
// The meshing chunker every mode's update goes through.
int _GOSTE_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len, GOSTE_MODE_OP op);
int CP_GOSTE_key_mesh(GOSTE* ctx);

// ---- MAC and key diversification ----
// The 16-round MAC core on (N1, N2), in place; the same conditions.
void GOSTE_MAC(GOSTE* ctx, uint32_t* n1, uint32_t* n2);
int GOSTE_mac_init(GOSTE* ctx, const unsigned char* key, const unsigned char* sbox);
int GOSTE_mac_init_ex(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox);
int CP_GOSTE_mac_init(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox);
int _GOSTE_mac_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);
int GOSTE_mac_update(GOSTE* ctx, const unsigned char* data, int len);
int CP_GOSTE_mac_update(GOSTE* ctx, const unsigned char* data, int len);
int GOSTE_mac_final(GOSTE* ctx, unsigned char* out, int bits);
int CP_GOSTE_mac_final(GOSTE* ctx, unsigned char* out, int bits);
// One-shot 32-bit MAC; with out NULL the result goes to a per-thread buffer.
unsigned char* GOSTE_mac(GOSTE* ctx, const unsigned char* data, int len, const unsigned char* key,
                         const unsigned char* sbox, unsigned char* out);
unsigned char* CP_GOSTE_key_diversify(const unsigned char* ukm, const unsigned char* key_in, unsigned char* key_out,
                                      const unsigned char* sbox);

// ---- mode selection ----
int GOSTE_init(GOSTE* ctx, uint32_t mode, uint32_t direction, const unsigned char* key, const unsigned char* iv,
               int sbox_id);
int GOSTE_init_ex(GOSTE* ctx, uint32_t mode, uint32_t direction, GOSTE_KEY* key, const unsigned char* iv,
                  int sbox_id);
int GOSTE_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len);

}  // namespace vorna
