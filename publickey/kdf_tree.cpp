// KDF_TREE_GOSTR3411_2012_256 of R 50.1.113-2016 (RFC 7836) over HMAC.
#include <cstring>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "publickey/gost_wrap.hpp"
#include "publickey/hmac.hpp"

namespace vorna {

// Block i is the HMAC under key of counter i, label, a zero byte, seed and the output length in
// bits; the blocks from i = 1 are joined and cut to out_len. R is the counter's width in bytes. A
// null label or seed is left out, and an out_len of 0 succeeds with nothing written.
int KDF_TREE_GOSTR3411_2012_256(const EVP_MD* md, const unsigned char* key, int key_len, const unsigned char* label,
                                int label_len, const unsigned char* seed, int seed_len, unsigned char* out,
                                int out_len, int R) {
  // The cap on out_len keeps the bit count within 32 bits: 0x1FFFFFFF * 8 is 0xFFFFFFF8.
  if (md == nullptr || key == nullptr || out == nullptr || key_len < 0 || out_len < 0 || R < 1 || R > 4 ||
      (label != nullptr && label_len < 0) || (seed != nullptr && seed_len < 0) || md->md_size < 1 ||
      md->md_size > EVP_MAX_MD_SIZE || out_len > 0x1FFFFFFF) {
    VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_ENCRYPT, PKCS7_R_INTERNAL_ERROR);
    return 0;
  }
  // [L]: the output length in bits, big-endian in the fewest of 1..4 bytes.
  const uint32_t L = static_cast<uint32_t>(out_len) * 8;
  // For 64 output bytes L is 512, or 0x0200, so two bytes 02 00 are hashed.
  const int l_len = L <= 0xFF ? 1 : L <= 0xFFFF ? 2 : L <= 0xFFFFFF ? 3 : 4;
  unsigned char lbytes[4];
  for (int i = 0; i < l_len; i++) lbytes[i] = static_cast<unsigned char>(L >> (8 * (l_len - 1 - i)));

  HMAC_CTX h;
  std::memset(&h, 0, sizeof h);
  unsigned char block[EVP_MAX_MD_SIZE];
  const int md_size = md->md_size;
  int ok = 1;
  int done = 0;
  for (uint32_t i = 1; done < out_len; i++) {
    unsigned char counter[4];
    for (int j = 0; j < R; j++) counter[j] = static_cast<unsigned char>(i >> (8 * (R - 1 - j)));
    const unsigned char zero = 0;
    unsigned int n = 0;
    // The context is keyed anew for each block because HMAC_Final wipes the pads.
    if (!HMAC_Init(&h, key, key_len, md) || !HMAC_Update(&h, counter, static_cast<size_t>(R)) ||
        (label != nullptr && !HMAC_Update(&h, label, static_cast<size_t>(label_len))) ||
        !HMAC_Update(&h, &zero, 1) || (seed != nullptr && !HMAC_Update(&h, seed, static_cast<size_t>(seed_len))) ||
        !HMAC_Update(&h, lbytes, static_cast<size_t>(l_len)) || !HMAC_Final(&h, block, &n) ||
        static_cast<int>(n) != md_size) {
      ok = 0;
      break;
    }
    // The last block may be cut: 40 bytes from a 32-byte digest take 32, then 8.
    const int take = out_len - done > md_size ? md_size : out_len - done;
    std::memcpy(out + done, block, static_cast<size_t>(take));
    done += take;
  }
  HMAC_cleanup(&h);
  secure_zero(&h, sizeof h);
  secure_zero(block, sizeof block);
  if (!ok) {
    // Blocks written before the failure are key material, so the whole output is cleared.
    secure_zero(out, static_cast<size_t>(out_len));
    VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_ENCRYPT, PKCS7_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace vorna
