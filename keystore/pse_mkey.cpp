/*
 * Splits a 32-byte GOST key into XOR shares behind a six-byte header, stores them in a stream and
 * a caller's buffer, and rebuilds and checks the key on loading. Creation runs from
 * PSE_generate_mkey through the save functions to PSE_mkey_split; opening runs from PSE_init
 * through the load functions to PSE_mkey_merge. Both directions need the same S-box, because the
 * check value in the header depends on it. The trailing shares given to the caller at saving have
 * to come back unchanged at loading.
 */
#include "keystore/pse_mkey.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/path.hpp"
#include "core/rand.hpp"
#include "keystore/pse_err.hpp"
#include "keystore/pse_rand.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/mask_key.hpp"

namespace vorna {

const unsigned char PSE_check_block[32] = {
    0xf1, 0x83, 0x5e, 0x04, 0x48, 0x3e, 0xb3, 0x64, 0xe5, 0x89, 0x45, 0xe6, 0xec, 0x53, 0x0d, 0x8e,
    0x48, 0xc3, 0x4b, 0x84, 0xa6, 0x98, 0x5c, 0x9d, 0x9c, 0x5a, 0x6d, 0xcb, 0x0b, 0x1d, 0x8c, 0xe4,
};

namespace {

// The check value of a clear key.
bool check_value(const unsigned char* key, const unsigned char* sbox, unsigned char* mac) {
  // The MAC depends on the S-box as well as the key, so a wrong S-box shows up as a wrong check
  // value.
  return GOSTE_mac(nullptr, PSE_check_block, 32, key, sbox, mac) != nullptr;
}

// Reads exactly len bytes.
bool read_full(::BIO* bio, unsigned char* buf, int len) {
  int got = 0;
  while (got < len) {
    int r = ::BIO_read(bio, buf + got, len - got);
    // End of data and a stream that asks for a retry both count as failure; only short reads are
    // continued.
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

// Flushes the stream; for a file, also what stdio still held must have reached it.
bool flush_checked(::BIO* bio) {
  if (::BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr) <= 0) return false;
  // fp stays null when no FILE stands behind the stream, and then the BIO flush alone decides.
  FILE* fp = nullptr;
  ::BIO_ctrl(bio, BIO_C_GET_FILE_PTR, 0, &fp);
  return fp == nullptr || (std::fflush(fp) == 0 && std::ferror(fp) == 0);
}

int fail(int func, int reason = PSE_R_PSE_LIB) {
  VORNA_ERR(ERR_LIB_PSE, func, reason);
  return 0;
}

}  // namespace

int PSE_key32_generate(unsigned char* out) {
  if (out == nullptr) return fail(PSE_F_PSE_KEY32_GENERATE);
  bool ok;
  {
    // One generator for the test and the draw.
    LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
    // PSE_rand_inited takes the same lock again, so this relies on the lock being re-entrant for
    // its holder.
    ok = PSE_rand_inited() && rand_fill(out, 32);
  }
  if (!ok) {
    secure_zero(out, 32);
    return fail(PSE_F_PSE_KEY32_GENERATE);
  }
  return 1;
}

int PSE_mkey_split(const unsigned char* key, int n, unsigned char* out, int* out_len, const unsigned char* sbox) {
  // Only the low byte counts, as n is stored in one byte: 256 becomes 0 and is refused, 257
  // becomes 1.
  const int shares = n & 0xFF;
  const int need = PSE_MKEY_HEADER + PSE_SHARE_SIZE * shares;
  if (out_len == nullptr || key == nullptr) return fail(PSE_F_PSE_SAVE_MKEY);
  // The capacity must be read before *out_len is overwritten with the needed size, which is 6 + 32
  // * 8 = 262 for eight shares.
  const int capacity = *out_len;
  *out_len = need;
  if (shares == 0) return fail(PSE_F_PSE_SAVE_MKEY);
  if (out == nullptr) return 1;
  if (capacity < need) return fail(PSE_F_PSE_SAVE_MKEY);

  // The running value starts as the key; key and out may overlap.
  unsigned char run[32];
  std::memcpy(run, key, 32);
  unsigned char mac[4];
  bool ok = check_value(run, sbox, mac);
  if (ok) {
    out[0] = PSE_MKEY_TAG;
    out[1] = static_cast<unsigned char>(shares);
    std::memcpy(out + 2, mac, 4);
    unsigned char* share = out + PSE_MKEY_HEADER;
    // The first n - 1 shares are random and each is XORed into run, so the last one, run itself,
    // is the key XOR all the others. XORing all n shares then gives the key back. With n = 1 the
    // loop does not run and the only share is the key.
    for (int i = 1; ok && i < shares; i++, share += PSE_SHARE_SIZE) {
      ok = rand_fill(share, PSE_SHARE_SIZE);
      for (int j = 0; ok && j < PSE_SHARE_SIZE; j++) run[j] ^= share[j];
    }
    if (ok) std::memcpy(share, run, PSE_SHARE_SIZE);
  }
  secure_zero(run, sizeof run);
  if (!ok) {
    // The whole output goes, so that no header or partial set of shares remains after a failed
    // draw.
    secure_zero(out, static_cast<size_t>(need));
    return fail(PSE_F_PSE_SAVE_MKEY);
  }
  return 1;
}

int PSE_mkey_merge(GOSTE_KEY* mkey, const BUFFER* blob, const unsigned char* sbox) {
  if (mkey == nullptr) return fail(PSE_F_PSE_LOAD_MKEY);
  int reason = PSE_R_PSE_LIB;
  bool ok = false;
  unsigned char value[32] = {};
  unsigned char mac[4];
  if (blob != nullptr && blob->data != nullptr && blob->length >= PSE_MKEY_HEADER && blob->data[0] == PSE_MKEY_TAG) {
    const int n = blob->data[1];
    // The length must match n exactly: a blob with n = 8 has to be 262 bytes, neither shorter nor
    // longer.
    if (n > 0 && blob->length == PSE_MKEY_HEADER + PSE_SHARE_SIZE * n) {
      const unsigned char* share = blob->data + PSE_MKEY_HEADER;
      for (int i = 0; i < n; i++, share += PSE_SHARE_SIZE)
        for (int j = 0; j < PSE_SHARE_SIZE; j++) value[j] ^= share[j];
      if (check_value(value, sbox, mac)) {
        // The comparison takes the same time wherever the bytes differ. Only a mismatch here
        // changes the reason to the MAC one; malformed blobs keep the general reason.
        ok = ::CRYPTO_memcmp(mac, blob->data + 2, 4) == 0;
        if (!ok) reason = PSE_R_INVALID_MAC;
      }
    }
  }
  if (ok) {
    // The old key is released only after the new one has passed its check, and before init
    // overwrites the structure.
    GOSTE_KEY_destroy(mkey);
    ok = GOSTE_KEY_init(mkey, value) != 0;
  }
  secure_zero(value, sizeof value);
  if (!ok) {
    // A half-set master key is never used.
    GOSTE_KEY_destroy(mkey);
    return fail(PSE_F_PSE_LOAD_MKEY, reason);
  }
  return 1;
}

int PSE_save_mkey_bio_ex(::BIO* bio, const unsigned char* key, unsigned char* shares, int* shares_len,
                         const unsigned char* sbox, int n) {
  n = std::clamp(n, 2, PSE_MKEY_SHARES);
  int k = 0;
  // At least one share stays in the stream. With n = 8 and a capacity of 100, k = min(7, 100 / 32)
  // = 3, so the stream gets 6 + 32 * 5 = 166 bytes and the caller 96.
  if (shares != nullptr && shares_len != nullptr && *shares_len > 0)
    k = std::min(n - 1, *shares_len / PSE_SHARE_SIZE);
  // Cleared early so that every later failure reports no shares; the capacity has already been
  // used for k.
  if (shares_len != nullptr) *shares_len = 0;
  int len = 0;
  unsigned char* blob = nullptr;
  // The first split call only asks for the size, the second fills the allocated blob.
  bool ok = bio != nullptr && key != nullptr && PSE_mkey_split(key, n, nullptr, &len, sbox) &&
            (blob = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(len)))) != nullptr &&
            PSE_mkey_split(key, n, blob, &len, sbox);
  if (ok) {
    const int head = PSE_MKEY_HEADER + PSE_SHARE_SIZE * (n - k);
    // The caller receives shares only once the stream's part has been written and flushed.
    ok = ::BIO_write(bio, blob, head) == head && flush_checked(bio);
    if (ok && k > 0) std::memcpy(shares, blob + head, static_cast<size_t>(PSE_SHARE_SIZE * k));
    if (ok && shares_len != nullptr) *shares_len = PSE_SHARE_SIZE * k;
  }
  if (blob != nullptr) {
    secure_zero(blob, static_cast<size_t>(len));
    std::free(blob);
  }
  return ok ? 1 : fail(PSE_F_PSE_SAVE_MKEY);
}

