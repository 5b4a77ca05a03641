// The GOST 28147-89 cipher records over the GOSTE context: simple
// substitution, gamma, gamma with feedback (and its older fixed-S-box
// variant), the CryptoPro and TC26 CFB ciphers with key meshing, and the two
// gamma ciphers with key meshing; with the Gost28147-89-Parameters codec.
#include <cstring>

#include "core/obj_mac.hpp"
#include "publickey/evp_cipher.hpp"

namespace vorna {
namespace {

// The fixed S-box of the older RUS-GAMMAR variant. No standard publishes it:
// it is derived from "libvorna/SelTab" by the procedure of the toolkit's own
// sets (symmetric/gost89_sbox.cpp), printed by tools/gen_gost89_sbox.py.
alignas(64) const unsigned char kSelTab[64] = {
    0xd1, 0xd4, 0x58, 0xd9, 0x49, 0x48, 0xa1, 0x02, 0x36, 0xbe, 0x9e, 0xa6, 0x50, 0x1b, 0x02, 0x74,
    0xfa, 0x5c, 0x89, 0xb5, 0x07, 0x09, 0xd0, 0xc0, 0xb3, 0x91, 0xb7, 0x81, 0x9b, 0xed, 0x2a, 0x1f,
    0xac, 0xff, 0x7d, 0x5b, 0x8e, 0x85, 0x15, 0x47, 0x72, 0xc7, 0x36, 0x3c, 0x24, 0x26, 0xff, 0x2e,
    0xef, 0x63, 0x64, 0xfa, 0xc5, 0xa0, 0xcc, 0x9d, 0x18, 0x72, 0x43, 0xe8, 0x6d, 0x3a, 0xeb, 0x63,
};

// The static_assert after the records ties this number to the real struct: if GOSTE outgrows 280
// bytes, or outgrows the EVP_CIPHER_STATE it is stored in, the build stops.
constexpr int kGostCtxSize = 280;

GOSTE* state(EVP_CIPHER_CTX* ctx) { return &ctx->c.gost; }

// The GOST functions work in place on out after copying in there, so they
// never write through in when out differs from it.
unsigned char* src(const unsigned char* in) { return const_cast<unsigned char*>(in); }

// Steps 2 and 3 of every init but RUS-CHANGE's: the default S-box of the
// ciphers that take theirs from the context, then the IV.
void take_iv(EVP_CIPHER_CTX* ctx, const unsigned char* iv, const unsigned char* (*default_sbox)()) {
  // A table already in the context wins, for example one chosen by
  // CP_gost28147_89_get_asn1_params; the default only fills an empty slot and then stays there for
  // later inits of the same context.
  if (default_sbox != nullptr && ctx->sbox == nullptr) ctx->sbox = default_sbox();
  // Exactly 8 bytes are read, the iv_len of each record that comes through here. A null iv keeps
  // the one stored earlier, so the copy below rewinds the working IV to the same start.
  if (iv != nullptr) std::memcpy(ctx->oiv, iv, 8);
  std::memcpy(ctx->iv, ctx->oiv, 8);
}

// This mode has no IV, so that argument is ignored, and a call without a key leaves the context as
// it was. The direction is fixed here, at keying time, which is why ecb_do does not look at it.
void ecb_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char*, int enc) {
  if (key == nullptr) return;
  GOSTE_clean(state(ctx));
  GOSTE_simple_subst_init(state(ctx), enc ? 1 : 0, key, nullptr);
}

// The IV may come in an earlier call than the key: take_iv stores it in oiv even when key is null,
// and the keyed call reads it from there, not from its own iv argument. The other IV-taking inits
// work the same way.
void gamma_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv, nullptr);
  if (key == nullptr) return;
  GOSTE_clean(state(ctx));
  GOSTE_gamma_init(state(ctx), key, ctx->oiv, nullptr);
}

// The direction argument is unused because gfb_do picks encryption or decryption from ctx->encrypt
// on each call.
void gfb_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv, nullptr);
  if (key == nullptr) return;
  GOSTE_clean(state(ctx));
  GOSTE_gamma_fb_init(state(ctx), key, ctx->oiv, nullptr);
}

