// FORM_SIGN ::= SEQUENCE { signatureAlgorithm AlgorithmIdentifier,
//                          signature BIT STRING }
#include <climits>
#include <cstdlib>

#include "appservices/form.hpp"
#include "core/asn1_frame.hpp"
#include "core/asn1_lib.hpp"
#include "core/err.hpp"

namespace vorna {
namespace {

::ASN1_STRING* d2i_bit_string(::ASN1_STRING** a, const unsigned char** pp, long length) {
  // Fixes the tag arguments so that the bit string reader has the signature f.member expects in
  // d2i_FORM_SIGN.
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING);
}

}  // namespace

FORM_SIGN* FORM_SIGN_new() {
  // Zeroed memory leaves a member that could not be made NULL, so FORM_SIGN_free can take a
  // half-built record.
  auto* s = static_cast<FORM_SIGN*>(std::calloc(1, sizeof(FORM_SIGN)));
  if (s != nullptr) {
    s->algorithm = X509_ALGOR_new();
    s->signature = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
    if (s->algorithm != nullptr && s->signature != nullptr) return s;
    FORM_SIGN_free(s);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_FORM_SIGN_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void FORM_SIGN_free(FORM_SIGN* s) {
  if (s == nullptr) return;
  X509_ALGOR_free(s->algorithm);
  vorna::ASN1_STRING_free(s->signature);
  std::free(s);
}

int i2d_FORM_SIGN(const FORM_SIGN* s, unsigned char** pp) {
  if (s == nullptr || s->algorithm == nullptr || s->signature == nullptr) return 0;
  const int a = i2d_X509_ALGOR(s->algorithm, nullptr);
  const int b = i2d_ASN1_STRING_typed(s->signature, nullptr);
  // Each part is held to a quarter of INT_MAX, so that a + b plus the SEQUENCE header cannot
  // overflow an int.
  if (a < 0 || b < 0 || a > INT_MAX / 4 || b > INT_MAX / 4) return -1;
  const int total = ::ASN1_object_size(1, a + b, V_ASN1_SEQUENCE);
  // Callers ask twice: first without a buffer for the length, then with one of that size. The
  // writes below move *pp past the bytes written.
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, a + b, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_X509_ALGOR(s->algorithm, pp);
  i2d_ASN1_STRING_typed(s->signature, pp);
  return total;
}

FORM_SIGN* d2i_FORM_SIGN(FORM_SIGN** a, const unsigned char** pp, long length) {
  // The members are read in the order i2d_FORM_SIGN writes them, algorithm first; the && stops at
  // the first that fails.
  return d2i_record(ASN1_F_D2I_FORM_SIGN, a, pp, length, &FORM_SIGN_new, &FORM_SIGN_free, ASN1_R_NESTED_ASN1_ERROR,
                    [](D2iFrame& f, FORM_SIGN* ret) {
                      return f.member(&d2i_X509_ALGOR, &ret->algorithm) && f.member(&d2i_bit_string, &ret->signature);
                    });
}

}  // namespace vorna
