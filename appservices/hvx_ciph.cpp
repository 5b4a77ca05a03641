// The GOST 28147-89 cipher handle in its five modes.
#include "appservices/hvx_sym.hpp"
#include "core/hvxlib.hpp"

namespace vorna {
namespace {

// Wraps the GOSTE cipher state in a typed handle, for encryption, decryption and a 4-byte MAC.
// HVX_CipherNew picks a row of the method table, HVX_CipherCtrl adjusts the settings, and
// HVX_CipherInit turns settings and key into the GOSTE state that the updates advance. Init must
// therefore come before data and after the settings. Both update functions meet in update_step,
// and the final call writes output in MAC mode alone. Failures go to the error queue, some also
// setting the thread's last-error code.
constexpr char kModule[] = "hvx_ciph";

//                                    alg      mode block key iv mac iv-required
const HVX_CIPHER_METHOD gost28147_89_ecb = {HVX_ALG_GOST28147, HVX_CIPHER_ECB, 8, 32, 8, 0, 0};
const HVX_CIPHER_METHOD gost28147_89_cnt = {HVX_ALG_GOST28147, HVX_CIPHER_CNT, 1, 32, 8, 0, 1};
const HVX_CIPHER_METHOD gost28147_89_cfb = {HVX_ALG_GOST28147, HVX_CIPHER_CFB, 1, 32, 8, 0, 1};
// The MAC row is the one with a nonzero MAC length. Its block length of 1 lets input arrive in
// pieces of any size, and its IV may be left out.
const HVX_CIPHER_METHOD gost28147_89_mac = {HVX_ALG_GOST28147, HVX_CIPHER_MAC, 1, 32, 8, 4, 0};
const HVX_CIPHER_METHOD gost28147_89_cbc = {HVX_ALG_GOST28147, HVX_CIPHER_CBC, 8, 32, 8, 0, 1};
// HVX_CipherNew indexes this array with the mode itself, so the order must follow the numeric
// values of the mode constants.
const HVX_CIPHER_METHOD* const methods[] = {&gost28147_89_ecb, &gost28147_89_cnt, &gost28147_89_cfb,
                                            &gost28147_89_mac, &gost28147_89_cbc};

// Returns false so that an int function can report and return 0 in one statement. A negative
// last_error leaves the last-error code as it was.
bool bad(int func, int reason, int64_t last_error) {
  HVX_ERR(func, reason);
  if (last_error >= 0) ERR_set_last_error(last_error);
  return false;
}

// The update step shared by the data and MAC updates: the lifetime count with
// meshing off, then the cipher.
int update_step(HVX_CIPHER_CTX* ctx, unsigned char* in, unsigned char* out, int len) {
  // The state is null until an init succeeds, and again after an init fails in GOSTE_init.
  if (ctx->goste == nullptr) return bad(HVX_F_CIPHER_UPDATE, ERR_R_INTERNAL_ERROR, -1);
  if (ctx->mesh == 0) {
    // The callers have already refused len <= 0, so the cast cannot wrap. The new total is stored
    // once it is within the limit, so a refused update uses up none of the allowance.
    uint64_t total = ctx->unmeshed + static_cast<uint64_t>(len);
    if (total > HVX_UNMESHED_LIMIT) return bad(HVX_F_CIPHER_NEW, ERR_R_INVALID_PARAMETER, -1);
    ctx->unmeshed = total;
  }
  // In MAC mode the output is null whatever the caller passed, so the input buffer is not a write
  // target. A returned count other than len is a failure.
  if (GOSTE_update(ctx->goste, in, ctx->mode == HVX_CIPHER_MAC ? nullptr : out, len) != len)
    return bad(HVX_F_CIPHER_NEW, ERR_R_INTERNAL_ERROR, -1);
  return 1;
}

}  // namespace

// The new handle has its settings but no key: goste stays null from the zeroed record until
// HVX_CipherInit. Both arguments are checked before allocation, so those failures have nothing to
// release.
HVX_CIPHER_CTX* HVX_CipherNew(int alg, int mode) {
  if (alg != HVX_ALG_GOST28147) {
    bad(HVX_F_CIPHER_NEW, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  if (mode < HVX_CIPHER_ECB || mode > HVX_CIPHER_CBC) {
    bad(HVX_F_CIPHER_NEW, ERR_R_INVALID_PARAMETER, LAST_ERROR_UNKNOWN_MODE);
    return nullptr;
  }
  auto* ctx = static_cast<HVX_CIPHER_CTX*>(hvx_handle_new(sizeof(HVX_CIPHER_CTX), HVX_CIPHER_CTX_TAG));
  if (ctx == nullptr) {
    bad(HVX_F_CIPHER_NEW, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  ctx->method = methods[mode];
  ctx->alg = alg;
  ctx->mode = mode;
  ctx->direction = 1;
  ctx->mesh = HVX_MESH_DEFAULT;
  ctx->sbox = 32;
  return ctx;
}

// Commands 0 and 2 set a value and return it, 1 and 3 read it back. The S-box choice and the
// meshing flag are handed to GOSTE_init, so they must be set before the init they are meant for.
// Since 0 is a valid meshing value, callers must test for -1 to detect failure.
long HVX_CipherCtrl(HVX_CIPHER_CTX* ctx, int cmd, long value) {
  if (!HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return -1;
  switch (cmd) {
    case 0:
      // The comma discards the false from bad() and makes the result -1.
      if (value < 32 || value > 41) return bad(HVX_F_CIPHER_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT), -1;
      ctx->sbox = static_cast<int>(value);
      return ctx->sbox;
    case 1: return ctx->sbox;
    case 2:
      // The value is later ORed into the same word as the mode, so a free choice of bits here
      // could change other flags.
      if (value != 0 && value != HVX_MESH_DEFAULT) return bad(HVX_F_CIPHER_CTRL, ERR_R_INVALID_PARAMETER, -1), -1;
      ctx->mesh = static_cast<int>(value);
      return ctx->mesh;
    case 3: return ctx->mesh;
    default: return bad(HVX_F_CIPHER_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT), -1;
  }
}

// Can be called again to rekey. Failures up to the key-length check leave the earlier cipher state
// in place; later ones leave the handle without one, and updates fail until an init succeeds.
int HVX_CipherInit(HVX_CIPHER_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv, int direction) {
  if (!HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return 0;
  if (direction != 0 && direction != 1) return bad(HVX_F_CIPHER_INIT, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (iv == nullptr && ctx->method->iv_required)
    return bad(HVX_F_CIPHER_INIT, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  // The returned buffer belongs to this function, and every path below has to free it.
  BUFFER* k = HVX_SECRET_KEY_get(key);
  if (k == nullptr) return bad(HVX_F_CIPHER_INIT, ERR_R_INTERNAL_ERROR, -1);
  // GOSTE_init receives a bare pointer without a length, so a short key must be stopped here. A
  // key longer than 32 bytes passes.
  if (k->length < ctx->method->key_length) {
    BUFFER_free(k);
    return bad(HVX_F_CIPHER_INIT, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  }
  GOSTE_free(ctx->goste);
  ctx->goste = GOSTE_new();
  if (ctx->goste == nullptr) {
    BUFFER_free(k);
    return bad(HVX_F_CIPHER_INIT, ERR_R_INTERNAL_ERROR, -1);
  }
  // Mode and meshing flag share one word, which is why the MAC case can drop a single bit from it.
  uint32_t word = static_cast<uint32_t>(ctx->mode) | static_cast<uint32_t>(ctx->mesh);
  // A MAC handle meshes its key but never re-encrypts its register.
  if (ctx->mode == HVX_CIPHER_MAC) word &= ~static_cast<uint32_t>(GOSTE_MODE_MESH_IV);
  int ok = GOSTE_init(ctx->goste, word, static_cast<uint32_t>(direction), k->data, iv, ctx->sbox);
  BUFFER_free(k);
  if (!ok) {
    // Clearing the pointer keeps a later init or HVX_CipherFree from releasing the state twice.
    GOSTE_free(ctx->goste);
    ctx->goste = nullptr;
    return bad(HVX_F_CIPHER_INIT, ERR_R_INTERNAL_ERROR, -1);
  }
  ctx->direction = direction;
  return 1;
}

int HVX_CipherInitEncrypt(HVX_CIPHER_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv) {
  return HVX_CipherInit(ctx, key, iv, 1);
}
int HVX_CipherInitDecrypt(HVX_CIPHER_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv) {
  return HVX_CipherInit(ctx, key, iv, 0);
}

int HVX_CipherInitMAC(HVX_CIPHER_CTX* ctx, HVX_SECRET_KEY* key, const unsigned char* iv) {
  if (!HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return 0;
  if (ctx->mode != HVX_CIPHER_MAC) return bad(HVX_F_CIPHER_UPDATE, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  return HVX_CipherInit(ctx, key, iv, 1);
}

// Encrypts or decrypts in place when out is null. Zero length succeeds even before init. In MAC
// mode out is ignored and outl may be null, but a given outl still receives len.
int HVX_CipherUpdate(HVX_CIPHER_CTX* ctx, unsigned char* out, int* outl, unsigned char* in, int len) {
  if (!HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return 0;
  if (len == 0) {
    if (outl != nullptr) *outl = 0;
    return 1;
  }
  if (in == nullptr || len < 0) return bad(HVX_F_CIPHER_UPDATE, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (ctx->mode != HVX_CIPHER_MAC && outl == nullptr)
    return bad(HVX_F_CIPHER_UPDATE, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  // Nothing is buffered between calls, so ECB and CBC need whole blocks: 12 % 8 leaves 4 and is
  // refused, 16 passes. The other modes have block length 1 and take any length.
  if (len % ctx->method->block_length != 0) return bad(HVX_F_CIPHER_UPDATE, ERR_R_INVALID_PARAMETER, -1);
  if (!update_step(ctx, in, out != nullptr ? out : in, len)) return 0;
  if (outl != nullptr) *outl = len;
  return 1;
}

int HVX_CipherUpdateMAC(HVX_CIPHER_CTX* ctx, const unsigned char* in, int len) {
  if (!HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return 0;
  if (len == 0) return 1;
  if (in == nullptr || len < 0) return bad(HVX_F_CIPHER_UPDATE, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (ctx->mode != HVX_CIPHER_MAC) return bad(HVX_F_CIPHER_UPDATE, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  // The MAC only reads its input.
  return update_step(ctx, const_cast<unsigned char*>(in), nullptr, len);
}

// For a MAC, *outl is the room in out on entry and the length written on return.
int HVX_CipherFinal(HVX_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  if (!HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return 0;
  if (outl == nullptr) return bad(HVX_F_CIPHER_FINAL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (ctx->mode != HVX_CIPHER_MAC) {
    *outl = 0;  // no padding, nothing held back
    return 1;
  }
  if (out == nullptr) return bad(HVX_F_CIPHER_FINAL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  const int need = ctx->method->mac_length;
  // With *outl at 3, the caller gets 4 back and an error. The MAC has not been finished at this
  // point, so the call can be repeated with a larger buffer.
  if (*outl < need) {
    *outl = need;
    return bad(HVX_F_CIPHER_FINAL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BUFFER_TOO_SHORT);
  }
  if (ctx->goste == nullptr || GOSTE_mac_final(ctx->goste, out, 32) != need)
    return bad(HVX_F_CIPHER_FINAL, ERR_R_INTERNAL_ERROR, -1);
  *outl = need;
  return 1;
}

int HVX_CipherFinalMAC(HVX_CIPHER_CTX* ctx, unsigned char* out, int* outl) { return HVX_CipherFinal(ctx, out, outl); }

// Copies a MAC in progress, so that one common prefix can be continued in two ways. A handle not
// yet initialised can be cloned too.
HVX_CIPHER_CTX* HVX_CipherCloneMAC(HVX_CIPHER_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return nullptr;
  if (ctx->mode != HVX_CIPHER_MAC) {
    bad(HVX_F_CIPHER_CLONE, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return nullptr;
  }
  HVX_CIPHER_CTX* c = HVX_CipherNew(ctx->alg, HVX_CIPHER_MAC);
  if (c == nullptr) return nullptr;
  c->method = ctx->method;
  c->direction = ctx->direction;
  c->mesh = ctx->mesh;
  c->sbox = ctx->sbox;
  // The clone inherits the bytes already counted and so does not start with a fresh allowance.
  c->unmeshed = ctx->unmeshed;
  if (ctx->goste != nullptr) {
    // Each handle frees its own state in HVX_CipherFree, so the pointer itself must not be shared.
    c->goste = GOSTE_clone(ctx->goste);
    if (c->goste == nullptr) {
      HVX_CipherFree(c);
      bad(HVX_F_CIPHER_CLONE, ERR_R_INTERNAL_ERROR, -1);
      return nullptr;
    }
  }
  return c;
}

int HVX_CipherFree(HVX_CIPHER_CTX* ctx) {
  if (!HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return 0;
  // Has to precede the wipe of the record, which destroys the pointer.
  GOSTE_free(ctx->goste);
  hvx_handle_free(ctx, sizeof *ctx);
  return 1;
}

namespace {
// On a failed type check this queues an entry under the getter's own function code, and the getter
// then returns -1.
int getter(HVX_CIPHER_CTX* ctx, int func) {
  if (HVX_check_type(ctx, HVX_CIPHER_CTX_TAG)) return 1;
  HVX_ERR(func, ERR_R_INVALID_PARAMETER);
  return 0;
}
}  // namespace

int HVX_CipherGetMode(HVX_CIPHER_CTX* ctx) { return getter(ctx, HVX_F_CIPHER_GET_MODE) ? ctx->mode : -1; }
int HVX_CipherGetKeyLength(HVX_CIPHER_CTX* ctx) {
  return getter(ctx, HVX_F_CIPHER_GET_KEY_LENGTH) ? ctx->method->key_length : -1;
}
int HVX_CipherGetBlockLength(HVX_CIPHER_CTX* ctx) {
  return getter(ctx, HVX_F_CIPHER_GET_BLOCK_LENGTH) ? ctx->method->block_length : -1;
}
int HVX_CipherGetIVLength(HVX_CIPHER_CTX* ctx) {
  return getter(ctx, HVX_F_CIPHER_GET_IV_LENGTH) ? ctx->method->iv_length : -1;
}
// Modes without a MAC give 0, which is a valid answer and distinct from the -1 of a bad handle.
int HVX_CipherGetMACLength(HVX_CIPHER_CTX* ctx) {
  return getter(ctx, HVX_F_CIPHER_GET_MAC_LENGTH) ? ctx->method->mac_length : -1;
}

}  // namespace vorna
