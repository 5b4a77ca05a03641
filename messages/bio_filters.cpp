/*
 * Provides two filter BIOs, one that hashes the bytes passing through it and one that encrypts or
 * decrypts them, with helpers that set and fetch their contexts. Each filter keeps its state
 * behind the BIO's data pointer, from the create hook to the destroy hook. The digest filter
 * passes data on unchanged, while the cipher filter holds processed bytes in a buffer that writes
 * and flushes drain and reads empty. A flush or the end of the input runs the cipher's final step,
 * after which writes are refused until a reset or a new BIO_set_cipher.
 */
#include "messages/bio_filters.hpp"

#include <cstring>

#include "core/mem.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

// Flags left from an earlier call would make the caller retry for no reason.
void clear_retry(::BIO* b) { ::BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY); }

struct Method {
  ::BIO_METHOD* meth = nullptr;
};

Method make_method(int type, const char* name, int (*wr)(::BIO*, const char*, int), int (*rd)(::BIO*, char*, int),
                   int (*ge)(::BIO*, char*, int), long (*ct)(::BIO*, int, long, void*), int (*cr)(::BIO*),
                   int (*de)(::BIO*)) {
  Method m;
  ::BIO_METHOD* meth = ::BIO_meth_new(type, name);
  // The method pointer stays null on failure, and BIO_f_md or BIO_f_cipher then returns null.
  if (meth == nullptr) return m;
  ::BIO_meth_set_write(meth, wr);
  ::BIO_meth_set_read(meth, rd);
  if (ge != nullptr) ::BIO_meth_set_gets(meth, ge);
  ::BIO_meth_set_ctrl(meth, ct);
  ::BIO_meth_set_create(meth, cr);
  ::BIO_meth_set_destroy(meth, de);
  ::BIO_meth_set_callback_ctrl(meth, [](::BIO* b, int cmd, ::BIO_info_cb* fp) -> long {
    ::BIO* next = ::BIO_next(b);
    return next != nullptr ? ::BIO_callback_ctrl(next, cmd, fp) : 0;
  });
  m.meth = meth;
  return m;
}

// The data pointer means a different struct in each filter, so the helpers test the type before
// anything casts it.
bool is_type(::BIO* b, int type) { return b != nullptr && ::BIO_method_type(b) == type; }

// ---- digest filter ----

EVP_MD_CTX* md_of(::BIO* b) { return static_cast<EVP_MD_CTX*>(::BIO_get_data(b)); }

int md_new(::BIO* b) {
  auto* ctx = static_cast<EVP_MD_CTX*>(CRYPTO_malloc(sizeof(EVP_MD_CTX)));
  if (ctx == nullptr) return 0;
  // A null digest marks a filter with no algorithm yet; reads and writes return -1 until
  // BIO_set_md has run.
  std::memset(ctx, 0, sizeof(EVP_MD_CTX));
  ::BIO_set_data(b, ctx);
  ::BIO_set_init(b, 1);
  return 1;
}

int md_free(::BIO* b) {
  if (b == nullptr) return 0;
  EVP_MD_CTX* ctx = md_of(b);
  if (ctx != nullptr) {
    EVP_MD_CTX_cleanup(ctx);
    secure_zero(ctx, sizeof(EVP_MD_CTX));
    CRYPTO_free(ctx);
  }
  ::BIO_set_data(b, nullptr);
  ::BIO_set_init(b, 0);
  return 1;
}

int md_write(::BIO* b, const char* in, int inl) {
  EVP_MD_CTX* ctx = md_of(b);
  ::BIO* next = ::BIO_next(b);
  if (in == nullptr || inl <= 0 || ctx == nullptr || next == nullptr) return 0;
  if (ctx->digest == nullptr) return -1;
  clear_retry(b);
  const int ret = ::BIO_write(next, in, inl);
  // Only the bytes the next stream took are hashed. If it takes 60 of 100, the caller sends the
  // other 40 again and they are hashed then, so nothing counts twice.
  if (ret > 0 && !EVP_DigestUpdate(ctx, in, static_cast<size_t>(ret))) return -1;
  ::BIO_copy_next_retry(b);
  return ret;
}

