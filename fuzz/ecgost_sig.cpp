// Elliptic-curve GOST signature bytes from outside: the DER, raw and
// CryptoPro readers and the verifier in every form. The first byte chooses
// the form of the verification; no reader reads past or writes into its
// input, and whatever the DER reader accepts re-encodes to what it read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "publickey/ecgost.hpp"

namespace {

vorna::ECGOST* fixed_key() {
  static vorna::ECGOST* key = [] {
    vorna::ECURVE* c = vorna::ECURVE_init(vorna::ECGOST_get_cp256a());
    vorna::ECGOST* k = vorna::ECGOST_new(c);
    vorna::ECURVE_free(c);
    const uint64_t d = 0x1D2E3F405A6B7C8DULL;
    vorna::ec_bn_set_words(k->d, &d, 1);
    vorna::BN_mask(k->d);
    vorna::ECGOST_generate_pubkey(k);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int types[] = {0, 394, 182};
  const int type = types[data[0] % 3];
  std::vector<unsigned char> in(data + 1, data + size);  // exact size
  const long n = static_cast<long>(in.size());

  const unsigned char* p = in.data();
  vorna::ECGOST_SIG* s = vorna::d2i_ECGOST_SIG(nullptr, &p, n);
  if (s != nullptr) {
    if (p <= in.data() || p > in.data() + n) std::abort();
    const int len = vorna::i2d_ECGOST_SIG(s, nullptr);
    std::vector<unsigned char> out(static_cast<size_t>(len));
    unsigned char* w = out.data();
    if (len != p - in.data() || vorna::i2d_ECGOST_SIG(s, &w) != len || std::memcmp(out.data(), in.data(), len) != 0)
      std::abort();
    vorna::ECGOST_SIG_free(s);
  }
  p = in.data();
  s = vorna::d2i_ECGOST_SIG_TLS(nullptr, &p, n);
  if (p != in.data()) std::abort();
  vorna::ECGOST_SIG_free(s);
  vorna::R3410_SIG* cp = vorna::d2i_CP_R3410_SIG(nullptr, &p, n);
  if (p != in.data()) std::abort();
  vorna::R3410_SIG_free(cp);

  static const unsigned char h[32] = {0x42};
  std::vector<unsigned char> copy = in;
  vorna::ECGOST_verify(type, fixed_key(), h, 32, in.data(), static_cast<int>(n));
  if (copy != in) std::abort();
  vorna::ERR_clear_error();
  return 0;
}
