// Every decoder of the codec frame, the algorithm identifier, X509_SIG,
// attributes and names on arbitrary bytes. The first byte picks the decoder;
// the rest is copied to a block of exactly its size (a read past the end
// shows under the address sanitizer) and must not change. What decodes must
// encode, decode again and encode to the same bytes; names also render their
// one-line text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certmodel/x509_name.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/asn1_type.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/x509_algor.hpp"
#include "core/x509_attrib.hpp"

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

// decode - encode - decode - encode; the two encodings agree.
template <class T, class D, class E, class F>
void round(D d2i, E i2d, F free_fn, const unsigned char* buf, long n, void (*extra)(T*) = nullptr) {
  const unsigned char* p = buf;
  T* x = d2i(nullptr, &p, n);
  if (x == nullptr) {
    if (p != buf) std::abort();
    return;
  }
  if (p < buf || p > buf + n) std::abort();
  if (extra != nullptr) extra(x);
  const std::vector<unsigned char> a = enc(i2d, x);
  free_fn(x);
  if (a.empty()) return;  // decodable, not encodable (an empty value type)
  p = a.data();
  T* y = d2i(nullptr, &p, static_cast<long>(a.size()));
  if (y == nullptr || p != a.data() + a.size()) std::abort();
  if (enc(i2d, y) != a) std::abort();
  free_fn(y);
}

void name_text(X509_NAME* n) {
  for (int code : {0, 1, 2, 3, 4, 5}) {
    X509_NAME_set_outsymset(code);
    std::free(X509_NAME_oneline(n, nullptr, 0));
    char small[24];
    X509_NAME_oneline(n, small, sizeof small);
  }
  n->modified = 1;  // rebuild from the entries as well
}

}  // namespace
}  // namespace vorna

using namespace vorna;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 7;
  const size_t n = size - 1;
  auto* buf = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  if (buf == nullptr) return 0;
  if (n != 0) std::memcpy(buf, data + 1, n);
  const long len = static_cast<long>(n);
  switch (which) {
    case 0:
      round<vorna::X509_NAME>(vorna::d2i_X509_NAME, vorna::i2d_X509_NAME, vorna::X509_NAME_free, buf, len, name_text);
      break;
    case 1:
      round<vorna::X509_NAME_ENTRY>(vorna::d2i_X509_NAME_ENTRY, vorna::i2d_X509_NAME_ENTRY, vorna::X509_NAME_ENTRY_free, buf, len);
      break;
    case 2:
      round<vorna::X509_ALGOR>(vorna::d2i_X509_ALGOR, vorna::i2d_X509_ALGOR, vorna::X509_ALGOR_free, buf, len);
      break;
    case 3:
      round<vorna::X509_SIG>(vorna::d2i_X509_SIG, vorna::i2d_X509_SIG, vorna::X509_SIG_free, buf, len);
      break;
    case 4:
      round<vorna::X509_ATTRIBUTE>(vorna::d2i_X509_ATTRIBUTE, vorna::i2d_X509_ATTRIBUTE, vorna::X509_ATTRIBUTE_free, buf, len);
      break;
    case 5:
      round<vorna::ASN1_TYPE>(vorna::d2i_ASN1_TYPE, vorna::i2d_ASN1_TYPE, vorna::ASN1_TYPE_free, buf, len);
      break;
    default:
      round<vorna::ASN1_OBJECT>(vorna::d2i_ASN1_OBJECT, vorna::i2d_ASN1_OBJECT, vorna::ASN1_OBJECT_free, buf, len);
      break;
  }
  if (n != 0 && std::memcmp(buf, data + 1, n) != 0) std::abort();
  std::free(buf);
  vorna::ERR_clear_error();
  return 0;
}
