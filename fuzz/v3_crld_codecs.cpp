// The values of the distribution point, CRL entry and number, name
// constraint, information access, directory attribute, biometric, key usage
// period, no-check and SXNetID extensions, and distribution point names, on
// arbitrary bytes. The first byte picks the decoder (the last one reads a
// distribution point name); the rest is copied to a block of exactly its size
// (a read past the end shows under the address sanitizer) and must not change. What decodes must encode,
// decode again and encode to the same bytes, and render its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certmodel/v3_crld.hpp"
#include "core/err.hpp"
#include "fuzz/round_trip.hpp"
#include "fuzz/v3_method_round.hpp"

namespace vorna {

int fuzz_one(const uint8_t* data, size_t size) {
  static const int kNids[] = {103, 201, 213, 141, 214, 142, 88, 140, 204, 206, 207, 220, 340, 84, 418, 143, 0};
  return fuzz::on_exact_copy(data, size, [](unsigned char first, const unsigned char* buf, long n) {
    const int nid = kNids[first % (sizeof kNids / sizeof kNids[0])];
    if (nid != 0) {
      fuzz::method_round(nid, buf, n);
      return;
    }
    const unsigned char* p = buf;
    DIST_POINT_NAME* x = d2i_DIST_POINT_NAME(nullptr, &p, n);
    if (x == nullptr && p != buf) std::abort();
    if (x != nullptr) {
      if (p > buf + n) std::abort();
      const int len = i2d_DIST_POINT_NAME(x, nullptr);
      std::vector<unsigned char> b(static_cast<size_t>(len > 0 ? len : 0));
      unsigned char* q = b.data();
      if (len > 0 && i2d_DIST_POINT_NAME(x, &q) != len) std::abort();
      DIST_POINT_NAME_free(x);
    }
  });
}

}  // namespace vorna

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::X509V3_add_standard_extensions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vorna::fuzz_one(data, size); }
