// The older PSE layout: a directory whose S-box is itself secret and split
// into seven shares ("uz.db3"), whose master key lies in one share file
// ("gk.db3"), with the KEK and the GOST R 34.10-94 signature key in fixed
// subdirectories and a small record ("num") that proves the files belong
// together. Such a directory is read into a PSE and its master-key file
// rewritten in the current share format; the small file helpers and the
// backup of the signature key file are here too.
//
// Every function that builds or rewrites a PSE reads and merges under lock 25
// "pse"; random draws and the generator bring-up happen after it is released
// (lock 17 "rand" is never taken while 25 is held).
#pragma once

#include "keystore/pse_record.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

// Indexes of the table of legacy file names.
enum : int {
  PSE30_FILE_NUM = 0,      // "num": 15-byte record and its MAC
  PSE30_FILE_SBOX = 1,     // "uz.db3": the S-box in seven shares
  PSE30_FILE_MKEY = 2,     // "gk.db3": the master-key blob
  PSE30_FILE_KEK = 3,      // "DB/CRYPT/ckd.key": header and the sealed KEK
  PSE30_FILE_SEC_SGN = 4,  // "DB/SIGN/sec_sgn.key": header and the sealed signature key
  PSE30_FILE_MKEY_TMP = 5, // "gk.db2": copy of "gk.db3" while it is rewritten
  PSE30_FILE_COUNT = 6,
};

inline constexpr int PSE30_NUM_SIZE = 19;
inline constexpr int PSE30_SBOX_FILE_SIZE = 454;
inline constexpr int PSE30_SBOX_SHARES = 7;
inline constexpr int PSE30_KEY_FILE_SIZE = 42;  // 6-byte header and a 36-byte seal
inline constexpr int PSE30_KEY_HEADER = 6;
inline constexpr int PSE30_MKEY_FILE_MAX = 262;
inline constexpr int PSE30_DIR_MAX = 1011;  // longer directories are refused
// A name buffer for PSE30_make_filename: the longest directory, '/', the
// longest table name and a NUL.
inline constexpr int PSE30_FNAME_BUF = 1040;
inline constexpr int PSE30_BACKUP_MAX = 4095;

// ---- File helpers ----
int PSE30_file_exists(const char* path);
// Up to len bytes; the count, or -1 when the file cannot be opened.
int PSE30_read_file(const char* path, void* buf, int len);
// Parents created; the count written, or -1.
int PSE30_write_file(const char* path, const void* data, int len);
// Overwrites a regular file with zeros in place (no truncation first, never
// through a link: a link is removed itself) and unlinks it. The path must
// exist. 1, or 0 with (74, 125, 12).
int PSE30_erase_file(const char* path);
// buf (PSE30_FNAME_BUF bytes) = directory with '\' turned into '/', a '/'
// unless present, the table name of the index; NULL for a directory longer
// than PSE30_DIR_MAX characters or an index outside 0..5.
char* PSE30_make_filename(char* buf, const char* dir, int index);
// buf (CADB_PATH_BUF bytes) = dir '\' name '.' ext (absent parts skipped),
// every '\' then turned into '/'; NULL when it does not fit.
char* make_fname(char* buf, const char* dir, const char* name, const char* ext);

// ---- S-box ----
int PSE_read_sbox(const char* path, unsigned char* sbox);
int PSE_load_sbox_old(PSE* pse, const unsigned char* shares);
int PSE_load_sbox(PSE* pse, const unsigned char* sbox);

// ---- Master key ----
// Reads a legacy master-key file into the PSE's master-key record, which
// then holds the clear key, unmasked (the caller sets it properly before any
// use); the first share goes to first_share (32 bytes, may be NULL). A check
// mismatch wipes the record: (74, 111, 100).
int PSE_load_mkey_old(const char* path, PSE* pse, unsigned char* first_share, const unsigned char* sbox);
// A new PSE with the S-box of the id and the master key of the file, set
// properly (checked, masked); under lock 25.
PSE* PSE_init_old(const char* path, unsigned char* first_share, int sbox_id);

// ---- KEK and signature key ----
int PSE_load_kek_old(PSE* pse, const unsigned char* file);
// Opens the 36-byte seal after the header into 32 bytes and reverses them.
int PSE_read_opaque_old(PSE* pse, const unsigned char* file, unsigned char* out);
// The 42 bytes of "DB/SIGN/sec_sgn.key" under the PSE's path.
int PSE_read_sec_sgn_old(PSE* pse, unsigned char* out);
// The GOST R 34.10-94 key of such a file: the default p, q, a, the private
// value opened from the file, y = a^x mod p. NULL with (6, 122, 74).
GOSTS* R3410_read_pse_sec_sgn(PSE* pse, const unsigned char* file);

// ---- Directories ----
// Reads a legacy directory into a new PSE. sealed_kek: 42 bytes with their
// header, or NULL to read "DB/CRYPT/ckd.key". When no generator runs, the
// generator is brought up from the first share and "gk.db3" is rewritten in
// eight shares under the default S-box (id 31).
PSE* HVXLIB_init_ex(const char* dir, const unsigned char* sealed_kek);
// Rewrites "gk.db3" of the directory holding path in eight shares under the
// S-box of "uz.db3". 1 or 0.
int PSE_gk_backup(const char* path);
// Keeps a numbered copy "sec_sgn.NNN" of "DB/SIGN/sec_sgn.key"; name
// (CADB_PATH_BUF bytes) receives its path, or "" when there is no key file.
int PSE_sec_sgn_backup(const char* dir, char* name);

}  // namespace vorna
