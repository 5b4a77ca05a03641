// Every decoder of CRLs, requests, signed public keys and the PEM key holder
// on arbitrary bytes. The first byte picks the decoder; the rest is copied to
// a block of exactly its size and must not change. What decodes must encode,
// decode again and encode to the same bytes (the PEM key holder has no
// encoder and is only decoded).
#include <cstddef>
#include <cstdint>

#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_pkey.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_spki.hpp"
#include "core/err.hpp"
#include "fuzz/round_trip.hpp"

namespace vorna {
namespace {

using fuzz::round;

void run(int which, const unsigned char* buf, long len) {
  switch (which) {
    case 0: round<X509_CRL>(d2i_X509_CRL, i2d_X509_CRL, X509_CRL_free, buf, len); break;
    case 1: round<X509_CRL_INFO>(d2i_X509_CRL_INFO, i2d_X509_CRL_INFO, X509_CRL_INFO_free, buf, len); break;
    case 2: round<X509_REVOKED>(d2i_X509_REVOKED, i2d_X509_REVOKED, X509_REVOKED_free, buf, len); break;
    case 3: round<X509_REQ>(d2i_X509_REQ, i2d_X509_REQ, X509_REQ_free, buf, len); break;
    case 4: round<X509_REQ_INFO>(d2i_X509_REQ_INFO, i2d_X509_REQ_INFO, X509_REQ_INFO_free, buf, len); break;
    case 5: round<NETSCAPE_SPKAC>(d2i_NETSCAPE_SPKAC, i2d_NETSCAPE_SPKAC, NETSCAPE_SPKAC_free, buf, len); break;
    case 6: round<NETSCAPE_SPKI>(d2i_NETSCAPE_SPKI, i2d_NETSCAPE_SPKI, NETSCAPE_SPKI_free, buf, len); break;
    default: {
      const unsigned char* p = buf;
      X509_PKEY_free(d2i_X509_PKEY(nullptr, &p, len));
      break;
    }
  }
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorna::fuzz::on_exact_copy(data, size, [](unsigned char first, const unsigned char* buf, long len) {
    vorna::run(first % 8, buf, len);
  });
}
