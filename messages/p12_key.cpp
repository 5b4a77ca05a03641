// The PKCS#12 key derivation (RFC 7292 appendix B) over the toolkit's
// digests, the password and name conversions to and from UCS-2 big-endian,
// and the PBE key-and-IV generator with its registrations.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "keystore/cadb_err.hpp"
#include "messages/pkcs12.hpp"
#include "publickey/evp_pbe.hpp"
#include "publickey/evp_sig.hpp"
#include "publickey/p5_pbe.hpp"

namespace vorna {

namespace {

// A heap buffer overwritten with zeros before it is released.
class WipedBytes {
 public:
  // A size of 0 still allocates one byte, so a null from get() can only mean that memory ran out.
  explicit WipedBytes(size_t n) : n_(n), p_(static_cast<unsigned char*>(std::calloc(n == 0 ? 1 : n, 1))) {}
  ~WipedBytes() {
    if (p_ != nullptr) {
      secure_zero(p_, n_);
      std::free(p_);
    }
  }
  // A copy would hold the same pointer, and the second destructor would wipe and free memory
  // already released.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  unsigned char* get() const { return p_; }

 private:
  size_t n_;
  unsigned char* p_;
};

// Fills dst (len bytes) with src (srclen > 0 bytes) repeated.
void fill_repeated(unsigned char* dst, size_t len, const unsigned char* src, size_t srclen) {
  for (size_t i = 0; i < len; ++i) dst[i] = src[i % srclen];
}

}  // namespace

// The returned pointer and *uni are the same buffer, which the caller frees once. The length
// includes the two-byte terminator: "ab" becomes 00 61 00 62 00 00 with *unilen 6, while an empty
// or null password gives 0.
unsigned char* asc2uni(const char* asc, int asclen, unsigned char** uni, int* unilen) {
  if (asc != nullptr && asclen == -1) asclen = static_cast<int>(std::strlen(asc));
  if (asc == nullptr || asclen <= 0) {
    // The empty password contributes no bytes, not even a terminator.
    auto* none = static_cast<unsigned char*>(std::calloc(2, 1));
    if (none == nullptr) {
      VORNA_ERR(ERR_LIB_CADB, CADB_F_ASC2UNI, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
    if (unilen != nullptr) *unilen = 0;
    if (uni != nullptr) *uni = none;
    return none;
  }
  int n = 0;
  char* u = convert_to_unicode(asc, asclen, &n);
  // The upper limit keeps n + 2, the length reported below, within an int.
  if (u == nullptr || n < 0 || n > INT_MAX - 2) {
    std::free(u);
    VORNA_ERR(ERR_LIB_CADB, CADB_F_ASC2UNI, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n) + 2));
  if (out == nullptr) {
    // The converted text may be a password, so it is wiped before its memory goes back to the
    // heap.
    secure_zero(u, static_cast<size_t>(n));
    std::free(u);
    VORNA_ERR(ERR_LIB_CADB, CADB_F_ASC2UNI, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  std::memcpy(out, u, static_cast<size_t>(n));
  out[n] = 0;
  out[n + 1] = 0;
  secure_zero(u, static_cast<size_t>(n));
  std::free(u);
  if (unilen != nullptr) *unilen = n + 2;
  if (uni != nullptr) *uni = out;
  return out;
}

char* uni2asc(const unsigned char* uni, int unilen) {
  if (uni == nullptr || unilen < 0) unilen = 0;
  // Removes one terminator pair if there is one, so text is accepted with or without it: 00 61 00
  // 00 has its length cut from 4 to 2.
  if (unilen >= 2 && uni[unilen - 1] == 0 && uni[unilen - 2] == 0) unilen -= 2;
  if (unilen == 0) {
    auto* empty = static_cast<char*>(std::calloc(1, 1));
    if (empty == nullptr) VORNA_ERR(ERR_LIB_CADB, CADB_F_UNI2ASC, ERR_R_MALLOC_FAILURE);
    return empty;
  }
  int n = 0;
  char* out = convert_from_unicode(reinterpret_cast<const char*>(uni), unilen, &n);
  if (out == nullptr) VORNA_ERR(ERR_LIB_CADB, CADB_F_UNI2ASC, ERR_R_MALLOC_FAILURE);
  return out;
}

int PKCS12_key_gen_asc(const char* pass, int passlen, const unsigned char* salt, int saltlen, int id, int iter, int n,
                       unsigned char* out, const EVP_MD* md_type) {
  unsigned char* uni = nullptr;
  int unilen = 0;
  if (asc2uni(pass, passlen, &uni, &unilen) == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_KEY_GEN_ASC, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const int r = PKCS12_key_gen_uni(uni, unilen, salt, saltlen, id, iter, n, out, md_type);
  // unilen is the full size of the converted password, terminator included, so nothing of it is
  // left behind.
  secure_zero(uni, static_cast<size_t>(unilen));
  std::free(uni);
  return r;
}

// Derives n bytes in steps of one digest. Different id values give unrelated output from the same
// password and salt. With n of 0 it succeeds and writes nothing, which covers ciphers without an
// IV.
int PKCS12_key_gen_uni(const unsigned char* pass, int passlen, const unsigned char* salt, int saltlen, int id, int iter,
                       int n, unsigned char* out, const EVP_MD* md_type) {
  if (md_type == nullptr || md_type->block_size <= 0 || md_type->md_size <= 0 || n < 0 || (n > 0 && out == nullptr) ||
      passlen < 0 || saltlen < 0 || (passlen > 0 && pass == nullptr) || (saltlen > 0 && salt == nullptr)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_KEY_GEN_UNI, PKCS12_R_KEY_GEN_ERROR);
    return 0;
  }
  if (iter < 1) iter = 1;
  const size_t v = static_cast<size_t>(md_type->block_size);
  const size_t u = static_cast<size_t>(md_type->md_size);
  // Rounds up to whole blocks of v bytes. With v = 64, an 8-byte salt gives 64 * ((8 + 63) / 64) =
  // 64, and an empty one gives 0. The password length is rounded the same way.
  const size_t slen = v * ((static_cast<size_t>(saltlen) + v - 1) / v);
  const size_t plen = v * ((static_cast<size_t>(passlen) + v - 1) / v);
  const size_t ilen = slen + plen;
  // One working area for D, I, A and B: nothing is allocated per round.
  WipedBytes work(v + ilen + u + v);
  if (work.get() == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_KEY_GEN_UNI, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  unsigned char* d = work.get();
  unsigned char* i_buf = d + v;
  unsigned char* a = i_buf + ilen;
  unsigned char* b = a + u;
  std::memset(d, id & 0xff, v);
  if (slen > 0) fill_repeated(i_buf, slen, salt, static_cast<size_t>(saltlen));
  if (plen > 0) fill_repeated(i_buf + slen, plen, pass, static_cast<size_t>(passlen));

  EVP_MD_CTX ctx;
  // Must be zeroed before first use, also because the cleanup below runs even when n is 0 and no
  // digest was started.
  std::memset(&ctx, 0, sizeof ctx);
  bool ok = true;
  size_t left = static_cast<size_t>(n);
  while (left > 0 && ok) {
    unsigned int len = 0;
    ok = EVP_DigestInit(&ctx, md_type) == 1 && EVP_DigestUpdate(&ctx, d, v) == 1 &&
         EVP_DigestUpdate(&ctx, i_buf, ilen) == 1 && EVP_DigestFinal(&ctx, a, &len) == 1;
    for (int j = 1; ok && j < iter; ++j)
      ok = EVP_DigestInit(&ctx, md_type) == 1 && EVP_DigestUpdate(&ctx, a, u) == 1 &&
           EVP_DigestFinal(&ctx, a, &len) == 1;
    if (!ok) break;
    // For n = 24 and a 20-byte digest, the first round copies 20 bytes and the second 4.
    const size_t take = left < u ? left : u;
    std::memcpy(out, a, take);
    out += take;
    left -= take;
    // Leaving here skips the update of I, which only a further round would need.
    if (left == 0) break;
    fill_repeated(b, v, a, u);
    // Each v-byte block of I becomes (block + B + 1) mod 2^(8v).
    for (size_t off = 0; off < ilen; off += v) {
      // Starting the carry at 1 supplies the + 1. Bytes are added from the last to the first, as
      // big-endian numbers: ff + 01 + 1 = 101 hex stores 01 and carries 1. The carry left after
      // the first byte is dropped, which gives the modulus.
      unsigned int carry = 1;
      for (size_t k = v; k-- > 0;) {
        carry += static_cast<unsigned int>(i_buf[off + k]) + b[k];
        i_buf[off + k] = static_cast<unsigned char>(carry);
        carry >>= 8;
      }
    }
  }
  EVP_MD_CTX_cleanup(&ctx);
  secure_zero(&ctx, sizeof ctx);
  if (!ok) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_KEY_GEN_UNI, PKCS12_R_KEY_GEN_ERROR);
    return 0;
  }
  return 1;
}

int PKCS12_PBE_keyivgen(EVP_CIPHER_CTX* ctx, const char* pass, int passlen, ASN1_TYPE* param,
                        const EVP_CIPHER* cipher, const EVP_MD* md, int en_de) {
  if (param == nullptr || param->type != V_ASN1_SEQUENCE || param->value.asn1_string == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, 0, EVP_R_DECODE_ERROR);
    return 0;
  }
  const unsigned char* p = ::ASN1_STRING_get0_data(param->value.asn1_string);
  PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &p, ::ASN1_STRING_length(param->value.asn1_string));
  if (pbe == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, 0, EVP_R_DECODE_ERROR);
    return 0;
  }
  // key and iv are fixed arrays on the stack, so this must reject longer lengths before anything
  // is derived into them.
  if (cipher == nullptr || md == nullptr || cipher->key_len > EVP_MAX_KEY_LENGTH || cipher->iv_len > EVP_MAX_IV_LENGTH) {
    PBEPARAM_free(pbe);
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PBE_KEYIVGEN, PKCS12_R_KEY_GEN_ERROR);
    return 0;
  }
  // A missing count means 1, the default in the PKCS#12 parameters; PKCS12_key_gen_uni also raises
  // anything below 1 to 1.
  const int iter = pbe->iter == nullptr ? 1 : static_cast<int>(::ASN1_INTEGER_get(pbe->iter));
  const unsigned char* salt = pbe->salt != nullptr ? ::ASN1_STRING_get0_data(pbe->salt) : nullptr;
  const int saltlen = pbe->salt != nullptr ? ::ASN1_STRING_length(pbe->salt) : 0;
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  int ok = 1;
  // Key and IV come from the same password, salt and count; only the id differs, which keeps the
  // two independent.
  if (!PKCS12_key_gen_asc(pass, passlen, salt, saltlen, PKCS12_KEY_ID, iter, cipher->key_len, key, md)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PBE_KEYIVGEN, PKCS12_R_KEY_GEN_ERROR);
    ok = 0;
  } else if (!PKCS12_key_gen_asc(pass, passlen, salt, saltlen, PKCS12_IV_ID, iter, cipher->iv_len, iv, md)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PBE_KEYIVGEN, PKCS12_R_IV_GEN_ERROR);
    ok = 0;
  } else {
    EVP_CipherInit(ctx, cipher, key, iv, en_de);
  }
  PBEPARAM_free(pbe);
  // Reached on success and on failure of either derivation, so a key already derived is wiped even
  // when the IV fails.
  secure_zero(key, sizeof key);
  secure_zero(iv, sizeof iv);
  return ok;
}

