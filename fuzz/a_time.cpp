// Time values from outside (certificates, CRLs, messages): the DER decoders,
// the check, the conversion to struct tm and the texts written back. No
// crash, no overread, and a decoded time re-encodes to DER that decodes to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/a_time.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the input is caught.
  std::vector<unsigned char> der(data, data + size);
  const unsigned char* p = der.data();
  ::ASN1_TIME* t = vorna::d2i_ASN1_TIME(nullptr, &p, static_cast<long>(size));
  if (t != nullptr) {
    unsigned char* out = nullptr;
    int n = vorna::i2d_ASN1_TIME(t, &out);
    if (n <= 0) abort();
    const unsigned char* q = out;
    ::ASN1_TIME* again = vorna::d2i_ASN1_TIME(nullptr, &q, n);
    if (again == nullptr || q != out + n || ::ASN1_STRING_cmp(again, t) != 0) abort();
    ::ASN1_STRING_free(again);
    ::OPENSSL_free(out);
    ::ASN1_STRING_free(t);
  }
  // The raw bytes as the text of both time types.
  for (int type : {23, 24}) {
    ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
    auto* copy = static_cast<unsigned char*>(::OPENSSL_malloc(size + 1));
    if (size > 0) std::memcpy(copy, data, size);
    ::ASN1_STRING_set0(s, copy, static_cast<int>(size));
    vorna::ASN1_GENERALIZEDTIME_check(s);
    struct tm tm;
    if (vorna::ASN1_TIME_to_tm(s, &tm) != nullptr) {
      char buf[vorna::TM_TEXT_SIZE];
      vorna::tm2str(&tm, buf);
      vorna::tm2gentime(&tm, buf);
      vorna::tm_adjust(&tm, 400, 25, 61);
      vorna::tm2genstr(&tm, buf);
    }
    ::ASN1_STRING_free(s);
  }
  vorna::CADB_clear_error();
  return 0;
}
