// Cipher parameters from outside: the bytes become a SEQUENCE value (as a
// decoded AlgorithmIdentifier carries it) and go through
// ASN1_TYPE_get_octetstring_oid and the GOST and RC2 parameter readers. No
// crash, no overread (the value is an exactly sized copy), the reported
// length agrees with what was copied, and a context that took parameters
// keys and encrypts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "publickey/evp_cipher.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return 0;
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(vorna::V_ASN1_SEQUENCE);
  if (s == nullptr || !::ASN1_STRING_set(s, data, static_cast<int>(size))) abort();
  vorna::ASN1_TYPE* t = vorna::ASN1_TYPE_new();
  vorna::ASN1_TYPE_set(t, vorna::V_ASN1_SEQUENCE, s);

  unsigned char buf[8];
  int nid = -1;
  const int n = vorna::ASN1_TYPE_get_octetstring_oid(t, buf, sizeof(buf), &nid);
  if (n < -1 || (n >= 0 && nid < 0)) abort();
  if (vorna::ASN1_TYPE_get_octetstring_oid(t, nullptr, 0, nullptr) != n) abort();

  static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const vorna::EVP_CIPHER* ciphers[] = {vorna::EVP_cp_gost28147_89_cfb(), vorna::EVP_tc26_gost28147_89_ofb(),
                                        vorna::EVP_rc2_cbc()};
  for (const vorna::EVP_CIPHER* ci : ciphers) {
    vorna::EVP_CIPHER_CTX ctx;
    vorna::EVP_CIPHER_CTX_init(&ctx);
    vorna::EVP_DecryptInit(&ctx, ci, nullptr, nullptr);
    const int r = vorna::EVP_CIPHER_asn1_to_param(&ctx, t);
    if (r != -1 && r != ctx.cipher->iv_len) abort();
    if (r > 0) {
      vorna::EVP_DecryptInit(&ctx, nullptr, key, nullptr);
      unsigned char out[48];
      int l = 0;
      vorna::EVP_DecryptUpdate(&ctx, out, &l, key, 32);
      vorna::EVP_DecryptFinal(&ctx, out + l, &l);
    }
    vorna::EVP_CIPHER_CTX_cleanup(&ctx);
  }
  vorna::ASN1_TYPE_free(t);
  vorna::CADB_clear_error();
  return 0;
}
