// The time-stamp dumps over whatever the readers accept. The first byte
// picks the reader: 0 TIME_STAMP_REQ_decode, 1 TIME_STAMP_RESP_decode, 2
// TIME_STAMP_TOKEN_decode, 3 TST_INFO_decode, 4 MESSAGE_IMPRINT_decode; the
// decoded value is printed into a memory stream by every printer that takes
// it (its parts included), at an indent taken from the first byte as well.
#include <cstddef>
#include <cstdint>

#include "appservices/tsp_print.hpp"
#include "core/bio.hpp"
#include "fuzz/round_trip.hpp"
#include "messages/cms_read.hpp"

using namespace vorna;

namespace {

::BIO* sink() { return ::BIO_new(vorna::BIO_s_mem()); }

void tst(::BIO* b, const TST_INFO* t, int indent) {
  TST_INFO_print(b, t, indent);
  if (t->message_imprint != nullptr) MESSAGE_IMPRINT_print(b, t->message_imprint, indent);
  if (t->nonce != nullptr) ASN1_INTEGER_print_bio(b, "n: ", t->nonce, indent);
}

void token(::BIO* b, const TIME_STAMP_TOKEN* tok, int indent) {
  TIME_STAMP_TOKEN_print(b, tok, indent);
  if (tok->content != nullptr) tst(b, tok->content, indent);
  if (tok->message != nullptr)
    for (int i = 0, n = CMS_get_signer_info_num(tok->message); i < n; ++i)
      PKCS7_SIGNER_INFO_print(b, CMS_get_signer_info(tok->message, i), indent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::on_read_only_pages(data, size, [](unsigned char first, const unsigned char* buf, long len) {
    ::BIO* b = sink();
    if (b == nullptr) return;
    const int indent = (first >> 3) * 3;  // 0 to 93: the cut at 80 is reached
    const int n = static_cast<int>(len);
    switch (first % 5) {
      case 0:
        if (TIME_STAMP_REQ* r = TIME_STAMP_REQ_decode(buf, n)) {
          TIME_STAMP_REQ_print(b, r);
          TIME_STAMP_REQ_free(r);
        }
        break;
      case 1:
        if (TIME_STAMP_RESP* r = TIME_STAMP_RESP_decode(buf, n)) {
          TIME_STAMP_RESP_print(b, r);
          if (r->decoded != nullptr) token(b, r->decoded, indent);
          TIME_STAMP_RESP_free(r);
        }
        break;
      case 2:
        if (TIME_STAMP_TOKEN* t = TIME_STAMP_TOKEN_decode(buf, n)) {
          token(b, t, indent);
          TIME_STAMP_TOKEN_free(t);
        }
        break;
      case 3:
        if (TST_INFO* t = TST_INFO_decode(buf, n)) {
          tst(b, t, indent);
          TST_INFO_free(t);
        }
        break;
      default:
        if (MESSAGE_IMPRINT* m = MESSAGE_IMPRINT_decode(buf, n)) {
          MESSAGE_IMPRINT_print(b, m, indent);
          MESSAGE_IMPRINT_free(m);
        }
        break;
    }
    ::BIO_free(b);
  });
}
