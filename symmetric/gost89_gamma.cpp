// GOST 28147-89 gamma (counter) mode, gamma with feedback (CFB), the meshing
// chunker and CryptoPro key meshing.
#include <cstring>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gost89_core.hpp"

namespace vorna {

using gost89::load_le32;
using gost89::reg_byte;
using gost89::set_reg_byte;
using gost89::store_le32;

namespace {

// Encrypts byte streams of any length by XOR with cipher output, taken from a running counter or
// fed back from the ciphertext. The context carries the unfinished block between calls, but
// position is read differently: the counter mode counts gamma bytes still unused, the feedback
// mode counts register bytes already used. _GOSTE_update sits above both and, when a meshing bit
// is set, cuts the data at 1024-byte borders and has CP_GOSTE_key_mesh replace the key there. An
// initialiser must run before the first update.
constexpr uint32_t kC1 = 0x01010101u;
constexpr uint32_t kC2 = 0x01010104u;

// The key-meshing constant C (RFC 4357, section 2.3.2).
const unsigned char kMeshC[32] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B,
};

// N3 += C1 mod 2^32; N4 += C2 mod 2^32 - 1.
inline void step_counters(uint32_t& n3, uint32_t& n4) {
  n3 += kC1;
  // Adding one more when the sum passes 0xFFFFFFFF gives the remainder modulo 2^32 - 1: 0xFEFEFEFC
  // becomes 0xFEFEFEFD, and adding kC2 wraps to 1. For 0xFEFEFEFB the sum is exactly 0xFFFFFFFF,
  // which is kept and not folded to 0.
  if (n4 > 0xFEFEFEFBu) n4 += 1;
  n4 += kC2;
}

// Gamma with feedback over the bytes of p; enc selects encryption.
void cfb_run(GOSTE* ctx, unsigned char* p, int len, bool enc) {
  gost89::KeyWords kw(ctx->key.key);
  const uint32_t* t = ctx->table;
  uint32_t n1 = ctx->N1, n2 = ctx->N2;
  int pos = ctx->position;
  // One byte against register byte pos, which then holds the ciphertext byte.
  auto one_byte = [&](unsigned char& b) {
    unsigned char r = reg_byte(n1, n2, pos);
    unsigned char c = enc ? static_cast<unsigned char>(b ^ r) : b;
    // The register takes the ciphertext byte in both directions, so sender and receiver feed the
    // same block into the next encryption.
    set_reg_byte(n1, n2, pos, c);
    b = enc ? c : static_cast<unsigned char>(c ^ r);
    if (++pos == 8) pos = 0;
  };
  // First the block begun by an earlier call is finished: the register already holds its gamma, so
  // pos = 3 uses up to five bytes, 3 to 7, without a new encryption.
  int i = 0;
  while (pos > 0 && i < len) one_byte(p[i++]);
  // With eight or more bytes left, pos is 0 here, because the loop above stops early only when the
  // data runs out.
  for (; len - i >= 8; i += 8) {
    uint32_t g1 = n1, g2 = n2;
    gost89::encrypt(t, kw.k, g1, g2);
    uint32_t w1 = load_le32(p + i), w2 = load_le32(p + i + 4);
    if (enc) {
      n1 = w1 ^ g1;
      n2 = w2 ^ g2;
      store_le32(p + i, n1);
      store_le32(p + i + 4, n2);
    } else {
      store_le32(p + i, w1 ^ g1);
      store_le32(p + i + 4, w2 ^ g2);
      n1 = w1;
      n2 = w2;
    }
  }
  for (; i < len; i++) {
    // A tail of 1 to 7 bytes starts a fresh gamma block; its unused bytes stay in the register,
    // and position tells the next call where to go on.
    if (pos == 0) gost89::encrypt(t, kw.k, n1, n2);
    one_byte(p[i]);
  }
  ctx->N1 = n1;
  ctx->N2 = n2;
  ctx->position = pos;
}

int cfb_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len, bool enc) {
  unsigned char* p = gost89::update_begin(ctx, in, out, len, GOSTE_F_GAMMA_UPDATE);
  if (p == nullptr) return 0;
  if (!gost89::key_open(ctx, GOSTE_F_GAMMA_UPDATE)) return 0;
  cfb_run(ctx, p, len, enc);
  if (!gost89::key_close(ctx, GOSTE_F_GAMMA_UPDATE)) return 0;
  return len;
}

}  // namespace

