// The round trip of an extension value through its registered method, shared
// by the extension fuzz targets.
#pragma once

#include <cstdlib>
#include <vector>

#include "certmodel/x509v3_ext.hpp"
#include "core/openssl.hpp"

namespace vorna::fuzz {

// Decodes with the method of nid, re-encodes twice and renders the value.
inline void method_round(int nid, const unsigned char* buf, long n) {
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

}  // namespace vorna::fuzz