int md_read(::BIO* b, char* out, int outl) {
  EVP_MD_CTX* ctx = md_of(b);
  ::BIO* next = ::BIO_next(b);
  if (out == nullptr || outl <= 0 || ctx == nullptr || next == nullptr) return 0;
  if (ctx->digest == nullptr) return -1;
  clear_retry(b);
  const int ret = ::BIO_read(next, out, outl);
  if (ret > 0 && !EVP_DigestUpdate(ctx, out, static_cast<size_t>(ret))) return -1;
  ::BIO_copy_next_retry(b);
  return ret;
}

int md_gets(::BIO* b, char* buf, int size) {
  EVP_MD_CTX* ctx = md_of(b);
  if (ctx == nullptr || ctx->digest == nullptr || buf == nullptr || size < ctx->digest->md_size) return 0;
  // The final step runs on a copy, so the running digest can go on and a second call without new
  // data gives the same value.
  EVP_MD_CTX copy{};
  if (!EVP_MD_CTX_copy(&copy, ctx)) return 0;
  unsigned int n = 0;
  const int ok = EVP_DigestFinal(&copy, reinterpret_cast<unsigned char*>(buf), &n);
  EVP_MD_CTX_cleanup(&copy);
  return ok ? static_cast<int>(n) : 0;
}

long md_ctrl(::BIO* b, int cmd, long num, void* ptr) {
  EVP_MD_CTX* ctx = md_of(b);
  ::BIO* next = ::BIO_next(b);
  if (ctx == nullptr) return 0;
  switch (cmd) {
    case BIO_CTRL_RESET:
      // The same digest starts afresh before the reset travels down the chain.
      if (ctx->digest != nullptr && !EVP_DigestInit(ctx, ctx->digest)) return 0;
      return next != nullptr ? ::BIO_ctrl(next, cmd, num, ptr) : 1;
    case BIO_C_SET_MD:
      if (ptr == nullptr) return 0;
      return EVP_DigestInit(ctx, static_cast<const EVP_MD*>(ptr));
    case BIO_C_GET_MD:
      if (ptr == nullptr) return 0;
      *static_cast<const EVP_MD**>(ptr) = ctx->digest;
      return 1;
    // The caller gets the filter's own context, not a copy; it ends with the BIO.
    case BIO_C_GET_MD_CTX:
      if (ptr == nullptr) return 0;
      *static_cast<EVP_MD_CTX**>(ptr) = ctx;
      return 1;
    case BIO_CTRL_DUP: {
      auto* to = static_cast<::BIO*>(ptr);
      // Without a digest there is nothing to copy, which counts as success.
      if (!is_type(to, BIO_TYPE_MD) || ctx->digest == nullptr) return 1;
      return EVP_MD_CTX_copy(md_of(to), ctx);
    }
    default:
      return next != nullptr ? ::BIO_ctrl(next, cmd, num, ptr) : 0;
  }
}

// ---- cipher filter ----

constexpr int kChunk = 4096;

// The bytes from buf_off up to buf_len are still owed to the reader or the next stream. run_update
// and run_final write from the start of buf, so they may run only when nothing is owed.
struct CipherData {
  EVP_CIPHER_CTX ctx;
  int ok;        // 0 after a failure
  int finished;  // the final step has run
  int buf_len;   // processed bytes in buf
  int buf_off;   // of which already passed on
  unsigned char in[kChunk];
  // An update can release a block held back earlier on top of the new input, so the output may be
  // longer than kChunk.
  unsigned char buf[kChunk + 2 * EVP_MAX_BLOCK_LENGTH];
};

CipherData* cipher_of(::BIO* b) { return static_cast<CipherData*>(::BIO_get_data(b)); }

