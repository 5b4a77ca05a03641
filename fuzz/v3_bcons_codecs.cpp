// The values of basicConstraints, the key usage bit strings, extendedKeyUsage,
// the text strings, the template name, the signing tools and the four policy
// extensions, on arbitrary bytes. The first byte picks the decoder; the rest
// is copied to a block of exactly its size (a read past the end shows under
// the address sanitizer) and must not change. What decodes must encode,
// decode again and encode to the same bytes, and render its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_cpols.hpp"
#include "certmodel/v3_istool.hpp"
#include "core/err.hpp"
#include "fuzz/round_trip.hpp"
#include "fuzz/v3_method_round.hpp"

namespace vorna {

int fuzz_one(const uint8_t* data, size_t size) {
  static const int kNids[] = {87, 83, 71, 126, 78, 421, 343, 344, 89, 202, 203, 200};
  return fuzz::on_exact_copy(data, size, [](unsigned char first, const unsigned char* buf, long len) {
    fuzz::method_round(kNids[first % (sizeof kNids / sizeof kNids[0])], buf, len);
  });
}

}  // namespace vorna

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::X509V3_add_standard_extensions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vorna::fuzz_one(data, size); }
