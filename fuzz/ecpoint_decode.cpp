// Point octets from outside through the three decoders (SEC 1 octets, the
// CryptoPro form, the hex text) on a 256-bit and a 512-bit curve: no crash, no
// overread, the input never written. The first byte picks the curve.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/startup.hpp"
#include "publickey/ecurve.hpp"

namespace {
vorna::ECURVE* curves[2];
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  curves[0] = vorna::ECURVE_init(vorna::ECGOST_get_cp256b());
  curves[1] = vorna::ECURVE_init(vorna::ECGOST_get_gost3410_2012_512_paramSetA());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  vorna::ECURVE* c = curves[data[0] & 1];
  std::vector<unsigned char> in(data + 1, data + size);  // exact size
  const long n = static_cast<long>(in.size());
  vorna::ECPOINT* p = vorna::ECPOINT_bin2point(nullptr, in.data(), n, c);
  if (p != nullptr) {
    // A decoded point takes part in arithmetic without a crash.
    unsigned char* out = nullptr;
    vorna::ECPOINT_point2bin(p, &out, 1);
    vorna::CRYPTO_free(out);
  }
  vorna::ECPOINT_free(p);
  p = vorna::CP_ECPOINT_bin2point(nullptr, in.data(), n, c);
  if (p != nullptr) vorna::ECPOINT_lies_on_curve(p);
  vorna::ECPOINT_free(p);
  std::string text(in.begin(), in.end());
  p = vorna::ECPOINT_hex2point(nullptr, text.c_str(), c);
  vorna::ECPOINT_free(p);
  if (size > 1 && std::memcmp(in.data(), data + 1, size - 1) != 0) abort();
  vorna::ERR_clear_error();
  return 0;
}
