// Elliptic-curve GOST key and parameter DER from outside: the five readers on
// writable copies of exactly the input's size. The first byte chooses the
// reader; whatever a reader accepts is written again without fault, and
// explicit parameters and private keys stay within a few kilobytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/err.hpp"
#include "publickey/ecgost_asn1.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  using Reader = vorna::ECGOST* (*)(vorna::ECGOST**, const unsigned char**, long);
  static const Reader readers[] = {vorna::d2i_CP_ECGOSTparams, vorna::d2i_ECGOSTparams, vorna::d2i_ECGOSTPublicKey,
                                   vorna::d2i_CP_ECGOSTPublicKey, vorna::d2i_ECGOSTPrivateKey};
  const int which = data[0] % 5;
  std::vector<unsigned char> in(data + 1, data + size);
  const std::vector<unsigned char> copy = in;
  const unsigned char* p = in.data();
  const long n = static_cast<long>(in.size());
  vorna::ECGOST* k = readers[which](nullptr, &p, n);
  if (k != nullptr) {
    if (p < in.data() || p > in.data() + n) std::abort();
    int (*writers[])(vorna::ECGOST*, unsigned char**) = {vorna::i2d_ECGOSTparams, vorna::i2d_ECGOSTPublicKey,
                                                         vorna::i2d_CP_ECGOSTPublicKey, vorna::i2d_ECGOSTPrivateKey};
    for (auto w : writers) {
      const int len = w(k, nullptr);
      if (len < 0) std::abort();
      std::vector<unsigned char> out(static_cast<size_t>(len) + 1);
      unsigned char* q = out.data();
      if (w(k, &q) != len || q != out.data() + len) std::abort();
    }
    const int len = vorna::i2d_CP_ECGOSTparams(k, nullptr);
    std::vector<unsigned char> out(static_cast<size_t>(len) + 1);
    unsigned char* q = out.data();
    if (vorna::i2d_CP_ECGOSTparams(k, &q) != len) std::abort();
    vorna::ECGOST_free(k);
  } else if (p != in.data()) {
    std::abort();
  }
  if (copy != in) std::abort();
  vorna::ERR_clear_error();
  return 0;
}
