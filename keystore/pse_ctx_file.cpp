// The file method of the PSE context: the four part files of a directory.
//
// A part is written to a new file beside the old one (created exclusively,
// never through a link, mode 0600), synced and renamed over it, and the
// directory is synced after the rename: a failed or interrupted write leaves
// the old part whole, which matters because a torn "mk.db3" or "kek.opq"
// would lose every key of the PSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/err.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/path.hpp"
#include "core/rand.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pse_ctx_int.hpp"
#include "keystore/pse_fname.hpp"
#include "keystore/pse_kek.hpp"
#include "keystore/pse_mkey.hpp"
#include "keystore/pse_rand31.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/mask_key.hpp"

namespace vorna {
namespace {

std::atomic<PSE_MASKS_SEAL_FN> masks_seal{nullptr};
std::atomic<PSE_MASKS_OPEN_FN> masks_open{nullptr};

// The DER of the OID 1.2.840.113549.1.7.6 with its header.
const unsigned char kEncryptedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};

// A SEQUENCE whose length fits the data (or is indefinite) and whose first
// element is that OID.
bool is_encrypted_data(const BUFFER* b) {
  // Looks at the header only. The bytes 30 82 01 00 announce two length bytes, so len is 256 and
  // pos ends at 4; 30 80 is the indefinite form, where n is 0 and the length test is skipped.
  // Bytes after the SEQUENCE are tolerated, as the length may not exceed the rest but may fall
  // short of it.
  if (b == nullptr || b->data == nullptr || b->length < 2 || b->data[0] != 0x30) return false;
  const unsigned char* p = b->data + 1;
  const long total = b->length;
  long pos = 1;
  const unsigned char l0 = p[0];
  pos++;
  if (l0 & 0x80) {
    const int n = l0 & 0x7F;
    if (n > 4 || pos + n > total) return false;
    long len = 0;
    for (int i = 0; i < n; i++) len = len << 8 | b->data[pos + i];
    pos += n;
    if (n > 0 && len > total - pos) return false;
  } else if (l0 > total - pos) {
    return false;
  }
  return total - pos >= static_cast<long>(sizeof kEncryptedDataOid) &&
         std::memcmp(b->data + pos, kEncryptedDataOid, sizeof kEncryptedDataOid) == 0;
}

const char* text(const BUFFER* b) {
  return b != nullptr && b->data != nullptr ? reinterpret_cast<const char*>(b->data) : nullptr;
}

void* stream_data(PSE_CTX* ctx) { return ctx->stream_data != nullptr ? ctx->stream_data->data : nullptr; }

BUFFER** override_of(PSE_CTX* ctx, int index) {
  switch (index) {
    case PSE_FILE_MKEY: return &ctx->mk_path;
    case PSE_FILE_MASKS: return &ctx->masks_path;
    case PSE_FILE_KEK: return &ctx->kek_path;
    default: return &ctx->rand_path;
  }
}

// The path of a part into buf: its override, else location/table name.
const char* part_path(PSE_CTX* ctx, int index, char* buf) {
  // buf needs CADB_PATH_BUF bytes. An override is a full file path and is used without the
  // location; one that is too long gives null instead of being cut.
  const char* o = text(*override_of(ctx, index));
  if (o != nullptr) {
    if (std::strlen(o) >= static_cast<size_t>(CADB_PATH_MAX)) return nullptr;
    std::strcpy(buf, o);
    return buf;
  }
  return PSE_CTX_make_fname(buf, text(ctx->location), index);
}

// The context's part, or a copy of it read from its file (which also
// becomes the context's part).
BUFFER* take_part(PSE_CTX* ctx, int index, BUFFER** part) {
  // A part already in memory wins over its file, so a repeated read of the context does not go
  // back to the disk for it. The caller owns the returned copy and may change it, as file_read
  // does when it opens the masks.
  if (*part != nullptr && (*part)->data != nullptr) return BUFFER_fill((*part)->data, (*part)->length);
  char buf[CADB_PATH_BUF];
  const char* path = part_path(ctx, index, buf);
  if (path == nullptr) return nullptr;
  BUFFER* b = BUFFER_read_file_ex(path, ctx->stream_flags, stream_data(ctx));
  if (b == nullptr || b->data == nullptr) {
    BUFFER_free(b);
    return nullptr;
  }
  BUFFER* keep = BUFFER_fill(b->data, b->length);
  if (keep == nullptr) {
    BUFFER_free(b);
    return nullptr;
  }
  BUFFER_free(*part);
  *part = keep;
  return b;
}

// A short write goes on with the rest: if 20 of 36 bytes are taken, the next call offers 16. A
// result of 0 counts as a failure, since retrying it could loop forever.
bool write_all(int fd, const unsigned char* p, int len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<int>(n);
  }
  return true;
}

