// The certificate decoders (certificate, body, validity, extension, list of
// extensions, SubjectPublicKeyInfo, the serial INTEGER) and the certificate
// stream reader on arbitrary bytes. The first byte picks the decoder; the rest
// is copied to a block of exactly its size and must not change. What decodes
// must encode, decode again and encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "certmodel/x509.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "fuzz/round_trip.hpp"

namespace vorna {
namespace {

using fuzz::enc;

// given: the decoder fills a given object in place (the INTEGER reader
// replaces it instead).
template <class T, class D, class E, class F>
void round(D d2i, E i2d, F free_fn, const unsigned char* buf, long n, bool given = true) {
  const unsigned char* p = buf;
  T* x = d2i(nullptr, &p, n);
  if (x == nullptr) {
    if (p != buf) std::abort();
    return;
  }
  if (p < buf || p > buf + n) std::abort();
  const std::vector<unsigned char> a = enc(i2d, x);
  // Decoding the same bytes into the object just made must work too.
  if (given) {
    p = buf;
    T* again = x;
    if (d2i(&again, &p, n) != x) std::abort();
  }
  free_fn(x);
  if (a.empty()) return;
  p = a.data();
  T* y = d2i(nullptr, &p, static_cast<long>(a.size()));
  if (y == nullptr || p != a.data() + a.size()) std::abort();
  if (enc(i2d, y) != a) std::abort();
  free_fn(y);
}

int i2d_integer(::ASN1_INTEGER* a, unsigned char** pp) { return ::i2d_ASN1_INTEGER(a, pp); }
void free_integer(::ASN1_INTEGER* a) { vorna::ASN1_STRING_free(a); }

void stream(const unsigned char* buf, long n) {
  ::BIO* b = ::BIO_new(vorna::BIO_s_mem());
  if (b == nullptr) return;
  if (n > 0) ::BIO_write(b, buf, static_cast<int>(n));
  X509* x = vorna::d2i_X509_bio(b, nullptr);
  if (x != nullptr) {
    X509* c = X509_dup(x);
    if (c == nullptr || enc(i2d_X509, c) != enc(i2d_X509, x)) std::abort();
    X509_free(c);
  }
  X509_free(x);
  ::BIO_free(b);
}

void one(unsigned char first, const unsigned char* buf, long len) {
  switch (first % 8) {
    case 0: round<X509>(d2i_X509, i2d_X509, X509_free, buf, len); break;
    case 1: round<X509_CINF>(d2i_X509_CINF, i2d_X509_CINF, X509_CINF_free, buf, len); break;
    case 2: round<X509_VAL>(d2i_X509_VAL, i2d_X509_VAL, X509_VAL_free, buf, len); break;
    case 3: round<X509_EXTENSION>(d2i_X509_EXTENSION, i2d_X509_EXTENSION, X509_EXTENSION_free, buf, len); break;
    case 4: round<X509_EXTENSIONS>(d2i_X509_EXTENSIONS, i2d_X509_EXTENSIONS, X509_EXTENSIONS_free, buf, len); break;
    case 5: round<X509_PUBKEY>(d2i_X509_PUBKEY, i2d_X509_PUBKEY, X509_PUBKEY_free, buf, len); break;
    case 6: round<::ASN1_INTEGER>(d2i_ASN1_INTEGER_as_read, i2d_integer, free_integer, buf, len, false); break;
    default: stream(buf, len); break;
  }
  ::ERR_clear_error();
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorna::fuzz::on_exact_copy(data, size, vorna::one);
}