int GOSTE_gamma_init(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox) {
  if (ctx == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (!gost89::init_keyed(ctx, key, iv, sbox)) {
    GOSTE_key_destroy(&ctx->key);
    return 0;
  }
  if (ctx->mode == 0) ctx->mode = GOSTE_MODE_GAMMA;
  if (!gost89::key_open(ctx, GOSTE_F_GAMMA_INIT)) return 0;
  {
    gost89::KeyWords kw(ctx->key.key);
    uint32_t n1 = ctx->N1, n2 = ctx->N2;
    // The encrypted IV gives the starting counters. The first gamma block is then made at once and
    // left in N1 and N2, with position 8 saying that all eight bytes are unused.
    gost89::encrypt(ctx->table, kw.k, n1, n2);
    ctx->N3 = n1;
    ctx->N4 = n2;
    step_counters(ctx->N3, ctx->N4);
    ctx->N1 = ctx->N3;
    ctx->N2 = ctx->N4;
    gost89::encrypt(ctx->table, kw.k, ctx->N1, ctx->N2);
    ctx->position = 8;
  }
  if (!gost89::key_close(ctx, GOSTE_F_GAMMA_INIT)) return 0;
  return 1;
}

int GOSTE_gamma_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len) {
  unsigned char* p = gost89::update_begin(ctx, in, out, len, GOSTE_F_GAMMA_UPDATE);
  if (p == nullptr) return 0;
  if (!gost89::key_open(ctx, GOSTE_F_GAMMA_UPDATE)) return 0;
  {
    gost89::KeyWords kw(ctx->key.key);
    const uint32_t* t = ctx->table;
    uint32_t n3 = ctx->N3, n4 = ctx->N4;
    int pos = ctx->position;
    int i = 0;
    while (pos > 0 && i < len) {
      // The index runs upwards while pos counts down: pos = 8 takes register byte 0 and pos = 3
      // takes byte 5.
      p[i++] ^= reg_byte(ctx->N1, ctx->N2, 8 - pos);
      pos--;
    }
    // Whole blocks, two at a time: the gamma goes to a scratch pair.
    for (; len - i >= 16; i += 16) {
      // The counters step once for each block, so the pair gets two different gamma blocks in
      // stream order. Whole blocks leave no gamma over, which is why N1 and N2 are not written
      // here.
      step_counters(n3, n4);
      uint32_t a = n3, b = n4;
      step_counters(n3, n4);
      uint32_t c = n3, d = n4;
      gost89::encrypt2(t, kw.k, a, b, c, d);
      store_le32(p + i, load_le32(p + i) ^ a);
      store_le32(p + i + 4, load_le32(p + i + 4) ^ b);
      store_le32(p + i + 8, load_le32(p + i + 8) ^ c);
      store_le32(p + i + 12, load_le32(p + i + 12) ^ d);
    }
    if (len - i >= 8) {
      step_counters(n3, n4);
      uint32_t a = n3, b = n4;
      gost89::encrypt(t, kw.k, a, b);
      store_le32(p + i, load_le32(p + i) ^ a);
      store_le32(p + i + 4, load_le32(p + i + 4) ^ b);
      i += 8;
    }
    for (; i < len; i++) {
      // The tail keeps its gamma in the context for the next call. On a freshly keyed context 20
      // bytes use the 8 prepared ones, one whole block and 4 bytes here, leaving position at 4.
      if (pos == 0) {
        step_counters(n3, n4);
        ctx->N1 = n3;
        ctx->N2 = n4;
        gost89::encrypt(t, kw.k, ctx->N1, ctx->N2);
        pos = 8;
      }
      p[i] ^= reg_byte(ctx->N1, ctx->N2, 8 - pos);
      pos--;
    }
    ctx->N3 = n3;
    ctx->N4 = n4;
    ctx->position = pos;
  }
  // The data is done: a re-masking failure destroys the key but keeps the count.
  gost89::key_close(ctx, GOSTE_F_GAMMA_UPDATE);
  return len;
}

