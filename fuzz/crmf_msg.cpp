// Request messages from outside: the first byte picks one of the eight
// decoders (or the view reader), the rest is read from read-only pages so a
// write into the input crashes. A decoded structure encodes, that encoding
// decodes and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certservices/crmf.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "fuzz/round_trip.hpp"

namespace {

using namespace vorna;

// One decoder's round trip: a decoded value settles after one encoding.
template <class T>
void round(T* (*d2i)(T**, const unsigned char**, long), int (*i2d)(T*, unsigned char**), void (*xfree)(T*),
           const unsigned char* data, long len) {
  fuzz::round_settling<T>(d2i, i2d, xfree, data, len, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::on_read_only_pages(data, size, [](uint8_t pick, const unsigned char* in, long len) {
    switch (pick % 9) {
      case 0: round(&d2i_CRMF_CERT_REQ_MSG, &i2d_CRMF_CERT_REQ_MSG, &CRMF_CERT_REQ_MSG_free, in, len); break;
      case 1: round(&d2i_CRMF_CERT_REQUEST, &i2d_CRMF_CERT_REQUEST, &CRMF_CERT_REQUEST_free, in, len); break;
      case 2: round(&d2i_CRMF_CERT_TEMPLATE, &i2d_CRMF_CERT_TEMPLATE, &CRMF_CERT_TEMPLATE_free, in, len); break;
      case 3: round(&d2i_CRMF_VAL, &i2d_CRMF_VAL, &CRMF_VAL_free, in, len); break;
      case 4: round(&d2i_CRMF_POPOSIGNINGKEY, &i2d_CRMF_POPOSIGNINGKEY, &CRMF_POPOSIGNINGKEY_free, in, len); break;
      case 5: round(&d2i_CRMF_CONTROL, &i2d_CRMF_CONTROL, &CRMF_CONTROL_free, in, len); break;
      case 6: round(&d2i_CRMF_CTRL_OLD_CERT, &i2d_CRMF_CTRL_OLD_CERT, &CRMF_CTRL_OLD_CERT_free, in, len); break;
      case 7:
        round(&d2i_ATTRIBUTE_TYPE_AND_VALUE, &i2d_ATTRIBUTE_TYPE_AND_VALUE, &ATTRIBUTE_TYPE_AND_VALUE_free, in, len);
        break;
      default: CRMF_free(CRMF_read(in, static_cast<int>(len))); break;
    }
  });
}