// Runs after the rename so that the new directory entry reaches the disk. The path "a/b" gives
// "a", "b" gives "." and "/b" gives "/". A failure is ignored, as the part is already in place by
// then.
void sync_dir_of(const char* path) {
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes a part as a whole (see the top of this file). Token paths go to the
// path layer. 1 or 0.
int write_part(PSE_CTX* ctx, const char* path, const unsigned char* data, int len, uint64_t extra_flags) {
  const uint64_t flags = ctx->stream_flags | extra_flags;
  if (is_pkcs11_token(path)) return CADB_write_file_ex(path, data, len, flags, stream_data(ctx)) == len;
  char name[CADB_PATH_BUF];
  if (CADB_make_fname(name, path, nullptr, nullptr) == nullptr || !CADB_make_path(name)) return 0;
  char tmp[CADB_PATH_BUF + 32];
  int fd = -1;
  // The temporary name is the target plus a dot and 12 hex digits, in the same directory, because
  // a rename replaces the target in one step only within one file system. Only a name that exists
  // already leads to another try, with eight names at most.
  for (int tries = 0; fd < 0 && tries < 8; tries++) {
    unsigned char r[6];
    if (!os_random_bytes(r, sizeof r)) return 0;
    std::snprintf(tmp, sizeof tmp, "%s.%02x%02x%02x%02x%02x%02x", name, r[0], r[1], r[2], r[3], r[4], r[5]);
    if (std::strlen(tmp) >= static_cast<size_t>(CADB_PATH_MAX)) break;
    fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ERR_set_last_error(LAST_ERROR_FILE_WRITE);
    return 0;
  }
  // The data has to be on disk before the rename, or a crash could leave the part's name on an
  // incomplete file. The close stands first in its expression so that the descriptor is closed
  // after a failed write too.
  bool ok = write_all(fd, data, len) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp, name) == 0;
  if (!ok) {
    ::unlink(tmp);
    ERR_set_last_error(LAST_ERROR_FILE_WRITE);
    return 0;
  }
  sync_dir_of(name);
  return 1;
}

void lock_cb(PSE_CTX* ctx, int code) {
  if (ctx->lock_cb != nullptr) ctx->lock_cb(code);
}

// Step 7 of the read: the generator brought up from the PSE's random state
// when none runs. Under lock 17 for the whole step, so that concurrent
// readers bring it up once.
bool bring_up_rand(PSE_CTX* ctx, PSE* pse) {
  LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
  // Tested under the lock: a reader that waited here finds the generator of the one before it and
  // leaves the state file alone.
  if (pse_ctx_generator_running()) return true;
  BUFFER* state = nullptr;
  bool from_file = false;
  bool ok = true;
  char buf[CADB_PATH_BUF];
  const char* path = nullptr;
  if (ctx->rand != nullptr && ctx->rand->data != nullptr) {
    state = BUFFER_fill(ctx->rand->data, ctx->rand->length);
    ok = state != nullptr;
  } else if ((path = part_path(ctx, PSE_FILE_RAND, buf)) != nullptr) {
    lock_cb(ctx, PSE_CTX_LOCK_RAND_BEGIN);
    if (CADB_file_exists_ex(path, ctx->stream_flags, stream_data(ctx))) {
      state = BUFFER_read_file_ex(path, ctx->stream_flags, stream_data(ctx));
      ok = state != nullptr;
      from_file = true;
    }
    lock_cb(ctx, PSE_CTX_LOCK_RAND_END);
  }
  unsigned char blob[PSE_RAND_STATE_SIZE];
  // A missing state is no failure: the init then gets null and the context's entropy callback. A
  // state of the wrong length is a failure, so it is not quietly passed over.
  if (ok && state != nullptr && state->length != PSE_RAND_STATE_SIZE) ok = false;
  if (ok && state != nullptr) std::memcpy(blob, state->data, PSE_RAND_STATE_SIZE);
  BUFFER_free(state);
  ok = ok && PSE31_rand_init(pse, state != nullptr ? blob : nullptr, ctx->rand_cb, ctx->rand_user_data);
  // The state just used is replaced in the file by a new one, so that the next process does not
  // start from the same state. If that fails, the bring-up fails too and the generator is closed
  // again.
  if (ok && from_file) {
    ok = PSE_rand_save_state(pse, blob) != 0;
    if (ok) {
      lock_cb(ctx, PSE_CTX_LOCK_RAND_BEGIN);
      ok = write_part(ctx, path, blob, PSE_RAND_STATE_SIZE, 0) != 0;
      lock_cb(ctx, PSE_CTX_LOCK_RAND_END);
    }
  }
  secure_zero(blob, sizeof blob);
  if (!ok) {
    ERR_set_last_error(LAST_ERROR_RANDOM_SHORT);
    PSE_rand_close();
  }
  return ok;
}