// Output that was not yet passed on is dropped too.
void wipe_buffers(CipherData* d) {
  secure_zero(d->in, sizeof d->in);
  secure_zero(d->buf, sizeof d->buf);
  d->buf_len = 0;
  d->buf_off = 0;
}

int cipher_new(::BIO* b) {
  auto* d = static_cast<CipherData*>(CRYPTO_malloc(sizeof(CipherData)));
  if (d == nullptr) return 0;
  std::memset(d, 0, sizeof(CipherData));
  EVP_CIPHER_CTX_init(&d->ctx);
  d->ok = 1;
  ::BIO_set_data(b, d);
  ::BIO_set_init(b, 1);
  return 1;
}

int cipher_free(::BIO* b) {
  if (b == nullptr) return 0;
  CipherData* d = cipher_of(b);
  if (d != nullptr) {
    EVP_CIPHER_CTX_cleanup(&d->ctx);
    secure_zero(d, sizeof(CipherData));
    CRYPTO_free(d);
  }
  ::BIO_set_data(b, nullptr);
  ::BIO_set_init(b, 0);
  return 1;
}

// Processes n input bytes into buf; false when the context refused.
bool run_update(CipherData* d, const unsigned char* in, int n) {
  int outl = 0;
  EVP_CipherUpdate(&d->ctx, d->buf, &outl, in, n);
  d->buf_len = outl;
  d->buf_off = 0;
  // A stream-like cipher gives back exactly what it took; nothing means refused.
  if (d->ctx.cipher->block_size <= 1 && outl != n) {
    d->ok = 0;
    return false;
  }
  return true;
}

bool run_final(CipherData* d) {
  int outl = 0;
  // Set before the call, so a failed final step is not run a second time.
  d->finished = 1;
  const int ok = EVP_CipherFinal(&d->ctx, d->buf, &outl);
  d->buf_len = outl;
  d->buf_off = 0;
  const int b = d->ctx.cipher->block_size;
  // Padding makes the last encrypted block a full one, so any other length, 0 included, counts as
  // failure even if the call succeeded.
  if (!ok || (d->ctx.encrypt && b > 1 && outl != b)) {
    d->ok = 0;
    return false;
  }
  return true;
}

// Passes the processed bytes still held to the next stream: 1 all gone, 0
// the next stream took less (retry flags copied), -1 it failed.
int drain(::BIO* b, CipherData* d) {
  ::BIO* next = ::BIO_next(b);
  // buf_off moves with each partial write, so a later call resumes at the first unsent byte. The
  // callers make sure that next is not null.
  while (d->buf_off < d->buf_len) {
    const int w = ::BIO_write(next, d->buf + d->buf_off, d->buf_len - d->buf_off);
    if (w <= 0) {
      ::BIO_copy_next_retry(b);
      return ::BIO_test_flags(next, BIO_FLAGS_SHOULD_RETRY) ? 0 : -1;
    }
    d->buf_off += w;
  }
  secure_zero(d->buf, static_cast<size_t>(d->buf_len));
  d->buf_len = 0;
  d->buf_off = 0;
  return 1;
}

int cipher_write(::BIO* b, const char* in, int inl) {
  CipherData* d = cipher_of(b);
  ::BIO* next = ::BIO_next(b);
  if (d == nullptr || next == nullptr) return 0;
  if (d->ctx.cipher == nullptr || !d->ok || d->finished) return -1;
  clear_retry(b);
  // Output left from an earlier call must go first, or run_update would overwrite it. A write
  // without input thus only pushes held bytes and returns 0.
  const int r = drain(b, d);
  if (r <= 0) return r;
  if (in == nullptr || inl <= 0) return 0;
  int done = 0;
  while (done < inl) {
    // 10000 bytes are processed as 4096, 4096 and 1808.
    const int n = inl - done < kChunk ? inl - done : kChunk;
    // Chunks already passed on are reported first; ok is now 0, so the next write returns -1.
    if (!run_update(d, reinterpret_cast<const unsigned char*>(in) + done, n)) return done > 0 ? done : -1;
    done += n;
    // The input is consumed; what the next stream does not take now stays
    // in buf for the next write or flush.
    const int w = drain(b, d);
    if (w < 0) {
      d->ok = 0;
      return -1;
    }
    // The count includes the chunk waiting in buf, which must not be sent again: a stall on the
    // second chunk of 10000 bytes returns 8192.
    if (w == 0) return done;
  }
  return done;
}

