// Shared helpers of the extension tests: fixtures, encodings, queue entries
// with their data, and stream text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/v3_genn.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace v3ext {

using GenPtr = Ptr<GENERAL_NAME, GENERAL_NAME_free>;
using GensPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;

inline Bytes v3_fixture(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/v3ext/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// i2d into an exactly sized buffer; the reported length must be written.
template <class T>
Bytes der_of(T* v, int (*i2d)(T*, unsigned char**)) {
  const int n = i2d(v, nullptr);
  if (n <= 0) return {};
  Bytes b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  EXPECT_EQ(i2d(v, &p), n);
  EXPECT_EQ(p, b.data() + n);
  return b;
}

// Entries as (lib, func, reason, data), oldest first; drains the queue.
struct Entry {
  int lib, func, reason;
  std::string data;
};
inline std::vector<Entry> entries() {
  std::vector<Entry> out;
  const char* file = nullptr;
  int line = 0;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long e = ERR_get_error_line_data(&file, &line, &data, &flags))
    out.push_back({ERR_GET_LIB(e), ERR_GET_FUNC(e), ERR_GET_REASON(e),
                   data != nullptr && (flags & ERR_TXT_STRING) ? data : ""});
  return out;
}

// A memory stream and its text.
struct MemBio {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  ~MemBio() { ::BIO_free(b); }
  std::string text() const {
    char* p = nullptr;
    const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
  }
};

inline void conf_free(CONF_VALUES* l) {
  ::OPENSSL_sk_pop_free(reinterpret_cast<::OPENSSL_STACK*>(l),
                        [](void* c) { ::X509V3_conf_free(static_cast<::CONF_VALUE*>(c)); });
}

// name=value lines of a CONF_VALUE list (released here).
inline std::vector<std::string> conf_lines(CONF_VALUES* l) {
  std::vector<std::string> v;
  for (int i = 0; i < conf_num(l); ++i) {
    ::CONF_VALUE* c = conf_value(l, i);
    v.push_back(std::string(c->name ? c->name : "") + "=" + (c->value ? c->value : ""));
  }
  conf_free(l);
  return v;
}

// A list of configuration pairs (the caller releases it with conf_lines or
// conf_free).
inline CONF_VALUES* conf_list(const std::vector<std::pair<const char*, const char*>>& pairs) {
  CONF_VALUES* l = nullptr;
  for (auto& [n, v] : pairs) ::X509V3_add_value(n, v, &l);
  if (l == nullptr) l = conf_new();
  return l;
}

}  // namespace v3ext
}  // namespace vorna::test

#include "certmodel/x509.hpp"

namespace vorna::test {
inline namespace v3ext {

using CertPtr = Ptr<X509, X509_free>;

// A certificate of tests/data/v3ext (PEM or DER by the name's ending).
inline X509* v3_cert(const std::string& name) {
  Bytes b = v3_fixture(name);
  if (name.size() > 4 && name.substr(name.size() - 4) == ".pem") {
    ::BIO* m = ::BIO_new_mem_buf(b.data(), static_cast<int>(b.size()));
    ::X509* o = ::PEM_read_bio_X509(m, nullptr, nullptr, nullptr);
    ::BIO_free(m);
    unsigned char* d = nullptr;
    const int n = o != nullptr ? ::i2d_X509(o, &d) : 0;
    b.assign(d, d + (n > 0 ? n : 0));
    ::OPENSSL_free(d);
    ::X509_free(o);
  }
  const unsigned char* p = b.data();
  return d2i_X509(nullptr, &p, static_cast<long>(b.size()));
}

}  // namespace v3ext
}  // namespace vorna::test
