// Keys, certificates and messages of tests/data/p7 for the message library
// tests, and a shell runner for the openssl checks.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "certmodel/x509.hpp"
#include "messages/p7_asn1.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
// Because the namespace is inline, its names are also found directly in vorna::test, so a test
// writes test::p7_cert or test::tlv without naming pk7fix.
inline namespace pk7fix {

using P7Ptr = Ptr<PKCS7, PKCS7_free>;
using SignerPtr = Ptr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using CertPtr = Ptr<X509, X509_free>;
using KeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;

inline std::string p7_path(const std::string& name) { return std::string(VORNA_TEST_DATA) + "/p7/" + name; }

// A file that cannot be opened gives empty Bytes and no error of its own, so a wrong name first
// shows when the caller parses or checks the result.
inline Bytes p7_file(const std::string& name) {
  std::ifstream f(p7_path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// name.der and name.key.pem of the fixtures (g01a, g256a, g256tca, g512a, rsa).
inline CertPtr p7_cert(const std::string& name) {
  // der has to stay alive until d2i_X509 returns. The parser moves p forward, which is why it gets
  // a copy of the pointer.
  const Bytes der = p7_file(name + ".der");
  const unsigned char* p = der.data();
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}
// One DER element of tag and content.
inline Bytes tlv(unsigned char tag, const Bytes& c) {
  Bytes out{tag};
  const size_t n = c.size();
  // The shortest length form is chosen, as DER demands: 100 bytes give 64, 200 give 81 C8 and 300
  // give 82 01 2C. Two length octets are the largest form written, so the content must stay below
  // 65536 bytes.
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), c.begin(), c.end());
  return out;
}
// Content offset and length of the element at p (short or two-byte lengths).
inline size_t tlv_len(const unsigned char* p, size_t* hdr) {
  if (p[1] < 0x80) {
    *hdr = 2;
    return p[1];
  }
  // In the long form the low seven bits count the length octets that follow. For 82 01 2C, k is 2,
  // n becomes 300 and the header is 4 bytes. No end of buffer is passed in, so the caller must
  // know that the header is complete.
  const int k = p[1] & 0x7F;
  size_t n = 0;
  for (int i = 0; i < k; ++i) n = (n << 8) | p[2 + i];
  *hdr = 2 + static_cast<size_t>(k);
  return n;
}
// The engine writes a GOST private value as the bare little-endian octets;
// the key reader takes the INTEGER form, so the PKCS#8 is rewritten.
inline Bytes engine_p8_to_integer_form(const Bytes& der) {
  // The walk expects the outer SEQUENCE to hold the version, the algorithm identifier and the
  // key's OCTET STRING in that order. Whatever follows them is not carried over.
  size_t h = 0;
  tlv_len(der.data(), &h);
  const unsigned char* p = der.data() + h;
  // The version is taken as a three-byte INTEGER: tag, length and one octet.
  const Bytes version(p, p + 3);
  p += 3;
  size_t ah = 0;
  const size_t alen = tlv_len(p, &ah);
  const Bytes algid(p, p + ah + alen);
  p += ah + alen;
  size_t oh = 0;
  const size_t olen = tlv_len(p, &oh);
  Bytes value(p + oh, p + oh + olen);
  // An INTEGER is big-endian, so the octets are turned round before the leading zeros are cut.
  std::reverse(value.begin(), value.end());
  while (value.size() > 1 && value[0] == 0) value.erase(value.begin());
  // A set top bit would make the INTEGER negative. A value starting with 80 therefore becomes 00
  // 80, while one starting with 7F stays as it is.
  if (value[0] & 0x80) value.insert(value.begin(), 0);
  Bytes body = version;
  body.insert(body.end(), algid.begin(), algid.end());
  const Bytes priv = tlv(0x04, tlv(0x02, value));
  body.insert(body.end(), priv.begin(), priv.end());
  return tlv(0x30, body);
}
inline KeyPtr p7_key(const std::string& name) {
  const Bytes pem = p7_file(name + ".key.pem");
  // The RSA file goes to the reader unchanged; the other keys are decoded by hand, because their
  // PKCS#8 must be rewritten first.
  if (name == "rsa")
    return KeyPtr(EVP_PKEY_read_buffer(pem.data(), static_cast<int>(pem.size()), nullptr, nullptr, nullptr));
  std::string b64;
  const std::string text(pem.begin(), pem.end());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(at, end - at);
    // Lines starting with a dash are the PEM BEGIN and END lines; only the base64 between them is
    // joined.
    if (!l.empty() && l[0] != '-') b64 += l;
    at = end + 1;
  }
  Bytes der(b64.size());
  const int n = ::EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
  if (n <= 0) return nullptr;
  // EVP_DecodeBlock counts padding as zero bytes. A last group with two '=' still reports three
  // bytes though only one is real, so the padding is taken off the length.
  size_t pad = 0;
  while (pad < 2 && !b64.empty() && b64[b64.size() - 1 - pad] == '=') ++pad;
  der.resize(static_cast<size_t>(n) - pad);
  const Bytes p8 = engine_p8_to_integer_form(der);
  return KeyPtr(EVP_PKEY_read_buffer(p8.data(), static_cast<int>(p8.size()), nullptr, nullptr, nullptr));
}
inline P7Ptr p7_message(const std::string& name) {
  const Bytes der = p7_file(name);
  const unsigned char* p = der.data();
  return P7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

template <class T>
Bytes der_bytes(int (*i2d)(T*, unsigned char**), T* x) {
  // The first call only measures. The second writes through w and moves it, so out keeps its own
  // start.
  const int n = i2d(x, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* w = out.data();
  i2d(x, &w);
  return out;
}

inline void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Standard output of a shell command and its exit status.
inline std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // If the command cannot be started, the result is empty and *status is left untouched, so the
  // caller should preset it.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status and not the bare exit code: zero means success, but exit code 1
  // usually arrives as 256.
  const int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

}  // namespace pk7fix
}  // namespace vorna::test