int cipher_read(::BIO* b, char* out, int outl) {
  CipherData* d = cipher_of(b);
  ::BIO* next = ::BIO_next(b);
  if (d == nullptr || next == nullptr || out == nullptr || outl <= 0) return 0;
  if (d->ctx.cipher == nullptr) return -1;
  clear_retry(b);
  int got = 0;
  while (got < outl) {
    // Held bytes are served first and wiped as they leave, so each new input chunk meets an empty
    // buffer.
    if (d->buf_off < d->buf_len) {
      int n = d->buf_len - d->buf_off;
      if (n > outl - got) n = outl - got;
      std::memcpy(out + got, d->buf + d->buf_off, static_cast<size_t>(n));
      secure_zero(d->buf + d->buf_off, static_cast<size_t>(n));
      d->buf_off += n;
      got += n;
      continue;
    }
    if (d->finished || !d->ok) break;
    const int r = ::BIO_read(next, d->in, kChunk);
    if (r <= 0) {
      if (::BIO_test_flags(next, BIO_FLAGS_SHOULD_RETRY)) {
        ::BIO_copy_next_retry(b);
        break;
      }
      // A result without a retry request ends the input. The bytes from the final step are handed
      // out by the next turn of the loop.
      run_final(d);
      continue;
    }
    const bool ok = run_update(d, d->in, r);
    secure_zero(d->in, static_cast<size_t>(r));
    if (!ok) break;
  }
  // Bytes already delivered take precedence; a failure shows as -1 on the next call, when nothing
  // is left to return.
  if (got > 0) return got;
  return d->ok ? 0 : -1;
}

long cipher_ctrl(::BIO* b, int cmd, long num, void* ptr) {
  CipherData* d = cipher_of(b);
  ::BIO* next = ::BIO_next(b);
  if (d == nullptr) return 0;
  switch (cmd) {
    case BIO_CTRL_RESET: {
      d->ok = 1;
      d->finished = 0;
      wipe_buffers(d);
      if (d->ctx.cipher != nullptr) {
        // Back to the IV the context was keyed with.
        unsigned char iv[EVP_MAX_IV_LENGTH];
        // The IV is copied out first because the init call works on the very context that holds
        // it. Null cipher and key leave those two as they are.
        std::memcpy(iv, d->ctx.oiv, sizeof iv);
        EVP_CipherInit(&d->ctx, nullptr, nullptr, d->ctx.cipher->iv_len > 0 ? iv : nullptr, d->ctx.encrypt);
        secure_zero(iv, sizeof iv);
      }
      return next != nullptr ? ::BIO_ctrl(next, cmd, num, ptr) : 1;
    }
    case BIO_CTRL_EOF:
      if (d->buf_off < d->buf_len || !d->finished) return next != nullptr ? ::BIO_ctrl(next, cmd, num, ptr) : 1;
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING: {
      const long held = d->buf_len - d->buf_off;
      // Bytes held here answer the query alone; the next stream is asked only when there are none.
      return held > 0 ? held : next != nullptr ? ::BIO_ctrl(next, cmd, num, ptr) : 0;
    }
    case BIO_CTRL_FLUSH: {
      if (next == nullptr) return 0;
      if (d->ctx.cipher == nullptr) return 0;
      // Older output leaves before the final step reuses buf. If the next stream stalls after that
      // step, finished is already set, so a repeated flush only drains. The next stream is flushed
      // once everything has reached it.
      int r = drain(b, d);
      if (r <= 0) return r;
      if (!d->finished) {
        if (!run_final(d)) return 0;
        r = drain(b, d);
        if (r <= 0) return r;
      }
      return ::BIO_ctrl(next, cmd, num, ptr);
    }
    case BIO_C_GET_CIPHER_STATUS:
      return d->ok;
    case BIO_C_GET_CIPHER_CTX:
      if (ptr == nullptr) return 0;
      *static_cast<EVP_CIPHER_CTX**>(ptr) = &d->ctx;
      return 1;
    case BIO_CTRL_DUP:
      // A keyed context is not copied: a duplicated chain gets a fresh filter.
      return 0;
    default:
      return next != nullptr ? ::BIO_ctrl(next, cmd, num, ptr) : 0;
  }
}

