/*
 * Rebuilds a PSE from an older key directory and rewrites or copies its key files. HVXLIB_init_ex
 * carries the longest path: the S-box shares are XORed together, the master-key shares are XORed
 * and checked by a MAC under that S-box, then the KEK is loaded and the "num" record is checked
 * with the clear master key. PSE_load_mkey_old leaves that key unmasked in the PSE, so its callers
 * copy it out as needed and then either reset the record through set_record or destroy it. Shares
 * are merged under the PSE lock; sealing, generator start and file rewriting wait until it is
 * released.
 */
#include "keystore/pse30.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mask_bn.hpp"
#include "core/osrand.hpp"
#include "core/path.hpp"
#include "core/rand.hpp"
#include "keystore/opaque.hpp"
#include "keystore/pse_err.hpp"
#include "keystore/pse_kek.hpp"
#include "keystore/pse_mkey.hpp"
#include "keystore/pse_rand.hpp"
#include "publickey/dh.hpp"
#include "publickey/evp.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/mask_key.hpp"

namespace vorna {
namespace {

// Indexed by the PSE30_FILE_* values, so both must keep the same order. The longest name has 19
// characters; with a 1011-character directory, a '/' and the NUL that makes 1032 bytes, which fits
// PSE30_FNAME_BUF (1040).
const char* const legacy_names[PSE30_FILE_COUNT] = {"num", "uz.db3", "gk.db3", "DB/CRYPT/ckd.key",
                                                     "DB/SIGN/sec_sgn.key", "gk.db2"};
constexpr unsigned char kSboxTag = 0x40;
constexpr unsigned char kFileTag = 0x22;
// The MAC follows directly after these bytes: 15 + 4 gives the 19 bytes of PSE30_NUM_SIZE.
constexpr int kNumBody = 15;
constexpr int kErasePathMax = CADB_PATH_MAX;
// Pushed under ERR_LIB_EVP, while fail() files its codes under ERR_LIB_PSE.
constexpr int R3410_F_READ_PSE_SEC_SGN = 122;

// The constant 0 lets callers queue the error and give up in one expression, as in "return
// fail(...)" or "ok = fail(...)".
int fail(int func, int reason = ERR_R_INTERNAL_ERROR) {
  VORNA_ERR(ERR_LIB_PSE, func, reason);
  return 0;
}

// A fixed-size secret on the stack, wiped when it goes.
template <int N>
struct Wiped {
  unsigned char b[N] = {};
  // Runs on every way out of the scope, so early returns need no wiping of their own. Secrets held
  // in plain arrays are wiped by hand instead.
  ~Wiped() { secure_zero(b, sizeof b); }
};

// A pseudo generator does not count as running. A method without an is_pseudo callback is taken
// for a real one.
bool generator_running() {
  const RAND_METHOD* m = RAND_get_rand_method();
  return m != nullptr && (m->is_pseudo == nullptr || m->is_pseudo() == 0);
}

// Share s starts at byte 6 + 64 * s, so the seventh ends at 6 + 7 * 64 = 454, the exact file size.
// The caller must supply that many bytes, because only the tag and the share count are checked
// here.
bool decode_sbox(const unsigned char* shares, unsigned char* sbox) {
  if (shares == nullptr || sbox == nullptr || shares[0] != kSboxTag || shares[1] != PSE30_SBOX_SHARES) return false;
  // The XOR is built up here and copied out at the end, so a refused input leaves sbox untouched.
  unsigned char out[64] = {};
  for (int s = 0; s < PSE30_SBOX_SHARES; s++)
    for (int i = 0; i < 64; i++) out[i] ^= shares[6 + 64 * s + i];
  std::memcpy(sbox, out, 64);
  secure_zero(out, sizeof out);
  return true;
}

// Reads a whole small file that must have exactly len bytes.
bool read_exact(const char* path, unsigned char* buf, int len) {
  // One byte more than len is requested so that a longer file shows itself: for len 42 the read
  // asks for 43, and a 43-byte file returns 43 and is refused. The spare byte keeps this in bounds
  // for the largest len, 454.
  Wiped<PSE30_SBOX_FILE_SIZE + 1> tmp;
  if (len > PSE30_SBOX_FILE_SIZE) return false;
  const int n = PSE30_read_file(path, tmp.b, len + 1);
  if (n != len) return false;
  std::memcpy(buf, tmp.b, static_cast<size_t>(len));
  return true;
}

// The clear master key of the record that PSE_load_mkey_old filled.
void clear_key_of(const PSE* pse, unsigned char* key) { std::memcpy(key, pse->mkey.key, 32); }

// Sets the record from the clear key it holds: stored, checked, masked.
bool set_record(PSE* pse) {
  // The key has to leave the record first, because GOSTE_KEY_init needs it after GOSTE_KEY_destroy
  // has cleared the place it came from.
  Wiped<32> clear;
  clear_key_of(pse, clear.b);
  GOSTE_KEY_destroy(&pse->mkey);
  return GOSTE_KEY_init(&pse->mkey, clear.b) != 0;
}

// The directory part of a path (up to its last '/', without it), or "."
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies up to 262 bytes of "gk.db3" to "gk.db2", writes the key in eight
// shares under sbox to "gk.db3", erases "gk.db2".
bool rewrite_mkey(const char* gk3, const char* gk2, const unsigned char* key, const unsigned char* sbox) {
  Wiped<PSE30_MKEY_FILE_MAX> old;
  const int n = PSE30_read_file(gk3, old.b, PSE30_MKEY_FILE_MAX);
  // The && chain fixes the order: "gk.db3" is touched only after its copy was written in full, and
  // the copy is erased only after the new file was saved. If the save fails, "gk.db2" stays
  // behind. An empty or unreadable "gk.db3" stops before anything is written.
  return n > 0 && PSE30_write_file(gk2, old.b, n) == n && PSE_save_mkey(gk3, key, nullptr, nullptr, sbox) &&
         PSE30_erase_file(gk2);
}

}  // namespace

// ---- File helpers ----

int PSE30_file_exists(const char* path) { return path != nullptr && ::access(path, F_OK) == 0 ? 1 : 0; }

// A short count is not an error here: the end of the file or a read failure ends the loop, and the
// caller compares the count with what it needs.
int PSE30_read_file(const char* path, void* buf, int len) {
  if (path == nullptr || buf == nullptr || len < 0) return -1;
  ::BIO* b = BIO_open(path, "rb");
  if (b == nullptr) {
    ERR_remove_state(0);
    return -1;
  }
  int got = 0;
  while (got < len) {
    const int r = ::BIO_read(b, static_cast<unsigned char*>(buf) + got, len - got);
    if (r <= 0) break;
    got += r;
  }
  ::BIO_free(b);
  return got;
}

int PSE30_write_file(const char* path, const void* data, int len) {
  if (path == nullptr || data == nullptr || len < 0 || !CADB_make_path(path)) return -1;
  ::BIO* b = BIO_open(path, "wb");
  if (b == nullptr) return -1;
  const int n = len == 0 ? 0 : ::BIO_write(b, data, len);
  // Written bytes may still sit in a buffer, so success is reported only once the flush has worked
  // too. With len 0 the write is skipped, and the result is an empty file and a return of 0.
  const bool flushed = ::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr) > 0;
  ::BIO_free(b);
  return n == len && flushed ? n : -1;
}

