// Every decoder of CRLs, requests, signed public keys and the PEM key holder
// on arbitrary bytes. The first byte picks the decoder; the rest is copied to
// a block of exactly its size and must not change. What decodes must encode,
// decode again and encode to the same bytes (the PEM key holder has no
// encoder and is only decoded).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_pkey.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_spki.hpp"
#include "core/err.hpp"

namespace vorna {
namespace {

template <class T, class E>
std::vector<unsigned char> enc(E i2d, T* x) {
  const int n = i2d(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  if (i2d(x, &p) != n || p != b.data() + n) std::abort();
  return b;
}

template <class T, class D, class E, class F>
void round(D d2i, E i2d, F free_fn, const unsigned char* buf, long n) {
  const unsigned char* p = buf;
  T* x = d2i(nullptr, &p, n);
  if (x == nullptr) {
    if (p != buf) std::abort();
    return;
  }
  if (p < buf || p > buf + n) std::abort();
  const std::vector<unsigned char> a = enc(i2d, x);
  free_fn(x);
  if (a.empty()) return;
  p = a.data();
  T* y = d2i(nullptr, &p, static_cast<long>(a.size()));
  if (y == nullptr || p != a.data() + a.size()) std::abort();
  if (enc(i2d, y) != a) std::abort();
  free_fn(y);
}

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
  if (size < 1) return 0;
  const int which = data[0] % 8;
  const size_t n = size - 1;
  auto* buf = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  if (buf == nullptr) return 0;
  if (n != 0) std::memcpy(buf, data + 1, n);
  const long len = static_cast<long>(n);
  vorna::run(which, buf, len);
  if (n != 0 && std::memcmp(buf, data + 1, n) != 0) std::abort();
  std::free(buf);
  vorna::ERR_clear_error();
  return 0;
}
