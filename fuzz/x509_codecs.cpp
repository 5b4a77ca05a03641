// Every decoder of the codec frame, the algorithm identifier, X509_SIG,
// attributes and names on arbitrary bytes. The first byte picks the decoder;
// the rest is copied to a block of exactly its size (a read past the end
// shows under the address sanitizer) and must not change. What decodes must
// encode, decode again and encode to the same bytes; names also render their
// one-line text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "certmodel/x509_name.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/asn1_type.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/x509_algor.hpp"
#include "core/x509_attrib.hpp"
#include "fuzz/round_trip.hpp"

namespace vorna {
namespace {

using fuzz::round;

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
  return vorna::fuzz::on_exact_copy(data, size, [](unsigned char first, const unsigned char* buf, long len) {
    switch (first % 7) {
      case 0:
        round<vorna::X509_NAME>(vorna::d2i_X509_NAME, vorna::i2d_X509_NAME, vorna::X509_NAME_free, buf, len, name_text);
        break;
      case 1:
        round<vorna::X509_NAME_ENTRY>(vorna::d2i_X509_NAME_ENTRY, vorna::i2d_X509_NAME_ENTRY, vorna::X509_NAME_ENTRY_free,
                                      buf, len);
        break;
      case 2:
        round<vorna::X509_ALGOR>(vorna::d2i_X509_ALGOR, vorna::i2d_X509_ALGOR, vorna::X509_ALGOR_free, buf, len);
        break;
      case 3:
        round<vorna::X509_SIG>(vorna::d2i_X509_SIG, vorna::i2d_X509_SIG, vorna::X509_SIG_free, buf, len);
        break;
      case 4:
        round<vorna::X509_ATTRIBUTE>(vorna::d2i_X509_ATTRIBUTE, vorna::i2d_X509_ATTRIBUTE, vorna::X509_ATTRIBUTE_free,
                                     buf, len);
        break;
      case 5:
        round<vorna::ASN1_TYPE>(vorna::d2i_ASN1_TYPE, vorna::i2d_ASN1_TYPE, vorna::ASN1_TYPE_free, buf, len);
        break;
      default:
        round<vorna::ASN1_OBJECT>(vorna::d2i_ASN1_OBJECT, vorna::i2d_ASN1_OBJECT, vorna::ASN1_OBJECT_free, buf, len);
        break;
    }
  });
}