int PSE30_erase_file(const char* path) {
  if (path == nullptr || std::strlen(path) >= static_cast<size_t>(kErasePathMax)) return fail(PSE_F_PSE30_READ);
  char buf[CADB_PATH_BUF];
  std::strcpy(buf, path);
  for (char* p = buf; *p != 0; p++)
    if (*p == '\\') *p = '/';
  struct stat st;
  // lstat looks at the name itself, so a link whose target is gone still counts as present and can
  // be removed.
  if (::lstat(buf, &st) != 0) return fail(PSE_F_PSE30_READ);
  // Overwritten in place, never through a link, as the path layer's erase does.
  if (!CADB_erase_file_ex(buf, 0, nullptr)) return fail(PSE_F_PSE30_READ);
  return 1;
}

// For example, "a\b" with index 1 gives "a/b/uz.db3", and "a/b/" gives the same without doubling
// the slash. The index and length checks come before the first write, so a NULL result leaves buf
// unchanged.
char* PSE30_make_filename(char* buf, const char* dir, int index) {
  if (buf == nullptr || dir == nullptr || index < 0 || index >= PSE30_FILE_COUNT) return nullptr;
  const size_t n = std::strlen(dir);
  if (n > static_cast<size_t>(PSE30_DIR_MAX)) return nullptr;
  std::memcpy(buf, dir, n);
  for (size_t i = 0; i < n; i++)
    if (buf[i] == '\\') buf[i] = '/';
  size_t at = n;
  if (at == 0 || buf[at - 1] != '/') buf[at++] = '/';
  std::strcpy(buf + at, legacy_names[index]);
  return buf;
}

