// Key-wrap handles.
#include <cstring>

#include "appservices/hvx_wrap.hpp"
#include "core/hvxlib.hpp"
#include "core/openssl.hpp"
#include "publickey/cms_wrap.hpp"
#include "publickey/evp_cipher.hpp"
#include "publickey/gost_wrap.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {
namespace {

// Wraps and unwraps a 32-byte content key under a KEK held in a handle. A table maps each format
// id to its lengths and a wrap/unwrap pair, and the public calls check handles, lengths and
// buffers before dispatching through it. Creation picks the table entry, initialisation stores a
// copy of the KEK, and only then can wrapping or unwrapping succeed. Results are built in local
// buffers and reach the caller only after the format's function reports success; locals that held
// key material are wiped on the way out.
constexpr char kModule[] = "hvx_wrap";
constexpr int kLen = 32;

// Returns 0 so a caller can report and leave in one statement. With the default last of -1 the
// last-error value is left alone, so a more specific code set deeper down survives an outer
// report.
int fail(int func, int reason, int64_t last = -1) {
  HVX_ERR(func, reason);
  if (last >= 0) ERR_set_last_error(last);
  return 0;
}

// The 4-byte MAC of the 32 key bytes (MAC mode, no meshing).
bool simple_mac(const unsigned char* kek, const unsigned char* key, const unsigned char* sbox, unsigned char* mac) {
  GOSTE* g = GOSTE_new();
  const bool ok = g != nullptr && GOSTE_mac_init(g, kek, sbox) == 1 && GOSTE_mac_update(g, key, kLen) == kLen &&
                  GOSTE_mac_final(g, mac, 32) > 0;
  GOSTE_free(g);
  return ok;
}

// Runs 32 bytes through ECB as four 8-byte blocks; the update counts blocks, hence the comparison
// with kLen / 8. Direction 1 encrypts and 0 decrypts. The input is worked on in a local copy,
// wiped afterwards because it holds the plain key when wrapping.
bool simple_ecb(const unsigned char* kek, const unsigned char* in, unsigned char* out, uint32_t direction,
                const unsigned char* sbox) {
  GOSTE* g = GOSTE_new();
  unsigned char buf[kLen];
  std::memcpy(buf, in, kLen);
  const bool ok = g != nullptr && GOSTE_simple_subst_init(g, direction, kek, sbox) == 1 &&
                  GOSTE_simple_subst_update(g, buf, out, kLen / 8) == kLen / 8;
  ::OPENSSL_cleanse(buf, sizeof buf);
  GOSTE_free(g);
  return ok;
}

int simple_wrap(const HVX_KEYWRAP_CTX* ctx, const unsigned char* kek, const unsigned char* key, int key_len,
                const unsigned char*, unsigned char* out) {
  if (key_len != kLen) return fail(HVX_F_KEYWRAP_METHOD, ERR_R_INVALID_PARAMETER);
  const unsigned char* sbox = GOSTE_nid2sbox(ctx->sbox);
  // The MAC covers the plain key, not the ciphertext, and lands at out + 32, giving 32 + 4 = 36
  // bytes.
  if (sbox == nullptr || !simple_mac(kek, key, sbox, out + kLen) || !simple_ecb(kek, key, out, 1, sbox))
    return fail(HVX_F_KEYWRAP_METHOD, ERR_R_INTERNAL_ERROR);
  return 1;
}

// Reverses simple_wrap: decrypts first, then recomputes the MAC over the decrypted key. The key
// stays in a local until the MAC agrees, so out is untouched on failure.
int simple_unwrap(const HVX_KEYWRAP_CTX* ctx, const unsigned char* kek, const unsigned char* in, int,
                  unsigned char* out) {
  const unsigned char* sbox = GOSTE_nid2sbox(ctx->sbox);
  unsigned char key[kLen], mac[4];
  bool ok = sbox != nullptr && simple_ecb(kek, in, key, 0, sbox) && simple_mac(kek, key, sbox, mac);
  if (!ok) {
    ::OPENSSL_cleanse(key, sizeof key);
    return fail(HVX_F_KEYUNWRAP_METHOD, ERR_R_INTERNAL_ERROR);
  }
  // Constant-time comparison with the four bytes stored after the ciphertext. A mismatch gets its
  // own last-error value, which tells a wrong KEK, S-box or damaged blob from an internal failure.
  if (::CRYPTO_memcmp(mac, in + kLen, 4) != 0) {
    ::OPENSSL_cleanse(key, sizeof key);
    return fail(HVX_F_KEYUNWRAP_METHOD, ERR_R_INVALID_MAC, LAST_ERROR_BAD_MAC);
  }
  std::memcpy(out, key, kLen);
  ::OPENSSL_cleanse(key, sizeof key);
  return 1;
}

int cms_wrap(const HVX_KEYWRAP_CTX*, const unsigned char* kek, const unsigned char* key, int key_len,
             const unsigned char* iv, unsigned char* out) {
  if (key_len != kLen) return fail(HVX_F_KEYWRAP_METHOD, ERR_R_INVALID_PARAMETER);
  // Passed in as 48 and must come back as 48; any other length is treated as a failure. The
  // handle's S-box plays no part in this format.
  int n = 48;
  if (_CMS_gost_wrap(kek, iv, key, key_len, out, &n, EVP_cp_gost28147_89_cfb()) != 1 || n != 48)
    return fail(HVX_F_KEYWRAP_METHOD, ERR_R_INTERNAL_ERROR);
  return 1;
}

int cms_unwrap(const HVX_KEYWRAP_CTX*, const unsigned char* kek, const unsigned char* in, int len,
               unsigned char* out) {
  unsigned char key[64];
  int n = sizeof key;
  // The scratch buffer is larger than a key, so success alone is not enough: the recovered length
  // must also be exactly 32 before anything is copied out.
  const bool ok = CMS_gost_unwrap(kek, in, len, key, &n, EVP_cp_gost28147_89_cfb()) == 1 && n == kLen;
  if (ok) std::memcpy(out, key, kLen);
  ::OPENSSL_cleanse(key, sizeof key);
  return ok ? 1 : fail(HVX_F_KEYUNWRAP_METHOD, ERR_R_INTERNAL_ERROR);
}

using CpWrap = int (*)(const unsigned char*, const unsigned char*, const unsigned char*, unsigned char*,
                       unsigned char*, const unsigned char*);
using CpUnwrap = int (*)(const unsigned char*, const unsigned char*, const unsigned char*, const unsigned char*,
                         unsigned char*, const unsigned char*);

// Anything but the two RFC4357 ids falls through to TC26, so a new id sharing ukm_wrap needs its
// own branch here and in cp_unwrap_of.
CpWrap cp_wrap_of(int id) {
  return id == HVX_WRAP_RFC4357 ? CP_GOST_wrap : id == HVX_WRAP_RFC4357_SIMPLE ? CP_GOST_wrap_simple : TC26_GOST_wrap;
}
CpUnwrap cp_unwrap_of(int id) {
  return id == HVX_WRAP_RFC4357 ? CP_GOST_unwrap
                                : id == HVX_WRAP_RFC4357_SIMPLE ? CP_GOST_unwrap_simple : TC26_GOST_unwrap;
}

// Serves three formats with one layout: UKM in bytes 0-7, encrypted key in 8-39, MAC in 40-43, 44
// bytes in all. The IV argument is the UKM and travels in clear, since unwrapping needs it.
int ukm_wrap(const HVX_KEYWRAP_CTX* ctx, const unsigned char* kek, const unsigned char* key, int key_len,
             const unsigned char* iv, unsigned char* out) {
  if (key_len != kLen) return fail(HVX_F_KEYWRAP_METHOD, ERR_R_INVALID_PARAMETER);
  const unsigned char* sbox = GOSTE_nid2sbox(ctx->sbox);
  std::memcpy(out, iv, 8);
  // The wrap functions take the content key before the KEK, while the unwrap functions take the
  // KEK first; both are plain byte pointers, so the compiler would not catch a swap.
  if (sbox == nullptr || cp_wrap_of(ctx->id)(key, kek, iv, out + 8, out + 40, sbox) != 1)
    return fail(HVX_F_KEYWRAP_METHOD, ERR_R_INTERNAL_ERROR);
  return 1;
}

int ukm_unwrap(const HVX_KEYWRAP_CTX* ctx, const unsigned char* kek, const unsigned char* in, int,
               unsigned char* out) {
  const unsigned char* sbox = GOSTE_nid2sbox(ctx->sbox);
  unsigned char key[kLen];
  // Arguments after the KEK are the ciphertext, the MAC and then the UKM from the front of the
  // blob.
  const bool ok = sbox != nullptr && cp_unwrap_of(ctx->id)(kek, in + 8, in + 40, in, key, sbox) == 1;
  if (ok) std::memcpy(out, key, kLen);
  ::OPENSSL_cleanse(key, sizeof key);
  return ok ? 1 : fail(HVX_F_KEYUNWRAP_METHOD, ERR_R_INTERNAL_ERROR);
}

// Columns are id, KEK length, key length, IV length and wrapped length. The callers' fixed buffers
// rely on these: no wrapped length may exceed 48, no IV 8 and no key 32 without enlarging them.
const HVX_KEYWRAP_METHOD kMethods[] = {
    {HVX_WRAP_SIMPLE, 32, 32, 0, 36, simple_wrap, simple_unwrap},
    {HVX_WRAP_CMS, 32, 32, 8, 48, cms_wrap, cms_unwrap},
    {HVX_WRAP_RFC4357, 32, 32, 8, 44, ukm_wrap, ukm_unwrap},
    {HVX_WRAP_RFC4357_SIMPLE, 32, 32, 8, 44, ukm_wrap, ukm_unwrap},
    {HVX_WRAP_TC26, 32, 32, 8, 44, ukm_wrap, ukm_unwrap},
};

// The result points into the static table, so handles keep it without owning it.
const HVX_KEYWRAP_METHOD* method_of(int id) {
  for (const auto& m : kMethods)
    if (m.id == id) return &m;
  return nullptr;
}

bool is_wrap(const HVX_KEYWRAP_CTX* ctx) { return HVX_check_type(ctx, HVX_KEYWRAP_CTX_TAG) == 1; }

// Wipes the contents before release; used for buffers holding plain key bytes.
void clear_free(BUFFER* b) {
  if (b != nullptr && b->data != nullptr) ::OPENSSL_cleanse(b->data, static_cast<size_t>(b->length));
  BUFFER_free(b);
}

}  // namespace

