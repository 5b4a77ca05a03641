// The time-stamp readers on arbitrary bytes, on read-only pages. The first
// byte picks the case: 0 TIME_STAMP_REQ_decode (with its digest checks), 1
// TIME_STAMP_RESP_decode (a granted response decodes its token through the
// CMS reader), 2 TST_INFO_decode, 3 MESSAGE_IMPRINT_decode; a decoded value
// is encoded, and the encodings of the DER structures settle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "appservices/tsp_sign.hpp"
#include "fuzz/round_trip.hpp"

using namespace vorna;

namespace {

void request(const unsigned char* buf, long n) {
  TIME_STAMP_REQ* r = TIME_STAMP_REQ_decode(buf, static_cast<int>(n));
  if (r == nullptr) return;
  int len = 0;
  if (TIME_STAMP_REQ_encode(r, nullptr, &len) != 1 || len <= 0) std::abort();
  TIME_STAMP_REQ_free(r);
  fuzz::round_settling<TIME_STAMP_REQ>(&d2i_TIME_STAMP_REQ, &i2d_TIME_STAMP_REQ, &TIME_STAMP_REQ_free, buf, n, true);
}

void response(const unsigned char* buf, long n) {
  TIME_STAMP_RESP* r = TIME_STAMP_RESP_decode(buf, static_cast<int>(n));
  if (r == nullptr) return;
  int len = 0;
  if (TIME_STAMP_RESP_encode(r, nullptr, &len) != 1 || len <= 0) std::abort();
  long status = 0;
  TIME_STAMP_RESP_get_status(r, &status);
  if ((status == 0 || status == 1) && r->decoded == nullptr) std::abort();
  TIME_STAMP_RESP_free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::on_read_only_pages(data, size, [](unsigned char first, const unsigned char* buf, long len) {
    switch (first % 4) {
      case 0:
        request(buf, len);
        break;
      case 1:
        response(buf, len);
        break;
      case 2:
        if (TST_INFO* t = TST_INFO_decode(buf, static_cast<int>(len))) TST_INFO_free(t);
        fuzz::round_settling<TST_INFO>(&d2i_TST_INFO, &i2d_TST_INFO, &TST_INFO_free, buf, len, true);
        break;
      default:
        if (MESSAGE_IMPRINT* m = MESSAGE_IMPRINT_decode(buf, static_cast<int>(len))) MESSAGE_IMPRINT_free(m);
        fuzz::round_settling<MESSAGE_IMPRINT>(&d2i_MESSAGE_IMPRINT, &i2d_MESSAGE_IMPRINT, &MESSAGE_IMPRINT_free, buf,
                                              len, true);
        break;
    }
  });
}