// Merges the share blob with the first S-box of the try order that matches.
bool merge_any_sbox(PSE* pse, const BUFFER* blob) {
  // The read is not told which S-box the share blob was made with, so each is tried until a merge
  // succeeds, and that one stays in pse->sbox. The error queue is cleared after each miss, which
  // also drops entries from before the call.
  for (int id : PSE_SBOX_TRY_ORDER) {
    const unsigned char* sbox = GOSTE_nid2sbox(id);
    if (sbox == nullptr) continue;
    std::memcpy(pse->sbox, sbox, sizeof pse->sbox);
    if (PSE_mkey_merge(&pse->mkey, blob, pse->sbox)) return true;
    ERR_clear_error();
  }
  return false;
}

int file_generate(PSE_CTX* ctx) {
  if (!pse_ctx_generator_running() &&
      !PSE_pseudo_rand_init(nullptr, nullptr, nullptr, ctx->rand_cb, ctx->rand_user_data))
    return 0;
  const unsigned char* sbox = GOSTE_nid2sbox(ctx->sbox_id);
  if (sbox == nullptr) {
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  unsigned char key[32];
  unsigned char blob[PSE_MKEY_HEADER + PSE_SHARE_SIZE * PSE_CTX_MASKS_MAX];
  unsigned char kek[PSE_SEALED_KEY_SIZE];
  int len = sizeof blob;
  PSE* pse = nullptr;
  BUFFER* mk = nullptr;
  BUFFER* masks = nullptr;
  BUFFER* kek_part = nullptr;
  bool ok = PSE_key32_generate(key) && PSE_mkey_split(key, ctx->masks_num, blob, &len, sbox) &&
            (pse = PSE_new()) != nullptr;
  // The last share is cut off into the masks part and the rest stays in the mkey part, so a merge
  // needs both: with masks_num 8, mkey keeps the header and seven shares. file_read joins the two
  // in the same order.
  if (ok) {
    std::memcpy(pse->sbox, sbox, sizeof pse->sbox);
    ok = GOSTE_KEY_init(&pse->mkey, key) && PSE_generate_kek(pse, kek) &&
         (mk = BUFFER_fill(blob, len - PSE_SHARE_SIZE)) != nullptr &&
         (masks = BUFFER_fill(blob + len - PSE_SHARE_SIZE, PSE_SHARE_SIZE)) != nullptr &&
         (kek_part = BUFFER_fill(kek, sizeof kek)) != nullptr;
  }
  secure_zero(key, sizeof key);
  secure_zero(blob, sizeof blob);
  secure_zero(kek, sizeof kek);
  if (!ok) {
    PSE_free(pse);
    BUFFER_free(mk);
    BUFFER_free(masks);
    BUFFER_free(kek_part);
    return 0;
  }
  // The context's parts and PSE change only from here on, when no step can fail any more, so a
  // failed generate keeps the old ones.
  BUFFER_free(ctx->mkey);
  BUFFER_free(ctx->masks);
  BUFFER_free(ctx->kek);
  ctx->mkey = mk;
  ctx->masks = masks;
  ctx->kek = kek_part;
  PSE_free(ctx->pse);
  ctx->pse = pse;
  return 1;
}

PSE* file_read(PSE_CTX* ctx) {
  BUFFER* mk = nullptr;
  BUFFER* masks = nullptr;
  BUFFER* kek = nullptr;
  BUFFER* blob = nullptr;
  PSE* pse = nullptr;
  bool ok = (mk = take_part(ctx, PSE_FILE_MKEY, &ctx->mkey)) != nullptr &&
            (masks = take_part(ctx, PSE_FILE_MASKS, &ctx->masks)) != nullptr;
  if (ok && !(ctx->flags & PSE_CTX_FLAG_RAW)) {
    ok = PSE_CTX_decrypt_masks(masks, ctx) != 0;
    // The clear share becomes the context's part. A later read then needs no password, and a later
    // write seals the clear share instead of sealing the blob a second time.
    BUFFER* keep = ok ? BUFFER_fill(masks->data, masks->length) : nullptr;
    if (ok && keep == nullptr) ok = false;
    if (ok) {
      BUFFER_free(ctx->masks);
      ctx->masks = keep;
    }
  }
  ok = ok && (kek = take_part(ctx, PSE_FILE_KEK, &ctx->kek)) != nullptr && kek->length == PSE_SEALED_KEY_SIZE;
  ok = ok && (pse = PSE_new()) != nullptr;
  if (ok && !(ctx->flags & PSE_CTX_FLAG_RAW)) {
    ok = (blob = BUFFER_fill(mk->data, mk->length)) != nullptr && BUFFER_write(blob, masks->data, masks->length) &&
         merge_any_sbox(pse, blob) && PSE_load_kek(pse, kek->data);
  }
  if (ok && text(ctx->location) != nullptr) ok = (pse->path = ::strdup(text(ctx->location))) != nullptr;
  // The generator comes last because its stored state is sealed by the PSE and can be opened only
  // after the keys are loaded.
  if (ok && !(ctx->flags & PSE_CTX_FLAG_NO_RAND)) ok = bring_up_rand(ctx, pse);
  BUFFER_free(mk);
  BUFFER_free(masks);
  BUFFER_free(kek);
  BUFFER_free(blob);
  if (!ok) {
    PSE_free(pse);
    ERR_set_last_error_soft(LAST_ERROR_PSE_IO);
    VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE_CTX_READ, CADB_R_CADB_LIB);
    return nullptr;
  }
  return pse;
}

