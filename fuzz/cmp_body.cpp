// Management message bodies from outside: the first byte picks one of the
// eleven decoders (or the object reader for either body type, or the registration
// attribute reader), the rest is
// read from read-only pages so a write into the input crashes. A decoded
// structure encodes; that encoding decodes and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certservices/cmp.hpp"
#include "certservices/cmp_attribute.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "fuzz/round_trip.hpp"

namespace {

using namespace vorna;

// One decoder's round trip: a decoded value settles after one encoding.
template <class T>
void round(T* (*d2i)(T**, const unsigned char**, long), int (*i2d)(T*, unsigned char**), void (*xfree)(T*),
           const unsigned char* data, long len) {
  fuzz::round_settling<T>(d2i, i2d, xfree, data, len, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::on_read_only_pages(data, size, [](uint8_t pick, const unsigned char* in, long len) {
    switch (pick % 14) {
      case 0: round(&d2i_CMP_PKI_DATA, &i2d_CMP_PKI_DATA, &CMP_PKI_DATA_free, in, len); break;
      case 1: round(&d2i_CMP_RESPONSE_BODY, &i2d_CMP_RESPONSE_BODY, &CMP_RESPONSE_BODY_free, in, len); break;
      case 2: round(&d2i_CMP_TAGGED_ATTRIBUTE, &i2d_CMP_TAGGED_ATTRIBUTE, &CMP_TAGGED_ATTRIBUTE_free, in, len); break;
      case 3: round(&d2i_CMP_TAGGED_REQUEST, &i2d_CMP_TAGGED_REQUEST, &CMP_TAGGED_REQUEST_free, in, len); break;
      case 4:
        round(&d2i_CMP_TAGGED_CERTIFICATION_REQUEST, &i2d_CMP_TAGGED_CERTIFICATION_REQUEST,
              &CMP_TAGGED_CERTIFICATION_REQUEST_free, in, len);
        break;
      case 5:
        round(&d2i_CMP_TAGGED_CONTENT_INFO, &i2d_CMP_TAGGED_CONTENT_INFO, &CMP_TAGGED_CONTENT_INFO_free, in, len);
        break;
      case 6: round(&d2i_CMP_OTHER_MSG, &i2d_CMP_OTHER_MSG, &CMP_OTHER_MSG_free, in, len); break;
      case 7: round(&d2i_CMP_REVOKE_REQUEST, &i2d_CMP_REVOKE_REQUEST, &CMP_REVOKE_REQUEST_free, in, len); break;
      case 8: round(&d2i_CMP_STATUS_INFO, &i2d_CMP_STATUS_INFO, &CMP_STATUS_INFO_free, in, len); break;
      case 9: round(&d2i_CMP_PEND_INFO, &i2d_CMP_PEND_INFO, &CMP_PEND_INFO_free, in, len); break;
      case 10: round(&d2i_CMP_ADD_EXTENSIONS, &i2d_CMP_ADD_EXTENSIONS, &CMP_ADD_EXTENSIONS_free, in, len); break;
      case 11: CMP_free(CMP_read(in, static_cast<int>(len), CMP_TYPE_PKI_DATA)); break;
      case 12: CMP_free(CMP_read(in, static_cast<int>(len), CMP_TYPE_RESPONSE_BODY)); break;
      default: CMP_ATTRIBUTE_free(CMP_ATTRIBUTE_read(in, static_cast<int>(len))); break;
    }
  });
}