void gfb_old_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv, nullptr);
  if (key == nullptr) return;
  GOSTE_clean(state(ctx));
  // The S-box is the sole difference from gfb_init. It goes into the state here, so both variants
  // can share gfb_do.
  GOSTE_gamma_fb_init(state(ctx), key, ctx->oiv, kSelTab);
}

void cp_cfb_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv, CP_GOSTE_get_sbox);
  if (key == nullptr) return;
  GOSTE_clean(state(ctx));
  // take_iv has to run first: it fills ctx->sbox when no parameter set was chosen, and that
  // pointer is passed on here.
  CP_GOSTE_gamma_fb_init(state(ctx), key, ctx->oiv, ctx->sbox);
}

void meshed_gamma(EVP_CIPHER_CTX* ctx, const unsigned char* key) {
  GOSTE_clean(state(ctx));
  // The meshing flags are added to the mode after keying, and only if keying reports success, so a
  // failed init does not leave them switched on by this line.
  if (GOSTE_gamma_init(state(ctx), key, ctx->oiv, ctx->sbox)) state(ctx)->mode |= GOSTE_MODE_MESH | GOSTE_MODE_MESH_IV;
}

void cp_ofb_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv, CP_GOSTE_get_sbox);
  if (key != nullptr) meshed_gamma(ctx, key);
}

void tc26_ofb_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
  take_iv(ctx, iv, TC26_GOSTE_get_sbox_B);
  if (key != nullptr) meshed_gamma(ctx, key);
}

// Turns a processed byte count into the 1 or 0 of the EVP interface. Only a full count passes: for
// len 16, a result of 16 gives 1, while 8 or -1 gives 0.
int done(int r, unsigned int len) { return r == static_cast<int>(len) ? 1 : 0; }

int ecb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  return done(_GOSTE_simple_subst_update(state(ctx), src(in), out, static_cast<int>(len)), len);
}

// Gamma is XORed onto the data, so the same call both encrypts and decrypts and the direction is
// not consulted.
int gamma_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  return done(GOSTE_gamma_update(state(ctx), src(in), out, static_cast<int>(len)), len);
}

// Feedback is taken from the ciphertext, which is the output when encrypting and the input when
// decrypting, so the two directions need separate routines.
int gfb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  const int n = static_cast<int>(len);
  return done(ctx->encrypt ? GOSTE_gamma_fb_encrypt(state(ctx), src(in), out, n)
                           : GOSTE_gamma_fb_decrypt(state(ctx), src(in), out, n),
              len);
}

int cp_cfb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  const int n = static_cast<int>(len);
  return done(ctx->encrypt ? CP_GOSTE_gamma_fb_encrypt(state(ctx), src(in), out, n)
                           : CP_GOSTE_gamma_fb_decrypt(state(ctx), src(in), out, n),
              len);
}

int ofb_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len) {
  return done(GOSTE_update(state(ctx), src(in), out, static_cast<int>(len)), len);
}

void gost_cleanup(EVP_CIPHER_CTX* ctx) { GOSTE_clean(state(ctx)); }

// The 8-byte block size applies to this mode alone. The records below declare a block size of 1,
// as stream modes do, so they take data of any length without padding.
constexpr EVP_CIPHER kRusEcb = {NID_RUS_CHANGE, 8, 32, 0, ecb_init, ecb_do, gost_cleanup, kGostCtxSize,
                                EVP_CIPHER_set_asn1_iv, EVP_CIPHER_get_asn1_iv, 0};
constexpr EVP_CIPHER kRusGamma = {NID_RUS_GAMMA, 1, 32, 8, gamma_init, gamma_do, gost_cleanup, kGostCtxSize,
                                  EVP_CIPHER_set_asn1_iv, EVP_CIPHER_get_asn1_iv, 0};
constexpr EVP_CIPHER kRusGfb = {NID_RUS_GAMMAR, 1, 32, 8, gfb_init, gfb_do, gost_cleanup, kGostCtxSize,
                                EVP_CIPHER_set_asn1_iv, EVP_CIPHER_get_asn1_iv, 0};