int write_failed() {
  ERR_set_last_error_soft(LAST_ERROR_PSE_IO);
  VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
  return 0;
}

bool has(const BUFFER* b) { return b != nullptr && b->data != nullptr; }

int file_write(PSE_CTX* ctx) {
  if (ctx->pse == nullptr || !has(ctx->mkey) || !has(ctx->masks) || !has(ctx->kek)) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return write_failed();
  }
  char mk_path[CADB_PATH_BUF], masks_path[CADB_PATH_BUF], kek_path[CADB_PATH_BUF], rand_path[CADB_PATH_BUF];
  const bool paths = part_path(ctx, PSE_FILE_MKEY, mk_path) != nullptr &&
                     part_path(ctx, PSE_FILE_MASKS, masks_path) != nullptr &&
                     part_path(ctx, PSE_FILE_KEK, kek_path) != nullptr;
  if (!paths || ctx->kek->length != PSE_SEALED_KEY_SIZE) return write_failed();
  // Made before any file is written: with a password and no way to protect
  // the share, nothing is written at all.
  BUFFER* masks = pse_ctx_stored_masks(ctx);
  if (masks == nullptr) return write_failed();
  bool ok = write_part(ctx, mk_path, ctx->mkey->data, ctx->mkey->length, PSE_CTX_STREAM_PRIVATE) &&
            write_part(ctx, masks_path, masks->data, masks->length, 0) &&
            write_part(ctx, kek_path, ctx->kek->data, ctx->kek->length, 0);
  BUFFER_free(masks);
  // Without a real generator the write still succeeds and leaves the state file as it was. The
  // state written is a new one, not the part in ctx->rand.
  if (ok && pse_ctx_generator_running() && part_path(ctx, PSE_FILE_RAND, rand_path) != nullptr) {
    unsigned char blob[PSE_RAND_STATE_SIZE];
    ok = PSE_rand_save_state(ctx->pse, blob) != 0;
    if (ok) {
      lock_cb(ctx, PSE_CTX_LOCK_RAND_BEGIN);
      ok = write_part(ctx, rand_path, blob, PSE_RAND_STATE_SIZE, 0) != 0;
      lock_cb(ctx, PSE_CTX_LOCK_RAND_END);
    }
    secure_zero(blob, sizeof blob);
  }
  return ok ? 1 : write_failed();
}