int PSE_save_mkey_bio(::BIO* bio, const unsigned char* key, unsigned char* shares, int* shares_len,
                      const unsigned char* sbox) {
  return PSE_save_mkey_bio_ex(bio, key, shares, shares_len, sbox, PSE_MKEY_SHARES);
}

int PSE_save_mkey(const char* path, const unsigned char* key, unsigned char* shares, int* shares_len,
                  const unsigned char* sbox) {
  if (path == nullptr || !CADB_make_path(path)) return fail(PSE_F_PSE_SAVE_MKEY);
  ::BIO* bio = BIO_open(path, "wb");
  if (bio == nullptr) return fail(PSE_F_PSE_SAVE_MKEY);
  int ok = PSE_save_mkey_bio(bio, key, shares, shares_len, sbox);
  ::BIO_free(bio);
  return ok;
}

int PSE_generate_mkey(const char* path, unsigned char* shares, int* shares_len, int sbox_id) {
  const unsigned char* sbox = GOSTE_nid2sbox(sbox_id);
  unsigned char key[32];
  // The key is drawn before PSE_save_mkey opens the path, so a refused draw leaves an existing
  // file untouched.
  int ok = sbox != nullptr && path != nullptr && PSE_key32_generate(key) &&
           PSE_save_mkey(path, key, shares, shares_len, sbox);
  secure_zero(key, sizeof key);
  return ok ? 1 : fail(PSE_F_PSE_GENERATE_MKEY);
}

