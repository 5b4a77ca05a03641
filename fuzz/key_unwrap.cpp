// The key unwraps over fixed KEKs: byte 0 picks the unwrap, byte 1 the size
// of the output buffer, the rest is the wrapped input. No unwrap reads past
// its input or writes past the output buffer, a success reports a length that
// fits, and a GOST 28147-89 unwrap takes its three parts from the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "publickey/cms_wrap.hpp"
#include "publickey/gost_wrap.hpp"

namespace {

const unsigned char kKek[32] = {0x8f, 0x5e, 0x4a, 0x9d, 0x2b, 0x1c, 0x7a, 0x0e, 0x6d, 0x3f, 0x58,
                                0xc2, 0xb1, 0xa0, 0x9e, 0x7d, 0x4c, 0x3b, 0x2a, 0x19, 0x08, 0xf7,
                                0xe6, 0xd5, 0xc4, 0xb3, 0xa2, 0x91, 0x80, 0x70, 0x60, 0x50};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int which = data[0] % 8;
  const int room = data[1];
  std::vector<unsigned char> in(data + 2, data + size);  // exact size
  const int n = static_cast<int>(in.size());
  std::vector<unsigned char> out(static_cast<size_t>(room));
  unsigned char* o = room > 0 ? out.data() : nullptr;
  int len = room;
  int r = 0;
  switch (which) {
    case 0: r = vorna::CMS_3des_unwrap(kKek, in.data(), n, o, &len); break;
    case 1: r = vorna::CMS_rc2_unwrap(kKek, in.data(), n, o, &len); break;
    case 2: r = vorna::CMS_gost_unwrap(kKek, in.data(), n, o, &len, vorna::EVP_cp_gost28147_89_cfb()); break;
    case 3: r = vorna::CMS_dummy_unwrap(kKek, in.data(), n, o, &len, vorna::EVP_des_ede3_cbc()); break;
    case 4: r = vorna::CMS_dummy_unwrap(kKek, in.data(), n, o, &len, vorna::EVP_cp_gost28147_89_cfb()); break;
    default: {
      // UKM (8) || encrypted CEK (32) || MAC (4)
      if (n < 44) break;
      unsigned char cek[32];
      r = vorna::_CP_GOST_unwrap(kKek, in.data() + 8, in.data() + 40, in.data(), cek, vorna::CP_GOSTE_get_sbox_A(),
                                 which - 5);
      len = r ? 32 : 0;
      if (r && room < 32) len = 0;
      break;
    }
  }
  if (r == 1 && which < 5 && (len < 0 || len > room)) std::abort();
  vorna::ERR_clear_error();
  return 0;
}