int GOSTE_gamma_fb_init(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox) {
  if (ctx == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (!gost89::init_keyed(ctx, key, iv, sbox)) return 0;
  if (ctx->mode == 0) ctx->mode = GOSTE_MODE_GAMMA_FB;
  return 1;
}

int GOSTE_gamma_fb_encrypt(GOSTE* ctx, unsigned char* in, unsigned char* out, int len) {
  return cfb_update(ctx, in, out, len, true);
}

int GOSTE_gamma_fb_decrypt(GOSTE* ctx, unsigned char* in, unsigned char* out, int len) {
  return cfb_update(ctx, in, out, len, false);
}

int CP_GOSTE_gamma_fb_init(GOSTE* ctx, const unsigned char* key, const unsigned char* iv,
                           const unsigned char* sbox) {
  if (ctx == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (sbox == nullptr) sbox = CP_GOSTE_get_sbox();
  if (!GOSTE_gamma_fb_init(ctx, key, iv, sbox)) return 0;
  // The mode is set outright, not only when it is 0: GOSTE_init may have stored
  // GOSTE_MODE_CP_GAMMA_FB, for which GOSTE_update has no case.
  ctx->mode = GOSTE_MODE_GAMMA_FB | GOSTE_MODE_MESH | GOSTE_MODE_MESH_IV;
  return 1;
}

int CP_GOSTE_gamma_fb_encrypt(GOSTE* ctx, unsigned char* in, unsigned char* out, int len) {
  return _GOSTE_update(ctx, in, out, len, GOSTE_gamma_fb_encrypt);
}

int CP_GOSTE_gamma_fb_decrypt(GOSTE* ctx, unsigned char* in, unsigned char* out, int len) {
  return _GOSTE_update(ctx, in, out, len, GOSTE_gamma_fb_decrypt);
}

int _GOSTE_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len, GOSTE_MODE_OP op) {
  if (ctx == nullptr || in == nullptr || op == nullptr) return 0;
  if (!(ctx->mode & (GOSTE_MODE_MESH | GOSTE_MODE_MESH_IV))) return op(ctx, in, out, len);
  // Equal buffers are turned into the in-place form, where out stays null and only in moves
  // forward.
  if (out == in) out = nullptr;
  if (len == 0) return 0;
  int done = 0;
  for (;;) {
    // The count runs on across calls: with mesh_count at 1000, 100 bytes go as 24, a key change,
    // then 76, and the count ends at 76.
    int room = 1024 - ctx->mesh_count;
    int n = len < room ? len : room;
    int r = op(ctx, in, out, n);
    if (r != n) return done;
    done += r;
    if (out != nullptr) out += r;
    ctx->mesh_count += r;
    len -= r;
    // The key changes as soon as 1024 bytes are reached, even if this call has no more data.
    if (len > 0 || ctx->mesh_count >= 1024) {
      if (!CP_GOSTE_key_mesh(ctx)) return done;
    }
    ctx->mesh_count %= 1024;
    if (len == 0) return done;
    in += r;
  }
}

int CP_GOSTE_key_mesh(GOSTE* ctx) {
  if (ctx == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (ctx->table == nullptr) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_GAMMA_UPDATE, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    GOSTE_key_destroy(&ctx->key);
    return 0;
  }
  if (!gost89::key_open(ctx, GOSTE_F_GAMMA_UPDATE)) return 0;
  // K' = decryptECB(K, C); with bit 9 the register is encrypted under K'.
  unsigned char next[32];
  {
    gost89::KeyWords kw(ctx->key.key);
    for (int i = 0; i < 32; i += 16) {
      uint32_t a = load_le32(kMeshC + i), b = load_le32(kMeshC + i + 4);
      uint32_t c = load_le32(kMeshC + i + 8), d = load_le32(kMeshC + i + 12);
      gost89::decrypt2(ctx->table, kw.k, a, b, c, d);
      store_le32(next + i, a);
      store_le32(next + i + 4, b);
      store_le32(next + i + 8, c);
      store_le32(next + i + 12, d);
    }
  }
  // A context with the meshing bit alone, as CP_GOSTE_mac_init sets it, changes its key but keeps
  // its register.
  if (ctx->mode & GOSTE_MODE_MESH_IV) {
    gost89::KeyWords kw(next);
    // The counter mode carries its state in N3 and N4, the others in N1 and N2, so that is the
    // pair to encrypt.
    if ((ctx->mode & 0xFF) == GOSTE_MODE_GAMMA)
      gost89::encrypt(ctx->table, kw.k, ctx->N3, ctx->N4);
    else
      gost89::encrypt(ctx->table, kw.k, ctx->N1, ctx->N2);
  }
  // Loading the new key also computes its check and masks it, so the key opened above needs no
  // key_close on this path.
  int ok = GOSTE_KEY_init(&ctx->key, next);
  // The clear copy is wiped before the result is tested, so that both outcomes leave none behind.
  secure_zero(next, sizeof(next));
  if (!ok) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_GAMMA_UPDATE, ERR_R_INTERNAL_ERROR);
    GOSTE_key_destroy(&ctx->key);
    return 0;
  }
  return 1;
}

}  // namespace vorna
