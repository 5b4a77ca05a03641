// Encoding a certificate after its fields were written directly: every write
// shows in the next encoding (nothing encoded earlier is reused), and
// certificates on both sides of the encoder's scratch block size come out as
// libcrypto encodes the same changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "certmodel/x509.hpp"
#include "tests/certmodel/x509_cert_util.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::unhex;
using test::X509Ptr;

// from with the first occurrence of what (hex) replaced by to (hex, same length).
Bytes patched(Bytes from, const std::string& what, const std::string& to) {
  const Bytes a = unhex(what), b = unhex(to);
  const auto it = std::search(from.begin(), from.end(), a.begin(), a.end());
  EXPECT_NE(it, from.end()) << what;
  if (it != from.end()) std::copy(b.begin(), b.end(), it);
  return from;
}

Bytes body_der(X509_CINF* ci) {
  const int n = i2d_X509_CINF(ci, nullptr);
  if (n <= 0) return {};
  Bytes b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  EXPECT_EQ(i2d_X509_CINF(ci, &p), n);
  EXPECT_EQ(p, b.data() + b.size());
  return b;
}

struct Expected {
  Bytes cert, body;
};

// libcrypto's encoding of der after change: its body encoded again from its
// fields, under the signature algorithm and value of der.
Expected libcrypto_with(const Bytes& der, const std::function<void(::X509*)>& change) {
  const unsigned char* p = der.data();
  test::Ptr<::X509, ::X509_free> x(::d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_NE(x, nullptr);
  if (x == nullptr) return {};
  change(x.get());
  Expected e;
  const int n = ::i2d_re_X509_tbs(x.get(), nullptr);
  EXPECT_GT(n, 0);
  e.body.resize(static_cast<size_t>(n));
  unsigned char* w = e.body.data();
  ::i2d_re_X509_tbs(x.get(), &w);
  const ::ASN1_BIT_STRING* sig = nullptr;
  const ::X509_ALGOR* alg = nullptr;
  ::X509_get0_signature(&sig, &alg, x.get());
  Bytes a(static_cast<size_t>(::i2d_X509_ALGOR(alg, nullptr))), s(static_cast<size_t>(::i2d_ASN1_BIT_STRING(sig, nullptr)));
  w = a.data();
  ::i2d_X509_ALGOR(alg, &w);
  w = s.data();
  ::i2d_ASN1_BIT_STRING(sig, &w);
  e.cert = test::tlv(0x30, test::cat({e.body, a, s}));
  return e;
}

X509_EXTENSION* ext(X509* x, int i) { return stack_value(x->cert_info->extensions, i); }

TEST(CertDirectWrites, InPlaceWritesShowInTheNextEncoding) {
  const Bytes der = test::cert_file("ee256a.der");
  X509Ptr x(test::decode_cert(der));
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(test::cert_der(x.get()), der);
  X509_CINF* ci = x->cert_info;
  ci->serialNumber->data[1] = 0x03;        // 2002 -> 2003
  ci->validity->notAfter->data[1] = '8';   // 27... -> 28...
  ext(x.get(), 1)->value->data[3] = 0xa0;  // keyUsage 05e0 -> 05a0
  ci->key->public_key->data[2] ^= 0xff;    // first byte of the point
  x->signature->data[0] ^= 0xff;           // first byte of the signature
  // A name is written from its own cached encoding, rebuilt once its
  // modified flag is set.
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(ci->subject, 2);
  ASSERT_NE(cn, nullptr);
  cn->value->data[cn->value->length - 1] = 'b';  // User ee256a -> User ee256b
  ci->subject->modified = 1;
  Bytes want = patched(der, "0202200230", "0202200330");
  want = patched(want, "170d3237313232", "170d3238313232");
  want = patched(want, "0404030205e0", "0404030205a0");
  want = patched(want, "0343000440e6b7", "034300044019b7");
  want = patched(want, "0341004f158f", "034100b0158f");
  want = patched(want, "0c0b557365722065653235366131", "0c0b557365722065653235366231");
  EXPECT_EQ(test::hex(test::cert_der(x.get())), test::hex(want));
}

// Writes that change lengths: a longer serial, a critical flag set, an
// extension value replaced, an extension removed.
TEST(CertDirectWrites, WritesThatChangeLengthsMatchLibcrypto) {
  const Bytes der = test::cert_file("ee256a.der");
  X509Ptr x(test::decode_cert(der));
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(test::cert_der(x.get()), der);
  const Bytes serial = unhex("0123456789abcdef0123");
  const Bytes san = unhex("301e81167468652e6f746865722e75736572406578616d706c652e7275870400000000");
  X509_CINF* ci = x->cert_info;
  ASSERT_EQ(::ASN1_STRING_set(ci->serialNumber, serial.data(), static_cast<int>(serial.size())), 1);
  ext(x.get(), 2)->critical = 1;
  ASSERT_EQ(::ASN1_STRING_set(ext(x.get(), 5)->value, san.data(), static_cast<int>(san.size())), 1);
  X509_EXTENSION_free(stack_delete(ci->extensions, 0));
  const Expected want = libcrypto_with(der, [&](::X509* l) {
    ::ASN1_STRING_set(::X509_get_serialNumber(l), serial.data(), static_cast<int>(serial.size()));
    ::X509_EXTENSION_set_critical(::X509_get_ext(l, 2), 1);
    ::ASN1_STRING_set(::X509_EXTENSION_get_data(::X509_get_ext(l, 5)), san.data(), static_cast<int>(san.size()));
    ::X509_EXTENSION_free(::X509_delete_ext(l, 0));
  });
  EXPECT_EQ(test::hex(test::cert_der(x.get())), test::hex(want.cert));
  EXPECT_EQ(test::hex(body_der(ci)), test::hex(want.body));
}

// The encoder writes into a scratch block of 8192 bytes and measures first
// when a certificate or body does not fit: sizes around that limit.
TEST(CertDirectWrites, CertificatesAroundTheScratchSize) {
  const Bytes der = test::cert_file("ee256a.der");
  X509Ptr x(test::decode_cert(der));
  ASSERT_NE(x, nullptr);
  ::ASN1_STRING* value = ext(x.get(), 9)->value;
  // Value lengths that bring the certificate, then the body, to 8184..8200
  // bytes (the extension's own headers grow by one byte at 256).
  std::vector<int> lengths;
  for (const int base : {i2d_X509(x.get(), nullptr) - value->length, i2d_X509_CINF(x->cert_info, nullptr) - value->length})
    for (int len = 8192 - base - 8; len <= 8192 - base + 8; ++len) lengths.push_back(len);
  int cert_fits = 0, cert_over = 0, body_fits = 0, body_over = 0;
  for (const int len : lengths) {
    const Bytes content(static_cast<size_t>(len), 0x5a);
    ASSERT_EQ(::ASN1_STRING_set(value, content.data(), len), 1);
    const Expected want = libcrypto_with(der, [&](::X509* l) {
      ::ASN1_STRING_set(::X509_EXTENSION_get_data(::X509_get_ext(l, 9)), content.data(), len);
    });
    const Bytes cert = test::cert_der(x.get()), body = body_der(x->cert_info);
    ASSERT_EQ(cert, want.cert) << len;
    ASSERT_EQ(body, want.body) << len;
    (cert.size() <= 8192 ? cert_fits : cert_over)++;
    (body.size() <= 8192 ? body_fits : body_over)++;
  }
  // Both sides of the limit were reached, for the certificate and the body.
  EXPECT_GT(cert_fits, 0);
  EXPECT_GT(cert_over, 0);
  EXPECT_GT(body_fits, 0);
  EXPECT_GT(body_over, 0);
}

}  // namespace
}  // namespace vorna