// Ties each algorithm NID to a cipher and digest with one shared generator. The generator takes
// key and IV lengths from the cipher and block and digest sizes from the digest, so the GOST
// entries need no code of their own. It has to run before these NIDs are looked up.
void PKCS12_PBE_add() {
  EVP_PBE_alg_add(NID_pbeWithSHA1And128BitRC4, EVP_rc4(), EVP_sha1(), PKCS12_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithSHA1And40BitRC4, EVP_rc4_40(), EVP_sha1(), PKCS12_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithSHA1And3_KeyTripleDES_CBC, EVP_des_ede3_cbc(), EVP_sha1(), PKCS12_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithSHA1And2_KeyTripleDES_CBC, EVP_des_ede_cbc(), EVP_sha1(), PKCS12_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithSHA1And128BitRC2_CBC, EVP_rc2_cbc(), EVP_sha1(), PKCS12_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithSHA1And40BitRC2_CBC, EVP_rc2_40_cbc(), EVP_sha1(), PKCS12_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithR3411AndGOST, EVP_rus_gfb(), EVP_rus_hash(), PKCS12_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithR3411AndGost28147, EVP_cp_gost28147_89_cfb(), EVP_rus_hash(), PKCS12_PBE_keyivgen);
}

}  // namespace vorna