// "d\e", "f" and "g" give "d/e/f.g". An empty dir adds no separator, so the result then starts
// with the name.
char* make_fname(char* buf, const char* dir, const char* name, const char* ext) {
  if (buf == nullptr) return nullptr;
  std::string s;
  if (dir != nullptr) s += dir;
  if (name != nullptr) {
    if (!s.empty()) s += '\\';
    s += name;
  }
  if (ext != nullptr) {
    s += '.';
    s += ext;
  }
  if (s.size() >= static_cast<size_t>(CADB_PATH_BUF)) {
    // Unlike PSE30_make_filename, a result that does not fit also empties the buffer, so no older
    // name can be mistaken for the new one.
    buf[0] = 0;
    return nullptr;
  }
  for (char& c : s)
    if (c == '\\') c = '/';
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return buf;
}

// ---- S-box ----

int PSE_read_sbox(const char* path, unsigned char* sbox) {
  Wiped<PSE30_SBOX_FILE_SIZE> shares;
  if (path == nullptr || sbox == nullptr || !read_exact(path, shares.b, PSE30_SBOX_FILE_SIZE) ||
      !decode_sbox(shares.b, sbox))
    return fail(PSE_F_PSE_READ_SBOX);
  return 1;
}

int PSE_load_sbox_old(PSE* pse, const unsigned char* shares) {
  if (pse == nullptr || !decode_sbox(shares, pse->sbox)) return fail(PSE_F_PSE_READ_SBOX);
  return 1;
}

int PSE_load_sbox(PSE* pse, const unsigned char* sbox) {
  if (pse == nullptr || sbox == nullptr) return fail(PSE_F_PSE_READ_SBOX);
  std::memcpy(pse->sbox, sbox, sizeof pse->sbox);
  return 1;
}

// ---- Master key ----

int PSE_load_mkey_old(const char* path, PSE* pse, unsigned char* first_share, const unsigned char* sbox) {
  // The sbox argument may be pse->sbox itself, as the callers here pass it; it must be filled
  // beforehand, since the MAC check at the end depends on it.
  if (path == nullptr || pse == nullptr || sbox == nullptr) return fail(PSE_F_PSE_LOAD_MKEY);
  ::BIO* b = BIO_open(path, "rb");
  if (b == nullptr) return fail(PSE_F_PSE_LOAD_MKEY);
  unsigned char head[PSE_MKEY_HEADER];
  int got = 0;
  while (got < PSE_MKEY_HEADER) {
    const int r = ::BIO_read(b, head + got, PSE_MKEY_HEADER - got);
    if (r <= 0) break;
    got += r;
  }
  if (got != PSE_MKEY_HEADER || head[0] != kFileTag) {
    ::BIO_free(b);
    return fail(PSE_F_PSE_LOAD_MKEY, PSE_R_INVALID_OBJECT_FORMAT);
  }
  // The shares are XORed straight into mkey.key, so the old key has to be cleared first or it
  // would be mixed into the new one.
  GOSTE_KEY_destroy(&pse->mkey);
  Wiped<PSE_SHARE_SIZE> share;
  for (int i = 0; i < head[1]; i++) {
    int have = 0;
    while (have < PSE_SHARE_SIZE) {
      const int r = ::BIO_read(b, share.b + have, PSE_SHARE_SIZE - have);
      if (r <= 0) break;
      have += r;
    }
    // A file that ends early is not refused at this point, and a partial share is not mixed in.
    // The MAC decides whether the shares read so far give the right key.
    if (have < PSE_SHARE_SIZE) break;
    for (int j = 0; j < PSE_SHARE_SIZE; j++) pse->mkey.key[j] ^= share.b[j];
    if (i == 0 && first_share != nullptr) std::memcpy(first_share, share.b, PSE_SHARE_SIZE);
  }
  ::BIO_free(b);
  unsigned char mac[4];
  // The header is the tag, the share count and, from byte 2, four MAC bytes. Recomputing the MAC
  // over the fixed check block shows that both the merged key and the S-box are right.
  const bool ok = GOSTE_mac(nullptr, PSE_check_block, 32, pse->mkey.key, sbox, mac) != nullptr &&
                  ::CRYPTO_memcmp(mac, head + 2, 4) == 0;
  if (!ok) {
    // The record holds the XOR of the shares in the clear.
    GOSTE_KEY_destroy(&pse->mkey);
    if (first_share != nullptr) secure_zero(first_share, PSE_SHARE_SIZE);
    return fail(PSE_F_PSE_LOAD_MKEY, PSE_R_INVALID_MAC);
  }
  return 1;
}

