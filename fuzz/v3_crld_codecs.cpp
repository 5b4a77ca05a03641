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

namespace vorna {
namespace {

// Decodes with the method of nid, re-encodes twice and renders the value.
void round(int nid, const unsigned char* buf, long n) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
  if (m == nullptr) std::abort();
  const unsigned char* p = buf;
  void* x = m->d2i(nullptr, &p, n);
  if (x == nullptr) {
    if (p != buf) std::abort();
    return;
  }
  if (p < buf || p > buf + n) std::abort();
  auto enc = [m](void* v) {
    const int len = m->i2d(v, nullptr);
    std::vector<unsigned char> b(static_cast<size_t>(len > 0 ? len : 0));
    unsigned char* q = b.data();
    if (len > 0 && (m->i2d(v, &q) != len || q != b.data() + len)) std::abort();
    return b;
  };
  const std::vector<unsigned char> a = enc(x);
  ::BIO* out = ::BIO_new(::BIO_s_mem());
  if (m->i2r != nullptr) m->i2r(m, x, out, 2);
  if (m->i2s != nullptr) ::OPENSSL_free(m->i2s(m, x));
  if (m->i2v != nullptr)
    ::OPENSSL_sk_pop_free(reinterpret_cast<::OPENSSL_STACK*>(m->i2v(m, x, nullptr)),
                          [](void* c) { ::X509V3_conf_free(static_cast<::CONF_VALUE*>(c)); });
  ::BIO_free(out);
  m->ext_free(x);
  if (a.empty()) return;
  p = a.data();
  void* y = m->d2i(nullptr, &p, static_cast<long>(a.size()));
  if (y == nullptr || p != a.data() + a.size()) std::abort();
  if (enc(y) != a) std::abort();
  m->ext_free(y);
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  static const int kNids[] = {103, 201, 213, 141, 214, 142, 88, 140, 204, 206, 207, 220, 340, 84, 418, 143, 0};
  if (size < 1) return 0;
  const int nid = kNids[data[0] % (sizeof kNids / sizeof kNids[0])];
  const size_t n = size - 1;
  auto* buf = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  if (buf == nullptr) return 0;
  if (n != 0) std::memcpy(buf, data + 1, n);
  if (nid != 0) {
    round(nid, buf, static_cast<long>(n));
  } else {
    const unsigned char* p = buf;
    DIST_POINT_NAME* x = d2i_DIST_POINT_NAME(nullptr, &p, static_cast<long>(n));
    if (x == nullptr && p != buf) std::abort();
    if (x != nullptr) {
      if (p > buf + n) std::abort();
      const int len = i2d_DIST_POINT_NAME(x, nullptr);
      std::vector<unsigned char> b(static_cast<size_t>(len > 0 ? len : 0));
      unsigned char* q = b.data();
      if (len > 0 && i2d_DIST_POINT_NAME(x, &q) != len) std::abort();
      DIST_POINT_NAME_free(x);
    }
  }
  if (n != 0 && std::memcmp(buf, data + 1, n) != 0) std::abort();
  std::free(buf);
  ERR_clear_error();
  return 0;
}

}  // namespace vorna

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::X509V3_add_standard_extensions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vorna::fuzz_one(data, size); }
