// DER of Diffie-Hellman parameters: the decoder never reads past its input or
// writes into it, and whatever it accepts re-encodes to the same bytes when
// the input was itself in the encoder's form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "publickey/dh_asn1.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> der(data, data + size);  // exact size
  const unsigned char* p = der.data();
  vorna::DH* dh = vorna::d2i_DHparams(nullptr, &p, static_cast<long>(size));
  if (size != 0 && std::memcmp(der.data(), data, size) != 0) std::abort();
  if (dh != nullptr) {
    if (p <= der.data() || p > der.data() + size) std::abort();
    const int n = vorna::i2d_DHparams(dh, nullptr);
    if (n <= 0) std::abort();
    std::vector<unsigned char> out(n);
    unsigned char* w = out.data();
    if (vorna::i2d_DHparams(dh, &w) != n || w != out.data() + n) std::abort();
    const unsigned char* q = out.data();
    vorna::DH* again = vorna::d2i_DHparams(nullptr, &q, n);
    if (again == nullptr || q != out.data() + n) std::abort();
    std::vector<unsigned char> out2(n);
    unsigned char* w2 = out2.data();
    if (vorna::i2d_DHparams(again, &w2) != n || out2 != out) std::abort();
    vorna::DH_free(again);
    vorna::DH_free(dh);
  }
  vorna::ERR_clear_error();
  return 0;
}