const Method& md_method() {
  // Built once on first use, with the initialisation guarded by the language, and shared by all
  // digest filters.
  static const Method m = make_method(BIO_TYPE_MD, "message digest", md_write, md_read, md_gets, md_ctrl, md_new,
                                      md_free);
  return m;
}

const Method& cipher_method() {
  static const Method m =
      make_method(BIO_TYPE_CIPHER, "cipher", cipher_write, cipher_read, nullptr, cipher_ctrl, cipher_new, cipher_free);
  return m;
}

}  // namespace

const ::BIO_METHOD* BIO_f_md() { return md_method().meth; }
const ::BIO_METHOD* BIO_f_cipher() { return cipher_method().meth; }

int BIO_set_md(::BIO* b, const EVP_MD* md) {
  if (!is_type(b, BIO_TYPE_MD) || md == nullptr) return 0;
  return ::BIO_ctrl(b, BIO_C_SET_MD, 0, const_cast<EVP_MD*>(md)) == 1 ? 1 : 0;
}

int BIO_get_md(::BIO* b, const EVP_MD** md) {
  // Cleared first so that a failed call does not leave an old pointer with the caller.
  if (md != nullptr) *md = nullptr;
  if (!is_type(b, BIO_TYPE_MD) || md == nullptr) return 0;
  return ::BIO_ctrl(b, BIO_C_GET_MD, 0, md) == 1 ? 1 : 0;
}

int BIO_get_md_ctx(::BIO* b, EVP_MD_CTX** ctx) {
  if (ctx != nullptr) *ctx = nullptr;
  if (!is_type(b, BIO_TYPE_MD) || ctx == nullptr) return 0;
  return ::BIO_ctrl(b, BIO_C_GET_MD_CTX, 0, ctx) == 1 ? 1 : 0;
}

int BIO_set_cipher(::BIO* b, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                   int enc) {
  if (!is_type(b, BIO_TYPE_CIPHER)) return 0;
  CipherData* d = cipher_of(b);
  if (d == nullptr) return 0;
  // A filter that failed or finished becomes usable again; output still held from the previous
  // cipher is lost.
  d->ok = 1;
  d->finished = 0;
  wipe_buffers(d);
  EVP_CipherInit(&d->ctx, cipher, key, iv, enc);
  return d->ctx.cipher != nullptr ? 1 : 0;
}

int BIO_get_cipher_ctx(::BIO* b, EVP_CIPHER_CTX** ctx) {
  if (ctx != nullptr) *ctx = nullptr;
  if (!is_type(b, BIO_TYPE_CIPHER) || ctx == nullptr) return 0;
  // The context is embedded in the filter's data, so the pointer is valid only while the BIO lives
  // and must not be freed.
  return ::BIO_ctrl(b, BIO_C_GET_CIPHER_CTX, 0, ctx) == 1 ? 1 : 0;
}

int BIO_get_cipher_status(::BIO* b) {
  // A BIO of another type also gives 0, the same answer as a failed cipher.
  if (!is_type(b, BIO_TYPE_CIPHER)) return 0;
  return static_cast<int>(::BIO_ctrl(b, BIO_C_GET_CIPHER_STATUS, 0, nullptr));
}

}  // namespace vorna