int PSE_load_mkey_bio(::BIO* bio, GOSTE_KEY* mkey, const unsigned char* shares, int shares_len,
                      const unsigned char* sbox) {
  bool ok = false;
  BUFFER* blob = nullptr;
  unsigned char head[2];
  // Tag and n are read first because n decides how many bytes follow.
  if (bio != nullptr && mkey != nullptr && read_full(bio, head, 2) && head[0] == PSE_MKEY_TAG && head[1] != 0) {
    const int n = head[1];
    const int total = PSE_SHARE_SIZE * n;
    // The caller's shares are whole shares and leave nothing negative to read.
    if (shares_len >= 0 && shares_len <= total && shares_len % PSE_SHARE_SIZE == 0 &&
        (shares_len == 0 || shares != nullptr) &&
        (blob = BUFFER_fill(nullptr, PSE_MKEY_HEADER + total)) != nullptr) {
      blob->data[0] = head[0];
      blob->data[1] = head[1];
      // With n = 8 and 96 bytes from the caller, 256 - 96 = 160 share bytes come from the stream,
      // read together with the 4-byte check value. The caller's shares fill the end of the blob,
      // where the split had put them.
      const int from_stream = total - shares_len;
      ok = read_full(bio, blob->data + 2, 4 + from_stream);
      if (ok && shares_len > 0)
        std::memcpy(blob->data + PSE_MKEY_HEADER + from_stream, shares, static_cast<size_t>(shares_len));
      if (ok) ok = PSE_mkey_merge(mkey, blob, sbox) != 0;
    }
  }
  BUFFER_free(blob);
  // A failed merge has already recorded its own reason, such as the MAC one; the general entry is
  // added after it.
  if (!ok) {
    GOSTE_key_destroy(mkey);
    return fail(PSE_F_PSE_LOAD_MKEY);
  }
  return 1;
}

int PSE_load_mkey(const char* path, GOSTE_KEY* mkey, const unsigned char* shares, int shares_len,
                  const unsigned char* sbox) {
  ::BIO* bio = path != nullptr ? BIO_open(path, "rb") : nullptr;
  if (bio == nullptr) {
    GOSTE_key_destroy(mkey);
    return fail(PSE_F_PSE_LOAD_MKEY);
  }
  int ok = PSE_load_mkey_bio(bio, mkey, shares, shares_len, sbox);
  ::BIO_free(bio);
  return ok;
}

PSE* PSE_init(const char* path, const unsigned char* shares, int shares_len, int sbox_id) {
  const unsigned char* sbox = GOSTE_nid2sbox(sbox_id);
  PSE* pse = nullptr;
  if (sbox != nullptr && path != nullptr) {
    // The lock is held while the file is read. PSE_free takes it again on the failure path, which
    // also needs a re-entrant lock.
    LockGuard g(CRYPTO_LOCK_PSE, __FILE__, __LINE__);
    pse = PSE_new();
    if (pse != nullptr) {
      // The S-box has to be in place first, since the load checks the key with the record's own
      // copy.
      std::memcpy(pse->sbox, sbox, sizeof pse->sbox);
      if (!PSE_load_mkey(path, &pse->mkey, shares, shares_len, pse->sbox)) {
        PSE_free(pse);
        pse = nullptr;
      }
    }
  }
  if (pse == nullptr) VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_INIT, PSE_R_PSE_LIB);
  return pse;
}

void PSE_close(PSE* pse) { PSE_free(pse); }

void PSE_destroy_mkey(PSE* pse) {
  if (pse == nullptr) return;
  LockGuard g(CRYPTO_LOCK_PSE, __FILE__, __LINE__);
  // Only the master key goes. The key-encryption key stays, so PSE_write_opaque and
  // PSE_read_opaque do not lose their key.
  GOSTE_KEY_destroy(&pse->mkey);
}

}  // namespace vorna
