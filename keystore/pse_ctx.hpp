// The PSE context: where a PSE lives (a directory, or a token path), the part
// files or the parts themselves, a password for the masks part, callbacks
// for entropy, passwords, device presence and file locking, the number of
// master-key shares, the S-box and flags. Generate, read, write and erase go
// through the context's method table: the file method here for directories,
// the token method for "pkcs11" paths.
//
// A context has no lock of its own: one thread uses it at a time. Reading
// brings the process-wide random generator up from the PSE's stored state
// when none runs, under lock 17 "rand" for the whole bring-up, so that of
// several readers only one brings it up and rewrites "rand.opq".
#pragma once

#include <cstdint>

#include "certmodel/cadb_v3ext.hpp"  // CADB_R_CADB_LIB
#include "core/buffer.hpp"
#include "keystore/pkcs11/pkcs11_cadb.hpp"
#include "keystore/pse_record.hpp"
#include "symmetric/rand_entropy.hpp"

namespace vorna {

inline constexpr uint64_t PSE_CTX_TAG = 0x3B790909;

// Context flags.
inline constexpr uint64_t PSE_CTX_FLAG_NO_RAND = 0x1;     // no generator bring-up from the PSE
inline constexpr uint64_t PSE_CTX_FLAG_TOKEN = 0x2;       // read by the token method
inline constexpr uint64_t PSE_CTX_FLAG_RAW = 0x4;         // masks kept as stored, no master key merged
inline constexpr uint64_t PSE_CTX_FLAG_STORED_RAND = 0x8; // PSE_CTX_get_rand gives the stored part

// File-stream flags: always carried when set; a private file.
inline constexpr uint64_t PSE_CTX_STREAM_SET = 0x1;
inline constexpr uint64_t PSE_CTX_STREAM_PRIVATE = 0x2;

// Codes handed to the lock callback around reads and rewrites of the
// random-state file.
inline constexpr int PSE_CTX_LOCK_RAND_BEGIN = 13;
inline constexpr int PSE_CTX_LOCK_RAND_END = 14;

inline constexpr int PSE_CTX_MASKS_MIN = 2;
inline constexpr int PSE_CTX_MASKS_MAX = 8;
inline constexpr int PSE_CTX_DEFAULT_SBOX = 32;  // CryptoPro A
inline constexpr int PSE_CTX_PASSWD_MAX = 1024;

// Function codes of library 66 used here, and its reason "CADB lib".
enum : int {
  CADB_F_PSE_CTX_NEW = 331,
  CADB_F_PSE_CTX_SET_PATH = 332,
  CADB_F_PSE_CTX_READ = 333,
  CADB_F_PSE_CTX_WRITE = 334,
  CADB_F_PSE_CTX_GENERATE = 335,
  CADB_F_PSE_CTX_ERASE = 377,
  CADB_F_PSE_CTX_SET_DEVICE_CALLBACK = 378,
  CADB_F_PSE_CTX_SET_DEVICE_USERDATA = 379,
};

struct PSE_CTX;

// Asked for the masks password: (buffer, size, read/write flag, user data);
// returns the password's length.
using PSE_CTX_PASSWD_CB = int (*)(char* buf, int size, int rwflag, void* user_data);
// Called with PSE_CTX_LOCK_RAND_BEGIN and PSE_CTX_LOCK_RAND_END.
using PSE_CTX_LOCK_CB = void (*)(int code);

// The operation table. An empty slot makes its operation succeed without
// doing anything.
struct PSE_CTX_METHOD {
  const char* name;
  int (*generate)(PSE_CTX* ctx);
  PSE* (*read)(PSE_CTX* ctx);
  int (*write)(PSE_CTX* ctx);
  int (*erase)(PSE_CTX* ctx);
};

struct PSE_CTX {
  uint64_t tag;  // PSE_CTX_TAG
  BUFFER* location;
  BUFFER* mk_path;  // overrides of location + table name, one per part
  BUFFER* masks_path;
  BUFFER* kek_path;
  BUFFER* rand_path;
  BUFFER* mkey;  // the parts in memory
  BUFFER* masks;
  BUFFER* kek;
  BUFFER* rand;
  BUFFER* passwd;
  RAND_KEY_CB rand_cb;  // entropy gathering, when a generator has to be made
  void* rand_user_data;
  PSE_CTX_PASSWD_CB passwd_cb;
  void* user_data;  // for the password callback
  int masks_num;
  uint64_t flags;  // PSE_CTX_FLAG_*, set by the callers directly
  PSE* pse;  // owned reference
  int sbox_id;
  uint64_t stream_flags;
  BUFFER* stream_data;
  CADB_DEVICE_REQUEST_CB device_cb;
  void* device_user_data;
  PSE_CTX_LOCK_CB lock_cb;
  const PSE_CTX_METHOD* method;
};

// ---- Creation and selection ----
PSE_CTX* PSE_CTX_new();
void PSE_CTX_free(PSE_CTX* ctx);
int PSE_CTX_set_path(PSE_CTX* ctx, const char* path, int len);
const PSE_CTX_METHOD* PSE_CTX_get_default_method();
// The token method (keystore/pse_ctx_pkcs11.hpp).
const PSE_CTX_METHOD* PSE_CTX_pkcs11_method();

// ---- Setters: 1, or 0 after a failed tag check ----
int PSE_CTX_set_mk_path(PSE_CTX* ctx, const char* path, int len);
int PSE_CTX_set_masks_path(PSE_CTX* ctx, const char* path, int len);
int PSE_CTX_set_kek_path(PSE_CTX* ctx, const char* path, int len);
int PSE_CTX_set_rand_path(PSE_CTX* ctx, const char* path, int len);
int PSE_CTX_set_mkey(PSE_CTX* ctx, const unsigned char* data, int len);
int PSE_CTX_set_masks(PSE_CTX* ctx, const unsigned char* data, int len);
int PSE_CTX_set_kek(PSE_CTX* ctx, const unsigned char* data, int len);
int PSE_CTX_set_rand(PSE_CTX* ctx, const unsigned char* data, int len);
int PSE_CTX_set_passwd(PSE_CTX* ctx, const char* passwd, int len);
int PSE_CTX_set_masks_num(PSE_CTX* ctx, int n);
int PSE_CTX_set_sbox(PSE_CTX* ctx, int id);
int PSE_CTX_set_etoken(PSE_CTX* ctx, const void* data, int len, uint64_t flags);
int PSE_CTX_set_user_data(PSE_CTX* ctx, void* data);
int PSE_CTX_set_passwd_callback(PSE_CTX* ctx, PSE_CTX_PASSWD_CB cb);
int PSE_CTX_set_rand_callback(PSE_CTX* ctx, RAND_KEY_CB cb);
int PSE_CTX_set_rand_user_data(PSE_CTX* ctx, void* data);
int PSE_CTX_set_device_callback(PSE_CTX* ctx, CADB_DEVICE_REQUEST_CB cb);
int PSE_CTX_set_device_user_data(PSE_CTX* ctx, void* data);
int PSE_CTX_set_lock_callback(PSE_CTX* ctx, PSE_CTX_LOCK_CB cb);

// Kept for callers of older device kinds; they do nothing.
void ETOKEN_set_passwd_callback(void* cb);
void RUTOKEN_set_passwd_callback(void* cb);
void TOUCH_MEMORY_set_info_callback(void* cb);

// ---- Getters ----
// The opened PSE without a new reference, or NULL.
PSE* PSE_CTX_get_pse(PSE_CTX* ctx);
// Copies a part: *len is the buffer's size on entry and the part's length on
// return; a NULL buffer asks for the length only. No part, or a buffer too
// short: (66, 332, 12) and 0.
int PSE_CTX_get_mkey(PSE_CTX* ctx, unsigned char* buf, int* len);
int PSE_CTX_get_kek(PSE_CTX* ctx, unsigned char* buf, int* len);
// With a password set, the masks part as a password-protected blob (which
// needs the masks hooks below; without them it fails).
int PSE_CTX_get_masks(PSE_CTX* ctx, unsigned char* buf, int* len);
// With PSE_CTX_FLAG_STORED_RAND the stored random-state part (none: length
// 0, result 1); otherwise a fresh 36-byte state from the running generator
// sealed by the opened PSE.
int PSE_CTX_get_rand(PSE_CTX* ctx, unsigned char* buf, int* len);

// ---- Operations ----
int PSE_CTX_generate(PSE_CTX* ctx);
int PSE_CTX_read(PSE_CTX* ctx);
int PSE_CTX_write(PSE_CTX* ctx);
int PSE_CTX_erase(PSE_CTX* ctx);

// Opens a password-protected masks part in place; other masks pass
// unchanged. 1 or 0 with (66, 333, 12).
int PSE_CTX_decrypt_masks(BUFFER* masks, PSE_CTX* ctx);

// The password-protected blob of a masks part: made and opened by the
// messages layer, which installs the pair at start-up. seal gives a new blob
// of clear under the password; open gives the new clear content of a blob,
// or NULL for a wrong password or a damaged blob.
using PSE_MASKS_SEAL_FN = BUFFER* (*)(const BUFFER* clear, const unsigned char* passwd, int passwd_len);
using PSE_MASKS_OPEN_FN = BUFFER* (*)(const BUFFER* blob, const unsigned char* passwd, int passwd_len);
void PSE_CTX_set_masks_hooks(PSE_MASKS_SEAL_FN seal, PSE_MASKS_OPEN_FN open);

}  // namespace vorna