PSE* PSE_init_old(const char* path, unsigned char* first_share, int sbox_id) {
  const unsigned char* sbox = GOSTE_nid2sbox(sbox_id);
  PSE* pse = nullptr;
  if (sbox != nullptr && path != nullptr) {
    LockGuard g(CRYPTO_LOCK_PSE, __FILE__, __LINE__);
    pse = PSE_new();
    if (pse != nullptr) {
      std::memcpy(pse->sbox, sbox, sizeof pse->sbox);
      if (!PSE_load_mkey_old(path, pse, first_share, pse->sbox) || !set_record(pse)) {
        PSE_free(pse);
        pse = nullptr;
      }
    }
  }
  // An unknown S-box id, a NULL path and a failed load all end here, with the lock already
  // released.
  if (pse == nullptr) fail(PSE_F_PSE_INIT, PSE_R_PSE_LIB);
  return pse;
}

// ---- KEK and signature key ----

int PSE_load_kek_old(PSE* pse, const unsigned char* file) {
  if (pse == nullptr || file == nullptr || file[0] != kFileTag) return fail(PSE_F_PSE_LOAD_KEK);
  return PSE_load_kek(pse, file + PSE30_KEY_HEADER);
}

int PSE_read_opaque_old(PSE* pse, const unsigned char* file, unsigned char* out) {
  if (pse == nullptr || file == nullptr || out == nullptr ||
      PSE_read_opaque(pse, file + PSE30_KEY_HEADER, out) == nullptr)
    return 0;
  // The seal holds the value in the opposite byte order to the one BN_bin2bn reads, so byte 0
  // trades places with byte 31, 1 with 30, and so on.
  for (int i = 0, j = 31; i < j; i++, j--) std::swap(out[i], out[j]);
  return 1;
}

// Needs pse->path, which HVXLIB_init_ex sets as its last step. The 42 bytes come back still
// sealed, in the form R3410_read_pse_sec_sgn takes.
int PSE_read_sec_sgn_old(PSE* pse, unsigned char* out) {
  char path[PSE30_FNAME_BUF];
  if (pse == nullptr || out == nullptr || pse->path == nullptr ||
      PSE30_make_filename(path, pse->path, PSE30_FILE_SEC_SGN) == nullptr ||
      !read_exact(path, out, PSE30_KEY_FILE_SIZE))
    return fail(PSE_F_PSE_READ_SEC_SGN_OLD);
  return 1;
}

GOSTS* R3410_read_pse_sec_sgn(PSE* pse, const unsigned char* file) {
  Wiped<32> x;
  GOSTS* key = GOSTS_new();
  bool ok = key != nullptr && PSE_read_opaque_old(pse, file, x.b) && R3410_assign_parameters(key);
  if (ok) {
    BnOsslPtr v(::BN_bin2bn(x.b, 32, nullptr));
    ok = v != nullptr;
    if (ok) {
      ::BN_set_flags(v.get(), DH_BN_FLG_CONSTTIME);
      key->x = dh_bn_new_from(v.get());
      // The private value is masked before the public key is derived from it, and p, q and a must
      // already have been assigned above.
      ok = key->x != nullptr && BN_mask(key->x) && R3410_generate_pubkey(key);
    }
  }
  if (!ok) {
    GOSTS_free(key);
    VORNA_ERR(ERR_LIB_EVP, R3410_F_READ_PSE_SEC_SGN, PSE_R_PSE_LIB);
    return nullptr;
  }
  return key;
}

// ---- Directories ----