// Carries the same NID as kRusGfb, so the NID alone cannot tell the two apart; a caller gets this
// variant through EVP_rus_gfb_old.
constexpr EVP_CIPHER kRusGfbOld = {NID_RUS_GAMMAR, 1, 32, 8, gfb_old_init, gfb_do, gost_cleanup, kGostCtxSize,
                                   EVP_CIPHER_set_asn1_iv, EVP_CIPHER_get_asn1_iv, 0};
constexpr EVP_CIPHER kCpCfb = {NID_RUS_GAMMAR_CP, 1, 32, 8, cp_cfb_init, cp_cfb_do, gost_cleanup, kGostCtxSize,
                               CP_gost28147_89_set_asn1_params, CP_gost28147_89_get_asn1_params,
                               NID_CryptoPro_Gost28147_89_A_ParamSet};
// Shares its init and update functions with kCpCfb; only the NID and the last field differ.
constexpr EVP_CIPHER kTc26Cfb = {NID_GOST_28147_89_ParamSetISO, 1, 32, 8, cp_cfb_init, cp_cfb_do, gost_cleanup,
                                 kGostCtxSize, CP_gost28147_89_set_asn1_params, CP_gost28147_89_get_asn1_params,
                                 NID_gost_28147_param_Z};
constexpr EVP_CIPHER kCpOfb = {0, 1, 32, 8, cp_ofb_init, ofb_do, gost_cleanup, kGostCtxSize,
                               CP_gost28147_89_set_asn1_params, CP_gost28147_89_get_asn1_params, 0};
constexpr EVP_CIPHER kTc26Ofb = {0, 1, 32, 8, tc26_ofb_init, ofb_do, gost_cleanup, kGostCtxSize,
                                 CP_gost28147_89_set_asn1_params, CP_gost28147_89_get_asn1_params, 0};

static_assert(kGostCtxSize >= static_cast<int>(sizeof(GOSTE)) && sizeof(GOSTE) <= sizeof(EVP_CIPHER_STATE));

}  // namespace

const EVP_CIPHER* EVP_rus_ecb() { return &kRusEcb; }
const EVP_CIPHER* EVP_rus_gamma() { return &kRusGamma; }
const EVP_CIPHER* EVP_rus_gfb() { return &kRusGfb; }
const EVP_CIPHER* EVP_rus_gfb_old() { return &kRusGfbOld; }
const EVP_CIPHER* EVP_cp_gost28147_89_cfb() { return &kCpCfb; }
const EVP_CIPHER* EVP_tc26_gost28147_89_cfb() { return &kTc26Cfb; }
const EVP_CIPHER* EVP_cp_gost28147_89_ofb() { return &kCpOfb; }
const EVP_CIPHER* EVP_tc26_gost28147_89_ofb() { return &kTc26Ofb; }
const unsigned char* EVP_rus_gfb_old_sbox() { return kSelTab; }

// Writes oiv, the starting IV, since the other side must begin from that value, together with the
// NID of the S-box in use.
int CP_gost28147_89_set_asn1_params(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  if (ctx == nullptr || ctx->cipher == nullptr || type == nullptr) return 0;
  return ASN1_TYPE_set_octetstring_oid(type, ctx->oiv, ctx->cipher->iv_len, CP_GOSTE_sbox2nid(ctx->sbox));
}

// Call this before the init that brings the key: it changes only oiv, iv and sbox in the context,
// and the cipher state picks these up when it is keyed. Returns the IV length on success, 0 for a
// null argument or a context without a cipher, and -1 for unusable parameters.
int CP_gost28147_89_get_asn1_params(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type) {
  if (ctx == nullptr || ctx->cipher == nullptr || type == nullptr) return 0;
  const int l = ctx->cipher->iv_len;
  int nid = 0;
  const int n = ASN1_TYPE_get_octetstring_oid(type, ctx->oiv, l, &nid);
  // The IV must have exactly the cipher's length: with iv_len 8, a result of 4 gives -1 and the
  // working IV is not touched.
  if (n != l) return -1;
  std::memcpy(ctx->iv, ctx->oiv, static_cast<size_t>(l));
  if (nid == NID_undef) return -1;
  // An unknown set leaves NULL: init then takes the default.
  ctx->sbox = CP_GOSTE_nid2sbox(nid);
  return l;
}

}  // namespace vorna
