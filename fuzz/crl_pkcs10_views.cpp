// The CRL, request and SPKAC readers on arbitrary bytes: the first byte picks
// CRL_read, PKCS10_read, PKCS10_MSIE_read_buffer or SPKAC_read; the rest is
// copied to a block of exactly its size (no NUL after it) and must not
// change. A view that is read is written back in every format.
#include <cstddef>
#include <cstdint>

#include "certmodel/crl.hpp"
#include "certmodel/pkcs10.hpp"
#include "fuzz/round_trip.hpp"

namespace vorna {
namespace {

void run(int which, const unsigned char* buf, long len) {
  const int n = static_cast<int>(len);
  switch (which) {
    case 0:
      if (CRL* crl = CRL_read(buf, n); crl != nullptr) {
        BUFFER_free(CRL_get(crl, CADB_FORMAT_DER));
        BUFFER_free(CRL_get(crl, CADB_FORMAT_PEM));
        BUFFER_free(CRL_get(crl, CADB_FORMAT_TEXT));
        CRL_free(crl);
      }
      break;
    case 1:
    case 2: {
      // A length of 0 asks the MSIE reader to look for a NUL: never passed.
      PKCS10* p = which == 1 ? PKCS10_read(buf, n)
                             : n > 0 ? PKCS10_MSIE_read_buffer(reinterpret_cast<const char*>(buf), n, -1) : nullptr;
      if (p != nullptr) {
        for (int format : {CADB_FORMAT_DER, CADB_FORMAT_PEM, CADB_FORMAT_BASE64, CADB_FORMAT_TEXT}) BUFFER_free(PKCS10_get(p, format));
        BUFFER_free(PKCS10_print_signature(p));
        BUFFER_free(PKCS10_print_public_key(p));
        PKCS10_verify_by_PKCS10(p, p);
        PKCS10_free(p);
      }
      break;
    }
    default:
      if (SPKAC* s = SPKAC_read(buf, n); s != nullptr) {
        BUFFER_free(SPKAC_get(s, CADB_FORMAT_DER));
        BUFFER_free(SPKAC_get(s, CADB_FORMAT_BASE64));
        SPKAC_free(s);
      }
      break;
  }
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorna::fuzz::on_exact_copy(data, size, [](unsigned char first, const unsigned char* buf, long len) {
    vorna::run(first % 4, buf, len);
  });
}