HVX_KEYWRAP_CTX* HVX_KeyWrapNew(int id) {
  const HVX_KEYWRAP_METHOD* m = method_of(id);
  if (m == nullptr) {
    fail(HVX_F_KEYWRAP_NEW, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  auto* ctx = static_cast<HVX_KEYWRAP_CTX*>(hvx_handle_new(sizeof(HVX_KEYWRAP_CTX), HVX_KEYWRAP_CTX_TAG));
  if (ctx == nullptr) {
    fail(HVX_F_KEYWRAP_NEW, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  ctx->id = id;
  ctx->sbox = 32;
  ctx->method = m;
  return ctx;
}

// Returns the S-box id for both commands, or -1 on error. The S-box is not recorded in the wrapped
// bytes, so the unwrapping handle must be set to the same one, except for CMS, which ignores it.
long HVX_KeyWrapCtrl(HVX_KEYWRAP_CTX* ctx, int cmd, long value) {
  if (!is_wrap(ctx)) return -1;
  if (cmd == HVX_KEYWRAP_CTRL_SET_SBOX) {
    if (value < 32 || value > 41) {
      fail(HVX_F_KEYWRAP_CTRL, ERR_R_INVALID_PARAMETER);
      return -1;
    }
    ctx->sbox = static_cast<int>(value);
    return value;
  }
  if (cmd == HVX_KEYWRAP_CTRL_GET_SBOX) return ctx->sbox;
  fail(HVX_F_KEYWRAP_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  return -1;
}

int HVX_KeyWrapInit(HVX_KEYWRAP_CTX* ctx, HVX_SECRET_KEY* kek) {
  constexpr int F = HVX_F_KEYWRAP_INIT;
  if (!is_wrap(ctx) || HVX_check_type(kek, HVX_SECRET_KEY_TAG) != 1) return 0;
  // The old KEK goes before the new one is checked, so a rejected KEK leaves the handle without
  // any, and later wraps fail with a bad-state error until an initialisation succeeds.
  HVX_SECRET_KEY_free(ctx->kek);
  ctx->kek = nullptr;
  if (ctx->method == nullptr || kek->length != ctx->method->kek_length || kek->offset != 0)
    return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  ctx->kek = HVX_SECRET_KEY_dup(kek);
  return ctx->kek != nullptr ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int HVX_KeyWrap(HVX_KEYWRAP_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv, unsigned char* out, int* len) {
  constexpr int F = HVX_F_KEYWRAP;
  if (!is_wrap(ctx)) return 0;
  if (out == nullptr || len == nullptr) return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (HVX_check_type(key, HVX_SECRET_KEY_TAG) != 1) return fail(F, ERR_R_INVALID_PARAMETER);
  const HVX_KEYWRAP_METHOD* m = ctx->method;
  if (ctx->kek == nullptr || m == nullptr) return fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  unsigned char ivb[8] = {0};
  // A caller's IV must supply iv_length bytes. The simple format has length 0, so its IV is
  // ignored and no random bytes are drawn.
  if (m->iv_length > 0) {
    if (iv != nullptr) {
      std::memcpy(ivb, iv, static_cast<size_t>(m->iv_length));
    } else {
      BUFFER* r = BUFFER_rand_bytes(m->iv_length);
      if (r == nullptr || r->length != m->iv_length) {
        BUFFER_free(r);
        return fail(F, ERR_R_INTERNAL_ERROR);
      }
      std::memcpy(ivb, r->data, static_cast<size_t>(m->iv_length));
      BUFFER_free(r);
    }
  }
  if (key->length != m->key_length) return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  BUFFER* kb = HVX_SECRET_KEY_read(ctx->kek, 0, 0);
  BUFFER* cb = HVX_SECRET_KEY_read(key, 0, 0);
  unsigned char res[48];
  int ok = kb != nullptr && cb != nullptr && kb->length == m->kek_length;
  if (!ok) fail(F, ERR_R_INTERNAL_ERROR);
  ok = ok && m->wrap(ctx, kb->data, cb->data, cb->length, ivb, res) == 1;
  clear_free(kb);
  clear_free(cb);
  if (!ok) {
    ::OPENSSL_cleanse(res, sizeof res);
    return fail(F, ERR_R_INTERNAL_ERROR);
  }
  const int n = m->wrapped_length;
  // Checked after wrapping, so asking for the size this way still needs a valid KEK, key and
  // non-null out. For example, *len of 40 with a 44-byte format fails and sets *len to 44; a retry
  // with a NULL iv draws a new one.
  if (*len < n) {
    *len = n;
    ::OPENSSL_cleanse(res, sizeof res);
    return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BUFFER_TOO_SHORT);
  }
  std::memcpy(out, res, static_cast<size_t>(n));
  *len = n;
  ::OPENSSL_cleanse(res, sizeof res);
  return 1;
}

// Returns a new key object that the caller must release, or nullptr on failure.
HVX_SECRET_KEY* HVX_KeyUnwrap(HVX_KEYWRAP_CTX* ctx, const unsigned char* in, int len) {
  constexpr int F = HVX_F_KEYUNWRAP;
  if (!is_wrap(ctx)) return nullptr;
  if (in == nullptr) {
    fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  if (ctx->kek == nullptr) {
    fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return nullptr;
  }
  if (ctx->id < HVX_WRAP_SIMPLE || ctx->id > HVX_WRAP_TC26) {
    fail(F, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  const HVX_KEYWRAP_METHOD* m = ctx->method;
  if (m == nullptr) {
    fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return nullptr;
  }
  if (len < m->wrapped_length) {
    fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  // The CMS form takes exactly its 48 bytes; the others ignore the rest.
  const int use = m->wrapped_length;
  unsigned char copy[48], key[kLen];
  std::memcpy(copy, in, static_cast<size_t>(use));
  BUFFER* kb = HVX_SECRET_KEY_read(ctx->kek, 0, 0);
  // Short-circuits, so key is filled only when ok is true, and only then is it read below.
  const bool ok = kb != nullptr && kb->length == m->kek_length && m->unwrap(ctx, kb->data, copy, use, key) == 1;
  clear_free(kb);
  HVX_SECRET_KEY* out = ok ? HVX_SECRET_KEY_init(key, kLen) : nullptr;
  ::OPENSSL_cleanse(key, sizeof key);
  ::OPENSSL_cleanse(copy, sizeof copy);
  // Passes no last-error value, so a bad-MAC code set by simple_unwrap stays visible to the
  // caller.
  if (out == nullptr) fail(F, ERR_R_INTERNAL_ERROR);
  return out;
}

// Zero is a valid answer, for the simple format; errors give -1.
int HVX_KeyWrapGetIVLength(HVX_KEYWRAP_CTX* ctx) {
  if (!is_wrap(ctx)) return -1;
  if (ctx->method == nullptr) {
    fail(HVX_F_KEYWRAP_GET_IV_LENGTH, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return -1;
  }
  return ctx->method->iv_length;
}

// Gives the size out must have for HVX_KeyWrap, without doing a wrap.
int HVX_KeyWrapGetWrappedLength(HVX_KEYWRAP_CTX* ctx) {
  if (!is_wrap(ctx)) return -1;
  if (ctx->method == nullptr) {
    fail(HVX_F_KEYWRAP_GET_WRAPPED_LENGTH, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return -1;
  }
  return ctx->method->wrapped_length;
}

// Releases the handle's own KEK copy before the handle itself; a pointer failing the tag check is
// left alone and gives 0.
int HVX_KeyWrapFree(HVX_KEYWRAP_CTX* ctx) {
  if (!is_wrap(ctx)) return 0;
  HVX_SECRET_KEY_free(ctx->kek);
  hvx_handle_free(ctx, sizeof *ctx);
  return 1;
}

}  // namespace vorna
