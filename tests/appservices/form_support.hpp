// Keys, certificates and block helpers of the signed-form tests.
#pragma once

#include <cstdlib>
#include <string>

#include "appservices/form.hpp"
#include "certmodel/x509_req.hpp"
#include "tests/appservices/tvks_support.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace form {

using Text = MallocPtr<char>;
using BufPtr = Ptr<BUFFER, BUFFER_free>;
using SignPtr = Ptr<FORM_SIGN, FORM_SIGN_free>;
using ReqPtr = Ptr<X509_REQ, X509_REQ_free>;

// A certificate and its key of tests/data/p7 (rsa, g01a, g256a, g512a),
// and a random generator for signing while they live.
struct FormKeys {
  explicit FormKeys(const std::string& name) : cert(p7_cert(name)), key(p7_key(name)) {}
  bool ok() const { return cert != nullptr && key != nullptr; }
  RandScope rnd;
  CertPtr cert;
  KeyPtr key;
};

// FORM_sign's block, or "" on failure.
inline std::string form_sign(const std::string& data, int version, const FormKeys& k) {
  char* out = nullptr;
  if (FORM_sign(data.c_str(), static_cast<int>(data.size()), &out, k.cert.get(), k.key.get(), version) != 0 ||
      out == nullptr)
    return "";
  std::string s = out;
  std::free(out);
  return s;
}

// The value of the block's field key (with its '='), or "".
inline std::string form_field(const std::string& block, const std::string& key) {
  size_t at = 0;
  while (at <= block.size()) {
    size_t end = block.find('&', at);
    if (end == std::string::npos) end = block.size();
    if (block.compare(at, key.size(), key) == 0) return block.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

inline Bytes der_of(const FORM_SIGN* s) {
  const int n = i2d_FORM_SIGN(s, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* w = out.data();
  i2d_FORM_SIGN(s, &w);
  return out;
}

// The signature bytes inside a version 1 or 2 block.
inline Bytes form_signature(const std::string& block) {
  BufPtr der(FORM_decode_value(form_field(block, "Signature=").c_str()));
  if (der == nullptr) return {};
  const unsigned char* p = der->data;
  SignPtr fs(d2i_FORM_SIGN(nullptr, &p, der->length));
  if (fs == nullptr) return {};
  return Bytes(fs->signature->data, fs->signature->data + fs->signature->length);
}

// The DER inside a version 3 to 5 block.
inline Bytes form_cms(const std::string& block) {
  BufPtr der(FORM_CMS_decode(block.c_str()));
  if (der == nullptr) return {};
  return Bytes(der->data, der->data + der->length);
}

}  // namespace form
}  // namespace vorna::test