int file_erase(PSE_CTX* ctx) {
  char paths[4][CADB_PATH_BUF];
  // All four paths are built before anything is erased, so a bad one leaves the PSE whole.
  for (int i = 0; i < 4; i++) {
    if (part_path(ctx, i, paths[i]) == nullptr) {
      ERR_set_last_error_soft(LAST_ERROR_PSE_IO);
      VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE_CTX_ERASE, ERR_R_INTERNAL_ERROR);
      return 0;
    }
  }
  // A missing part is no failure of the erase.
  for (auto& p : paths) CADB_erase_file_ex(p, ctx->stream_flags, stream_data(ctx));
  ERR_clear_error();
  return 1;
}

const PSE_CTX_METHOD file_method = {"PSE_CTX default method", file_generate, file_read, file_write, file_erase};

}  // namespace

const PSE_CTX_METHOD* PSE_CTX_get_default_method() { return &file_method; }

void PSE_CTX_set_masks_hooks(PSE_MASKS_SEAL_FN seal, PSE_MASKS_OPEN_FN open) {
  masks_seal.store(seal);
  masks_open.store(open);
}

// The caller frees the result, which is a new buffer in both the clear and the sealed case. Null
// means no masks part, no seal hook, or a failed copy or seal.
BUFFER* pse_ctx_stored_masks(PSE_CTX* ctx) {
  if (!has(ctx->masks)) return nullptr;
  if (!has(ctx->passwd)) return BUFFER_fill(ctx->masks->data, ctx->masks->length);
  PSE_MASKS_SEAL_FN seal = masks_seal.load();
  if (seal == nullptr) return nullptr;  // never a clear share under a password
  return seal(ctx->masks, ctx->passwd->data, ctx->passwd->length);
}

int PSE_CTX_decrypt_masks(BUFFER* masks, PSE_CTX* ctx) {
  if (!HVX_check_type(ctx, PSE_CTX_TAG) || masks == nullptr) {
    VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Clear masks pass even when a password is set.
  if (!is_encrypted_data(masks)) return 1;
  PSE_MASKS_OPEN_FN open = masks_open.load();
  BUFFER* clear = nullptr;
  if (open != nullptr) {
    // A password set in the context is the only one tried; the callback is asked only when none is
    // set.
    if (has(ctx->passwd)) {
      clear = open(masks, ctx->passwd->data, ctx->passwd->length);
    } else if (ctx->passwd_cb != nullptr) {
      char buf[PSE_CTX_PASSWD_MAX] = {};
      const int n = ctx->passwd_cb(buf, PSE_CTX_PASSWD_MAX, 0, ctx->user_data);
      // A result of 0 or less counts as no password, and one above the buffer size is refused so
      // that open is not sent past the end of buf. The full 1024 bytes are allowed, as the length
      // is passed along and no NUL is needed.
      if (n > 0 && n <= PSE_CTX_PASSWD_MAX) clear = open(masks, reinterpret_cast<unsigned char*>(buf), n);
      secure_zero(buf, sizeof buf);
    }
  }
  // No hook, no password and a wrong password all end here, with masks still unchanged.
  if (clear == nullptr || clear->data == nullptr) {
    BUFFER_free(clear);
    VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  BUFFER_clean(masks);
  const bool ok = BUFFER_write(masks, clear->data, clear->length) == clear->length;
  BUFFER_free(clear);
  if (!ok) {
    VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace vorna
