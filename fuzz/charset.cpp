// Text from outside through every conversion and dispatcher: no crash, no
// overread, and every result carries its trailing 0 byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"

namespace {
using Conv = char* (*)(const char*, int, int*);
const Conv kConvs[] = {
    vorna::utf82ansi,     vorna::ansi2utf8,       vorna::utf82unicode,       vorna::unicode2utf8,
    vorna::utf82oem,      vorna::oem2utf8,        vorna::koi82unicode,       vorna::unicode2koi8,
    vorna::oem2unicode,   vorna::unicode2oem,     vorna::ansi2unicode,       vorna::unicode2ansi,
    vorna::utf82koi8,     vorna::koi82utf8,       vorna::ansi2oem,           vorna::oem2ansi,
    vorna::ansi2koi8,     vorna::koi82ansi,       vorna::str_dup,            vorna::convert_to_ansi,
    vorna::ansi2insymset, vorna::convert_to_utf8, vorna::convert_to_unicode, vorna::convert_from_ansi,
    vorna::outsymset2utf8, vorna::convert_from_utf8, vorna::convert_from_unicode, vorna::convert_to_internal,
    vorna::convert_to_external,
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int code = data[0] % 7;
  // A copy with a 0 byte after it: the NUL-terminated modes must stop there.
  std::vector<char> text(data + 1, data + size);
  text.push_back(0);
  const int len = static_cast<int>(size - 1);
  vorna::X509_NAME_set_locale(code);
  for (Conv f : kConvs) {
    for (int l : {len, -1, 0}) {
      int n = -1;
      char* r = f(text.data(), l, &n);
      if (r != nullptr) {
        if (n < 0 || r[n] != 0) __builtin_trap();
        std::free(r);
      }
    }
  }
  vorna::ERR_clear_error();
  return 0;
}