PSE* HVXLIB_init_ex(const char* dir, const unsigned char* sealed_kek) {
  char uz[PSE30_FNAME_BUF], num_path[PSE30_FNAME_BUF], ckd[PSE30_FNAME_BUF], gk3[PSE30_FNAME_BUF],
      gk2[PSE30_FNAME_BUF];
  Wiped<PSE30_SBOX_FILE_SIZE> sbox_shares;
  unsigned char num[PSE30_NUM_SIZE];
  Wiped<PSE30_KEY_FILE_SIZE> kek;
  if (dir == nullptr || PSE30_make_filename(uz, dir, PSE30_FILE_SBOX) == nullptr ||
      PSE30_make_filename(num_path, dir, PSE30_FILE_NUM) == nullptr ||
      PSE30_make_filename(ckd, dir, PSE30_FILE_KEK) == nullptr ||
      PSE30_make_filename(gk3, dir, PSE30_FILE_MKEY) == nullptr ||
      PSE30_make_filename(gk2, dir, PSE30_FILE_MKEY_TMP) == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    fail(PSE_F_HVXLIB_INIT);
    return nullptr;
  }
  // Every file is there and has its size before any key is read.
  if (!read_exact(uz, sbox_shares.b, PSE30_SBOX_FILE_SIZE) || !read_exact(num_path, num, PSE30_NUM_SIZE) ||
      !PSE30_file_exists(gk3)) {
    fail(PSE_F_PSE30_READ);
    return nullptr;
  }
  if (sealed_kek != nullptr) {
    // A seal from the caller replaces the file altogether, so "ckd.key" need not exist in that
    // case.
    std::memcpy(kek.b, sealed_kek, PSE30_KEY_FILE_SIZE);
  } else if (!read_exact(ckd, kek.b, PSE30_KEY_FILE_SIZE)) {
    fail(PSE_F_PSE30_READ);
    return nullptr;
  }

  Wiped<32> clear;
  Wiped<32> first;
  PSE* pse = nullptr;
  bool ok;
  {
    LockGuard g(CRYPTO_LOCK_PSE, __FILE__, __LINE__);
    pse = PSE_new();
    ok = pse != nullptr && PSE_load_sbox_old(pse, sbox_shares.b) &&
         PSE_load_mkey_old(gk3, pse, first.b, pse->sbox);
    if (ok) {
      // set_record masks the key in the PSE, but the MAC of "num" and the rewrite of "gk.db3"
      // below still need it in the clear.
      clear_key_of(pse, clear.b);
      ok = set_record(pse);
    }
  }
  ok = ok && PSE_load_kek_old(pse, kek.b);
  if (ok) {
    unsigned char mac[4];
    // The MAC over the first 15 bytes uses the master key and S-box just loaded, so a "num" from
    // another directory fails here even when each file is well formed.
    if (num[0] != kFileTag) {
      ok = fail(PSE_F_PSE_CHECK_NUM_INFO, PSE_R_INVALID_OBJECT_FORMAT);
    } else if (GOSTE_mac(nullptr, num, kNumBody, clear.b, pse->sbox, mac) == nullptr ||
               ::CRYPTO_memcmp(mac, num + kNumBody, 4) != 0) {
      ok = fail(PSE_F_PSE_CHECK_NUM_INFO, PSE_R_INVALID_MAC);
    }
  }
  if (!ok) {
    PSE_free(pse);
    fail(PSE_F_HVXLIB_INIT);
    return nullptr;
  }

  // The bring-up and the conversion, once, when no generator runs.
  if (!generator_running()) {
    LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
    // Asked again under the lock, because another thread may have started the generator between
    // the first test and this point. Whoever finds it running skips the rewrite of "gk.db3" as
    // well.
    if (!generator_running()) {
      unsigned char blob[PSE_SEALED_KEY_SIZE];
      int len = 0;
      // The first share is sealed under the KEK loaded above, and the sealed blob is what the
      // generator starts from.
      ok = PSE_write_opaque(pse, first.b, blob) != nullptr &&
           PSE_pseudo_rand_init(pse, blob, &len, nullptr, nullptr) &&
           rewrite_mkey(gk3, gk2, clear.b, GOSTE_get_sbox());
      secure_zero(blob, sizeof blob);
      // A generator left running would make the next call skip this block, and "gk.db3" would
      // never be converted.
      if (!ok) PSE_rand_close();
    }
  }
  if (ok && (pse->path = ::strdup(dir)) == nullptr) ok = false;
  if (!ok) {
    PSE_free(pse);
    fail(PSE_F_HVXLIB_INIT);
    return nullptr;
  }
  return pse;
}

