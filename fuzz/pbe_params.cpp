// PBE AlgorithmIdentifiers from outside (encrypted PKCS#8 keys, PKCS#12
// bags): the PBEPARAM, PBE2PARAM and PBKDF2PARAM codecs, then the key
// generators through EVP_PBE_CipherInit and a decryption of a few bytes.
// Iteration counts above 64 are not run (only their cost grows). No crash,
// no overread, no leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/startup.hpp"
#include "core/x509_algor.hpp"
#include "publickey/p12_crypt.hpp"
#include "publickey/p5_pbe.hpp"

namespace {

constexpr long kMaxIter = 64;

long seq_iter(const vorna::ASN1_TYPE* t, bool pbes2) {
  if (t == nullptr || t->type != vorna::V_ASN1_SEQUENCE || t->value.asn1_string == nullptr) return 0;
  const unsigned char* p = ::ASN1_STRING_get0_data(t->value.asn1_string);
  const long n = ::ASN1_STRING_length(t->value.asn1_string);
  long iter = 0;
  if (!pbes2) {
    vorna::PBEPARAM* pbe = vorna::d2i_PBEPARAM(nullptr, &p, n);
    if (pbe != nullptr) iter = ::ASN1_INTEGER_get(pbe->iter);
    vorna::PBEPARAM_free(pbe);
    return iter;
  }
  vorna::PBE2PARAM* pbe2 = vorna::d2i_PBE2PARAM(nullptr, &p, n);
  if (pbe2 != nullptr && pbe2->keyfunc->parameter != nullptr &&
      pbe2->keyfunc->parameter->type == vorna::V_ASN1_SEQUENCE) {
    const ::ASN1_STRING* s = pbe2->keyfunc->parameter->value.asn1_string;
    const unsigned char* q = ::ASN1_STRING_get0_data(s);
    vorna::PBKDF2PARAM* kdf = vorna::d2i_PBKDF2PARAM(nullptr, &q, ::ASN1_STRING_length(s));
    if (kdf != nullptr) iter = ::ASN1_INTEGER_get(kdf->iter);
    vorna::PBKDF2PARAM_free(kdf);
  }
  vorna::PBE2PARAM_free(pbe2);
  return iter;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> der(data, data + size);
  // The three codecs on the raw bytes, re-encoded when they decode.
  {
    const unsigned char* p = der.data();
    vorna::PBEPARAM* a = vorna::d2i_PBEPARAM(nullptr, &p, static_cast<long>(size));
    if (a != nullptr) vorna::i2d_PBEPARAM(a, nullptr);
    vorna::PBEPARAM_free(a);
    p = der.data();
    vorna::PBE2PARAM* b = vorna::d2i_PBE2PARAM(nullptr, &p, static_cast<long>(size));
    if (b != nullptr) vorna::i2d_PBE2PARAM(b, nullptr);
    vorna::PBE2PARAM_free(b);
    p = der.data();
    vorna::PBKDF2PARAM* c = vorna::d2i_PBKDF2PARAM(nullptr, &p, static_cast<long>(size));
    if (c != nullptr) vorna::i2d_PBKDF2PARAM(c, nullptr);
    vorna::PBKDF2PARAM_free(c);
  }
  // An AlgorithmIdentifier through the registry.
  const unsigned char* p = der.data();
  vorna::X509_ALGOR* a = vorna::d2i_X509_ALGOR(nullptr, &p, static_cast<long>(size));
  if (a != nullptr) {
    const bool pbes2 = vorna::OBJ_obj2nid(a->algorithm) == vorna::NID_PBES2;
    if (seq_iter(a->parameter, pbes2) <= kMaxIter) {
      static const unsigned char ct[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      unsigned char* out = nullptr;
      int n = 0;
      if (vorna::PKCS12_pbe_crypt(a, "secret12", -1, ct, sizeof ct, &out, &n, 0) != nullptr) std::free(out);
    }
    vorna::X509_ALGOR_free(a);
  }
  vorna::CADB_clear_error();
  return 0;
}
