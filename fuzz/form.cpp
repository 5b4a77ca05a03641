// Signed-form readers on arbitrary bytes. The first byte picks the case:
// 0 FORM_get_version and FORM_CMS_decode of the text, 1 d2i_FORM_SIGN
// (decode, encode, decode again, encode to the same bytes), 2
// FORM_decode_value, 3 FORM_verify of a block (the text up to the first
// line feed is the data, the rest the block) against a fixed RSA
// certificate, with and without the re-escape flag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "appservices/form.hpp"
#include "certmodel/x509.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "fuzz/round_trip.hpp"

namespace {

const unsigned char kCert[] = {
#include "fuzz/form_cert.inc"
};

vorna::X509* cert() {
  static vorna::X509* x = [] {
    const unsigned char* p = kCert;
    return vorna::d2i_X509(nullptr, &p, sizeof kCert);
  }();
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::vector<unsigned char> in(data + 1, data + size);
  const std::string text(in.begin(), in.end());
  switch (data[0] % 4) {
    case 0: {
      const int v = vorna::FORM_get_version(text.c_str());
      if (v < 0 || v > 5) std::abort();
      vorna::BUFFER_free(vorna::FORM_CMS_decode(text.c_str()));
      break;
    }
    case 1: {
      const unsigned char* p = in.data();
      vorna::FORM_SIGN* s = vorna::d2i_FORM_SIGN(nullptr, &p, static_cast<long>(in.size()));
      if (s != nullptr) {
        const std::vector<unsigned char> a = vorna::fuzz::enc(vorna::i2d_FORM_SIGN, s);
        vorna::FORM_SIGN_free(s);
        p = a.data();
        vorna::FORM_SIGN* t = vorna::d2i_FORM_SIGN(nullptr, &p, static_cast<long>(a.size()));
        if (t == nullptr || vorna::fuzz::enc(vorna::i2d_FORM_SIGN, t) != a) std::abort();
        vorna::FORM_SIGN_free(t);
      }
      break;
    }
    case 2: {
      vorna::BUFFER* b = vorna::FORM_decode_value(text.c_str());
      vorna::BUFFER_free(b);
      break;
    }
    default: {
      const size_t nl = text.find('\n');
      const std::string form = text.substr(0, nl);
      const std::string block = nl == std::string::npos ? std::string() : text.substr(nl + 1);
      for (uint64_t flags : {uint64_t{0}, vorna::FORM_FLAG_REESCAPE}) {
        int version = -1;
        vorna::BUFFER* verified = nullptr;
        const int r = vorna::FORM_verify_ex(form.c_str(), 0, block.c_str(), cert(), &version, flags, &verified);
        if (r != 0 && r != 5) std::abort();
        vorna::BUFFER_free(verified);
      }
      break;
    }
  }
  vorna::ERR_clear_error();
  return 0;
}