int PSE_gk_backup(const char* path) {
  if (path == nullptr) return fail(PSE_F_PSE30_READ);
  // Any file name inside the directory will do: "/p/gk.db3" and "/p/x" both lead to "/p", and a
  // bare name leads to the current directory.
  const std::string dir = dir_of(path);
  char uz[PSE30_FNAME_BUF], gk3[PSE30_FNAME_BUF], gk2[PSE30_FNAME_BUF];
  if (PSE30_make_filename(uz, dir.c_str(), PSE30_FILE_SBOX) == nullptr ||
      PSE30_make_filename(gk3, dir.c_str(), PSE30_FILE_MKEY) == nullptr ||
      PSE30_make_filename(gk2, dir.c_str(), PSE30_FILE_MKEY_TMP) == nullptr)
    return fail(PSE_F_PSE30_READ);
  Wiped<32> clear;
  Wiped<32> first;
  unsigned char sbox[64];
  PSE* pse = nullptr;
  bool ok;
  {
    LockGuard g(CRYPTO_LOCK_PSE, __FILE__, __LINE__);
    pse = PSE_new();
    ok = pse != nullptr && PSE_read_sbox(uz, sbox) && PSE_load_sbox(pse, sbox) &&
         PSE_load_mkey_old(gk3, pse, first.b, pse->sbox);
    if (ok) clear_key_of(pse, clear.b);
    // The record still holds the unmasked key, so it is cleared before the lock is released. Only
    // the wiped local copy is used from here on.
    if (pse != nullptr) GOSTE_KEY_destroy(&pse->mkey);
  }
  if (ok && !generator_running()) {
    // The bring-up seals the first share under the KEK, and this PSE has none.
    unsigned char blob[PSE_SEALED_KEY_SIZE];
    ok = PSE_write_opaque(pse, first.b, blob) != nullptr;
    int len = 0;
    ok = ok && PSE_pseudo_rand_init(pse, blob, &len, nullptr, nullptr);
    secure_zero(blob, sizeof blob);
  }
  ok = ok && rewrite_mkey(gk3, gk2, clear.b, sbox);
  secure_zero(sbox, sizeof sbox);
  PSE_free(pse);
  return ok ? 1 : fail(PSE_F_PSE30_READ);
}

int PSE_sec_sgn_backup(const char* dir, char* name) {
  if (dir == nullptr || name == nullptr) return fail(PSE_F_PSE30_READ);
  name[0] = 0;
  char key_path[PSE30_FNAME_BUF];
  if (PSE30_make_filename(key_path, dir, PSE30_FILE_SEC_SGN) == nullptr) return fail(PSE_F_PSE30_READ);
  // Having no key file counts as success; the empty name set above tells the caller that nothing
  // was copied.
  if (!PSE30_file_exists(key_path)) return 1;
  unsigned char key[PSE30_KEY_FILE_SIZE];
  if (!read_exact(key_path, key, PSE30_KEY_FILE_SIZE)) return fail(PSE_F_PSE30_READ);
  const std::string sign_dir = dir_of(key_path);
  const std::string self = std::string(key_path).substr(sign_dir.size() + 1);
  bool found = false;
  if (DIR* d = ::opendir(sign_dir.c_str())) {
    while (!found) {
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      // The key file matches the prefix as well, and without the second test it would be found as
      // its own backup.
      if (std::strncmp(e->d_name, "sec_sgn", 7) != 0 || self == e->d_name) continue;
      const std::string p = sign_dir + "/" + e->d_name;
      struct stat st;
      unsigned char other[PSE30_KEY_FILE_SIZE];
      if (p.size() >= static_cast<size_t>(CADB_PATH_BUF) || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size != PSE30_KEY_FILE_SIZE || !read_exact(p.c_str(), other, PSE30_KEY_FILE_SIZE))
        continue;
      // An identical copy is reused and its path returned, so repeated calls with an unchanged key
      // do not use up numbers.
      if (std::memcmp(other, key, sizeof key) == 0) {
        std::strcpy(name, p.c_str());
        found = true;
      }
    }
    ::closedir(d);
  }
  for (unsigned long i = 1; !found && i <= static_cast<unsigned long>(PSE30_BACKUP_MAX); i++) {
    char file[32];
    // The number is hexadecimal with at least three digits: 10 gives "sec_sgn.00a", and the limit
    // 4095 gives "sec_sgn.fff". The first free number is taken, and a failed write ends the
    // search.
    std::snprintf(file, sizeof file, "sec_sgn.%03lx", i);
    const std::string p = sign_dir + "/" + file;
    if (p.size() >= static_cast<size_t>(CADB_PATH_BUF)) break;
    if (PSE30_file_exists(p.c_str())) continue;
    if (PSE30_write_file(p.c_str(), key, sizeof key) != static_cast<int>(sizeof key)) break;
    std::strcpy(name, p.c_str());
    found = true;
  }
  secure_zero(key, sizeof key);
  if (!found) {
    name[0] = 0;
    return fail(PSE_F_PSE30_READ);
  }
  return 1;
}

}  // namespace vorna
