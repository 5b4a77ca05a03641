// The GOST 28147-89 wrap of a 32-byte content key: a working key K' from the
// KEK (by mode), the 32-bit MAC of the CEK under K' started from the UKM, and
// the CEK in simple-substitution mode under K'.
#include <cstring>
#include <memory>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "publickey/gost_wrap.hpp"

namespace vorna {

namespace {

// Raw bytes without a terminator, so the length 4 is passed along with the label.
constexpr unsigned char kTc26WrapLabel[4] = {0x26, 0xBD, 0xB8, 0x78};

// Lets unique_ptr release the cipher context through GOSTE_free on every way out of the helpers
// below.
struct GosteFree {
  void operator()(GOSTE* g) const { GOSTE_free(g); }
};

// K' of the mode into kp; 1, 0 on failure, -1 for an unknown mode.
int working_key(const unsigned char* kek, const unsigned char* ukm, const unsigned char* sbox, int mode,
                unsigned char* kp) {
  switch (mode) {
    case CP_GOST_WRAP_SIMPLE:
      // kp[0] takes kek[31] and kp[31] takes kek[0]. The two buffers must not overlap, or the
      // second half would read bytes already replaced. The UKM and the S-box play no part in this
      // mode's key.
      for (int i = 0; i < 32; i++) kp[i] = kek[31 - i];
      return 1;
    case CP_GOST_WRAP_CRYPTOPRO:
      // The UKM comes before the KEK in this call, and its pointer result is turned into the 1 or
      // 0 of the other modes.
      return CP_GOSTE_key_diversify(ukm, kek, kp, sbox) != nullptr ? 1 : 0;
    // The UKM is read as an 8-byte seed, and the final 1 is R, the width of the counter in bytes.
    // The S-box does not enter this derivation; it matters only for the MAC and the encryption
    // that follow.
    case CP_GOST_WRAP_TC26:
      return KDF_TREE_GOSTR3411_2012_256(EVP_tc26_gost3411_2012_256(), kek, 32, kTc26WrapLabel, 4, ukm, 8, kp, 32,
                                         1);
    default:
      // Kept apart from 0 so that the callers can report an unknown algorithm rather than an
      // internal error.
      return -1;
  }
}

// The 4-byte MAC of the 32 bytes under K', its register started from the UKM.
bool wrap_mac(const unsigned char* kp, const unsigned char* ukm, const unsigned char* sbox,
              const unsigned char* data, unsigned char* mac) {
  std::unique_ptr<GOSTE, GosteFree> g(GOSTE_new());
  // The update must report all 32 bytes as processed. The 32 given to the final call counts bits,
  // which makes the 4 bytes of mac.
  return g != nullptr && GOSTE_mac_init_ex(g.get(), kp, ukm, sbox) && GOSTE_mac_update(g.get(), data, 32) == 32 &&
         GOSTE_mac_final(g.get(), mac, 32);
}

// Four blocks in simple-substitution mode, in the given direction.
bool wrap_ecb(const unsigned char* kp, const unsigned char* sbox, uint32_t direction, const unsigned char* in,
              unsigned char* out) {
  std::unique_ptr<GOSTE, GosteFree> g(GOSTE_new());
  // Working on a copy leaves the input unchanged and lets out be written only on success. The 4
  // blocks of 8 bytes fill it exactly.
  unsigned char buf[32];
  std::memcpy(buf, in, 32);
  const bool ok = g != nullptr && GOSTE_simple_subst_init(g.get(), direction, kp, sbox) &&
                  GOSTE_simple_subst_update(g.get(), buf, buf, 4) > 0;
  if (ok) std::memcpy(out, buf, 32);
  secure_zero(buf, sizeof buf);
  return ok;
}

}  // namespace

// Computes the MAC and the encrypted key into local buffers and copies them out together, so on
// failure neither output is touched. A null S-box is not refused here but handed on to the cipher
// calls.
int _CP_GOST_wrap(const unsigned char* cek, const unsigned char* kek, const unsigned char* ukm,
                  unsigned char* enc_cek, unsigned char* mac, const unsigned char* sbox, int mode) {
  constexpr int F = PKCS7_F_PKCS7_CEK_ENCRYPT;
  if (cek == nullptr || kek == nullptr || ukm == nullptr || enc_cek == nullptr || mac == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS7, F, PKCS7_R_INTERNAL_ERROR);
    return 0;
  }
  unsigned char kp[32];
  const int k = working_key(kek, ukm, sbox, mode, kp);
  if (k != 1) {
    // A failed derivation may already have written part of the key, so the buffer is wiped on this
    // path too.
    secure_zero(kp, sizeof kp);
    // A negative result means an unknown mode. A failed TC26 derivation carries the function code
    // that unwrapping uses, so the code alone does not tell the two directions apart.
    if (k < 0)
      VORNA_ERR(ERR_LIB_PKCS7, F, PKCS7_R_UNKNOWN_ALGORITHM);
    else
      VORNA_ERR(ERR_LIB_PKCS7, mode == CP_GOST_WRAP_TC26 ? PKCS7_F_PKCS7_CEK_DECRYPT : F, PKCS7_R_INTERNAL_ERROR);
    return 0;
  }
  unsigned char m[4];
  unsigned char enc[32];
  // The MAC covers the plain key, not the encrypted one. Both results are complete before any
  // output is written, so enc_cek may be the same buffer as cek.
  const bool ok = wrap_mac(kp, ukm, sbox, cek, m) && wrap_ecb(kp, sbox, 1, cek, enc);
  secure_zero(kp, sizeof kp);
  if (ok) {
    std::memcpy(mac, m, 4);
    std::memcpy(enc_cek, enc, 32);
  }
  secure_zero(m, sizeof m);
  secure_zero(enc, sizeof enc);
  if (!ok) {
    VORNA_ERR(ERR_LIB_PKCS7, F, PKCS7_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

// Reverses the wrap with the same KEK, UKM, S-box and mode. Returns 1 only when the MAC matched;
// in every other case cek keeps its old content.
int _CP_GOST_unwrap(const unsigned char* kek, const unsigned char* enc_cek, const unsigned char* mac,
                    const unsigned char* ukm, unsigned char* cek, const unsigned char* sbox, int mode) {
  constexpr int F = PKCS7_F_PKCS7_CEK_DECRYPT;
  if (kek == nullptr || enc_cek == nullptr || mac == nullptr || ukm == nullptr || cek == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS7, F, PKCS7_R_INTERNAL_ERROR);
    return 0;
  }
  unsigned char kp[32];
  const int k = working_key(kek, ukm, sbox, mode, kp);
  if (k != 1) {
    secure_zero(kp, sizeof kp);
    int reason = PKCS7_R_INTERNAL_ERROR;
    if (k < 0) reason = PKCS7_R_UNKNOWN_ALGORITHM;
    VORNA_ERR(ERR_LIB_PKCS7, F, reason);
    return 0;
  }
  // Decrypted into a local buffer; the caller's output sees it only after the
  // MAC matched.
  unsigned char plain[32];
  unsigned char m[4];
  // The order is the reverse of wrapping because the MAC is taken over the plain key. If
  // decryption fails, the MAC step is skipped and plain is never read unset.
  const bool ok = wrap_ecb(kp, sbox, 0, enc_cek, plain) && wrap_mac(kp, ukm, sbox, plain, m);
  secure_zero(kp, sizeof kp);
  // CRYPTO_memcmp takes a time that does not depend on where the bytes differ. Testing ok first
  // keeps an unfilled m out of the comparison.
  const bool match = ok && ::CRYPTO_memcmp(m, mac, 4) == 0;
  if (match) std::memcpy(cek, plain, 32);
  secure_zero(plain, sizeof plain);
  secure_zero(m, sizeof m);
  // A step that could not run is reported apart from a mismatch. A wrong KEK or UKM, or altered
  // data, normally shows up as the mismatch below.
  if (!ok) {
    VORNA_ERR(ERR_LIB_PKCS7, F, PKCS7_R_INTERNAL_ERROR);
    return 0;
  }
  if (!match) {
    VORNA_ERR(ERR_LIB_PKCS7, F, PKCS7_R_INTEGRITY_CHECK_FAILED);
    return 0;
  }
  return 1;
}

// The six functions from here on only fix the mode, and a key must be unwrapped in the mode it was
// wrapped in.
int CP_GOST_wrap_simple(const unsigned char* cek, const unsigned char* kek, const unsigned char* ukm,
                        unsigned char* enc_cek, unsigned char* mac, const unsigned char* sbox) {
  return _CP_GOST_wrap(cek, kek, ukm, enc_cek, mac, sbox, CP_GOST_WRAP_SIMPLE);
}
int CP_GOST_wrap(const unsigned char* cek, const unsigned char* kek, const unsigned char* ukm, unsigned char* enc_cek,
                 unsigned char* mac, const unsigned char* sbox) {
  return _CP_GOST_wrap(cek, kek, ukm, enc_cek, mac, sbox, CP_GOST_WRAP_CRYPTOPRO);
}
int TC26_GOST_wrap(const unsigned char* cek, const unsigned char* kek, const unsigned char* ukm,
                   unsigned char* enc_cek, unsigned char* mac, const unsigned char* sbox) {
  return _CP_GOST_wrap(cek, kek, ukm, enc_cek, mac, sbox, CP_GOST_WRAP_TC26);
}
// The unwrap functions start with the KEK, while the wrap functions start with the content key.
// All the pointers have compatible types, so the compiler will not notice swapped arguments.
int CP_GOST_unwrap_simple(const unsigned char* kek, const unsigned char* enc_cek, const unsigned char* mac,
                          const unsigned char* ukm, unsigned char* cek, const unsigned char* sbox) {
  return _CP_GOST_unwrap(kek, enc_cek, mac, ukm, cek, sbox, CP_GOST_WRAP_SIMPLE);
}
int CP_GOST_unwrap(const unsigned char* kek, const unsigned char* enc_cek, const unsigned char* mac,
                   const unsigned char* ukm, unsigned char* cek, const unsigned char* sbox) {
  return _CP_GOST_unwrap(kek, enc_cek, mac, ukm, cek, sbox, CP_GOST_WRAP_CRYPTOPRO);
}
int TC26_GOST_unwrap(const unsigned char* kek, const unsigned char* enc_cek, const unsigned char* mac,
                     const unsigned char* ukm, unsigned char* cek, const unsigned char* sbox) {
  return _CP_GOST_unwrap(kek, enc_cek, mac, ukm, cek, sbox, CP_GOST_WRAP_TC26);
}

}  // namespace vorna
