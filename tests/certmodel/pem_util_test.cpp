// PEM into a BUFFER: certificates as the openssl command writes them, and the
// "ENCRYPTED DATA" blocks both ways with libcrypto's own PEM layer.
#include "certmodel/pem_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/pem.hpp"
#include "certmodel/x509.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {
namespace pemutil {

using Bytes = std::vector<unsigned char>;
using Buf = test::Ptr<BUFFER, BUFFER_free>;
// The password is a NUL-terminated literal because libcrypto, given a null callback, takes its
// last argument as a C string. BUFFER_write_pem and BUFFER_read_pem take the same bytes with a
// length instead.
constexpr char kPass[] = "pem password";
// strlen leaves out the NUL, so the length is 12. Counting the NUL here would make a 13-byte
// password that libcrypto's C-string form could not match.
const int kPassLen = static_cast<int>(std::strlen(kPass));
const auto* kPassBytes = reinterpret_cast<const unsigned char*>(kPass);

Bytes file_bytes(const std::string& name) {
  // A file that cannot be opened yields an empty vector rather than an error, so tests should
  // assert that a fixture is not empty before they trust a comparison with it.
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string text(const BUFFER* b) {
  // A null buffer turns into a printable marker, so a failed call shows up as a text mismatch
  // instead of a crash. Taking b->length keeps bytes behind an embedded NUL.
  return b == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->length));
}

// Adapts i2d_X509 to the untyped encoder argument of x2pem. The casts restore the type and drop
// the const that the encoder's parameter does not accept.
int i2d_cert(const void* x, unsigned char** pp) { return i2d_X509(const_cast<X509*>(static_cast<const X509*>(x)), pp); }

// The last two entries of the queue, which is drained.
std::vector<QueueEntry> last_two() {
  std::vector<QueueEntry> all = drain_queue();
  // A queue of two entries or fewer is returned whole, so a missing entry still fails the
  // comparison in the caller.
  if (all.size() > 2) all.erase(all.begin(), all.end() - 2);
  return all;
}

// What recording_cb saw, and what it is to answer. rwflag starts at -1, which is neither the 0 of
// a read nor the 1 of a write, so a callback that never ran cannot pass for either.
struct Calls {
  int count = 0, size = 0, rwflag = -1;
  int result = 0;  // 0: the password's length
};

int recording_cb(char* buf, int size, int rwflag, void* u) {
  auto* c = static_cast<Calls*>(u);
  ++c->count;
  c->size = size;
  c->rwflag = rwflag;
  // A forced result is returned before buf is touched. A result of 2000 therefore only claims a
  // length beyond the 1024-byte area and writes nothing past it.
  if (c->result != 0) return c->result;
  // Copies the 12 password bytes without a NUL; the returned length alone tells the caller where
  // the password ends.
  std::memcpy(buf, kPass, static_cast<size_t>(kPassLen));
  return kPassLen;
}

// The body of the PEM block in t decrypted by libcrypto's PEM_read_bio,
// PEM_get_EVP_CIPHER_INFO and PEM_do_header under kPass; empty on failure.
Bytes libcrypto_open(const std::string& t, const char* want_name) {
  Bytes out;
  ::BIO* in = ::BIO_new_mem_buf(t.data(), static_cast<int>(t.size()));
  // The null start values let the frees below run on every path, since OPENSSL_free ignores null.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ::EVP_CIPHER_INFO info;
  // Each step needs the one before it: the read supplies name and header, the header names the
  // cipher and IV, and PEM_do_header decrypts data in place and shortens len by the padding. A
  // block without encryption headers parses with a null cipher, so that check keeps plaintext from
  // passing as a decrypted block.
  if (::PEM_read_bio(in, &name, &header, &data, &len) == 1 && std::strcmp(name, want_name) == 0 &&
      ::PEM_get_EVP_CIPHER_INFO(header, &info) == 1 && info.cipher != nullptr &&
      ::PEM_do_header(&info, data, &len, nullptr, const_cast<char*>(kPass)) == 1)
    out.assign(data, data + len);
  ::OPENSSL_free(name);
  ::OPENSSL_free(header);
  ::OPENSSL_free(data);
  ::BIO_free(in);
  ::ERR_clear_error();
  return out;
}

// The contents of a DER OCTET STRING, through libcrypto.
std::string octets(const Bytes& der) {
  // d2i moves the pointer it is given past the parsed value, so it gets a copy of the start
  // address.
  const unsigned char* p = der.data();
  ::ASN1_OCTET_STRING* os = ::d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(der.size()));
  // The marker differs from every payload used here, so a decoding failure fails the caller's
  // comparison with a readable message.
  if (os == nullptr) return "<not an OCTET STRING>";
  std::string r(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(os)), static_cast<size_t>(::ASN1_STRING_length(os)));
  ::ASN1_OCTET_STRING_free(os);
  return r;
}

// Clears the error queue around each test, so exact comparisons of the drained queue see only
// entries of the test itself. gtest builds a new fixture object per test, hence rand_ is
// constructed before SetUp and destroyed after TearDown.
class PemUtil : public ::testing::Test {
 protected:
  test::RandScope rand_;
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

// ---- x2pem ----

struct CertCase {
  // Becomes the suffix of the test's name, where gtest accepts only letters, digits and
  // underscores.
  const char* name;
  const char* der;
  const char* pem;  // openssl x509 -inform DER -outform PEM of der
};

class X2pemCert : public PemUtil, public ::testing::WithParamInterface<CertCase> {};

// Parses the DER, writes it back as PEM and compares the whole text with the command's output, so
// line lengths and the final newline count too.
TEST_P(X2pemCert, EqualsTheOpensslCommand) {
  const Bytes der = file_bytes(GetParam().der);
  const Bytes want = file_bytes(GetParam().pem);
  ASSERT_FALSE(der.empty());
  ASSERT_FALSE(want.empty());
  const unsigned char* p = der.data();
  test::Ptr<X509, X509_free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(x, nullptr);
  // NID 0 asks for no encryption, which is why a null password of length 0 is accepted here.
  Buf b(x2pem(x.get(), i2d_cert, PEM_STRING_X509, 0, nullptr, 0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(text(b.get()), std::string(want.begin(), want.end()));
}

INSTANTIATE_TEST_SUITE_P(Certs, X2pemCert,
                         ::testing::Values(CertCase{"Gost256", "certs/ca256a.der", "pem/x2pem_ca256a.pem"},
                                           CertCase{"Rsa", "certs/eersa.der", "pem/x2pem_eersa.pem"}),
                         [](const ::testing::TestParamInfo<CertCase>& i) { return std::string(i.param.name); });

TEST_F(PemUtil, X2pemEncryptsUnderTheCipherOfTheNid) {
  const Bytes der = file_bytes("certs/ca256a.der");
  const unsigned char* p = der.data();
  test::Ptr<X509, X509_free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(x, nullptr);
  Buf b(x2pem(x.get(), i2d_cert, PEM_STRING_X509, NID_DES_EDE3_CBC, kPassBytes, kPassLen));
  ASSERT_NE(b, nullptr);
  // The search text stops at the comma because the IV follows it. The encrypted body is checked by
  // decrypting it, not against a stored file.
  EXPECT_NE(text(b.get()).find("Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,"), std::string::npos);
  // libcrypto decrypts it to the certificate's DER.
  EXPECT_EQ(libcrypto_open(text(b.get()), "CERTIFICATE"), der);
}

TEST_F(PemUtil, X2pemFailures) {
  ::ASN1_STRING* os = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  ::ASN1_STRING_set(os, "abc", 3);
  // A lambda without captures converts to the plain function pointer that x2pem takes.
  auto i2d = [](const void* a, unsigned char** pp) {
    return ::i2d_ASN1_OCTET_STRING(static_cast<const ::ASN1_STRING*>(a), pp);
  };
  // A digest's NID names no cipher.
  EXPECT_EQ(x2pem(os, i2d, "X", NID_SHA1, kPassBytes, kPassLen), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 106, 66, "n_utils", 503}}));
  EXPECT_EQ(x2pem(nullptr, i2d, "X", 0, nullptr, 0), nullptr);
  EXPECT_EQ(x2pem(os, i2d, nullptr, 0, nullptr, 0), nullptr);
  // The queue is drained once for both calls. Two equal entries show that each failure adds its
  // own and that the second call does not clear the first; they are also the same entry as for the
  // unusable NID, so the queue does not tell these causes apart.
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 106, 66, "n_utils", 503}, {66, 106, 66, "n_utils", 503}}));
  ::ASN1_STRING_free(os);
}

// ---- "ENCRYPTED DATA" blocks ----

struct CipherCase {
  const char* name;
  int nid;
  // The empty string selects the other branch in RoundTrip, which requires that no Proc-Type
  // header appears.
  const char* dek;  // the DEK-Info cipher, "" for none
};

class WrappedBytes : public PemUtil, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(WrappedBytes, RoundTrip) {
  static const char kData[] = "binary\0bytes\xff of some length over one block";
  // sizeof minus one drops only the closing NUL and gives 43 bytes. strlen would stop at the
  // embedded NUL after 6, and the binary part would go untested.
  const std::string data(kData, sizeof kData - 1);
  Buf pem(BUFFER_write_pem(data.data(), static_cast<int>(data.size()), GetParam().nid, kPassBytes, kPassLen));
  ASSERT_NE(pem, nullptr);
  const std::string t = text(pem.get());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(t.rfind("-----BEGIN ENCRYPTED DATA-----\n", 0), 0u);
  if (GetParam().dek[0] != '\0')
    EXPECT_NE(t.find(std::string("DEK-Info: ") + GetParam().dek + ","), std::string::npos);
  else
    EXPECT_EQ(t.find("Proc-Type"), std::string::npos);
  Buf back(BUFFER_read_pem(t.c_str(), static_cast<int>(t.size()), kPassBytes, kPassLen));
  EXPECT_EQ(text(back.get()), data);
  // Length 0: the text up to its NUL, both ways.
  Buf pem2(BUFFER_write_pem("a text", 0, GetParam().nid, kPassBytes, kPassLen));
  ASSERT_NE(pem2, nullptr);
  // Length 0 makes the reader look for a NUL, so this call also relies on the writer having put
  // one after the PEM text.
  Buf back2(BUFFER_read_pem(reinterpret_cast<const char*>(pem2->data), 0, kPassBytes, kPassLen));
  EXPECT_EQ(text(back2.get()), "a text");
  // One drain covers both writes and both reads: success must leave nothing queued.
  EXPECT_EQ(drain_queue(), std::vector<QueueEntry>{});
}

INSTANTIATE_TEST_SUITE_P(Ciphers, WrappedBytes,
                         ::testing::Values(CipherCase{"DesEde3Cbc", NID_DES_EDE3_CBC, "DES-EDE3-CBC"},
                                           CipherCase{"Gost89Cfb", NID_RUS_GAMMAR, "RUS-GAMMAR"},
                                           CipherCase{"Clear", 0, ""}),
                         [](const ::testing::TestParamInfo<CipherCase>& i) { return std::string(i.param.name); });

TEST_F(PemUtil, LibcryptoOpensOurBlock) {
  const std::string data("wrapped for libcrypto");
  Buf pem(BUFFER_write_pem(data.data(), static_cast<int>(data.size()), NID_DES_EDE3_CBC, kPassBytes, kPassLen));
  ASSERT_NE(pem, nullptr);
  // The payload is wrapped in a DER OCTET STRING before encryption, so the decrypted body has to
  // be unwrapped. These 21 bytes become 04 15 plus the data, 23 bytes, which the cipher pads to
  // 24.
  EXPECT_EQ(octets(libcrypto_open(text(pem.get()), "ENCRYPTED DATA")), data);
  ::BIO* in = ::BIO_new_mem_buf(pem->data, pem->length);
  unsigned char* body = nullptr;
  long len = 0;
  char* name = nullptr;
  // The same block goes through libcrypto's one-call reader, which finds the block by name,
  // decrypts it and returns the body. With a null callback the last argument is the password
  // string.
  EXPECT_EQ(::PEM_bytes_read_bio(&body, &len, &name, "ENCRYPTED DATA", in, nullptr, const_cast<char*>(kPass)), 1);
  EXPECT_EQ(octets(Bytes(body, body + len)), data);
  ::OPENSSL_free(body);
  ::OPENSSL_free(name);
  ::BIO_free(in);
  ::ERR_clear_error();
}

TEST_F(PemUtil, OursOpensLibcryptoBlock) {
  const std::string data("wrapped by libcrypto");
  ::ASN1_OCTET_STRING* os = ::ASN1_OCTET_STRING_new();
  ::ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  ::BIO* out = ::BIO_new(::BIO_s_mem());
  // The opposite direction: libcrypto encodes the OCTET STRING and encrypts it with an explicit
  // password length. The cast gives the typed encoder the generic signature this function expects.
  ASSERT_EQ(::PEM_ASN1_write_bio(reinterpret_cast<::i2d_of_void*>(::i2d_ASN1_OCTET_STRING), "ENCRYPTED DATA", out, os,
                                 ::EVP_des_ede3_cbc(), const_cast<unsigned char*>(kPassBytes), kPassLen, nullptr,
                                 nullptr),
            1);
  char* p = nullptr;
  // For a memory BIO this control returns the length and points p at the BIO's own storage, so the
  // text must be copied before the BIO is freed.
  const long n = ::BIO_ctrl(out, BIO_CTRL_INFO, 0, &p);
  const std::string t(p, static_cast<size_t>(n));
  ::BIO_free(out);
  ::ASN1_OCTET_STRING_free(os);
  ::ERR_clear_error();
  // Makes sure the block is really encrypted; a clear block would also read back equal and prove
  // nothing about decryption.
  ASSERT_NE(t.find("DEK-Info: DES-EDE3-CBC,"), std::string::npos);
  Buf back(BUFFER_read_pem(t.c_str(), static_cast<int>(t.size()), kPassBytes, kPassLen));
  EXPECT_EQ(text(back.get()), data);
}

// A write passes rwflag 1 and a read passes 0, each asks once, and both offer 1024 bytes. The
// values are those of libcrypto's own password callbacks, so one callback can serve both.
TEST_F(PemUtil, CallbackArguments) {
  Calls w;
  Buf pem(BUFFER_write_pem_cb("bytes", 5, NID_RUS_GAMMAR, recording_cb, &w));
  ASSERT_NE(pem, nullptr);
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(w.size, 1024);
  EXPECT_EQ(w.rwflag, 1);
  Calls r;
  Buf back(BUFFER_read_pem_cb(reinterpret_cast<const char*>(pem->data), pem->length, recording_cb, &r));
  EXPECT_EQ(text(back.get()), "bytes");
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.size, 1024);
  EXPECT_EQ(r.rwflag, 0);
}

TEST_F(PemUtil, CallbackResultsOutsideTheAreaFail) {
  // Made with the explicit password, so the read below has an intact encrypted block and fails on
  // the callback's answer alone.
  Buf good(BUFFER_write_pem("bytes", 5, NID_DES_EDE3_CBC, kPassBytes, kPassLen));
  ASSERT_NE(good, nullptr);
  // One value below the valid range and one above the 1024 bytes offered. Accepting 2000 would
  // make the key derivation read past the area.
  for (int result : {-1, 2000}) {
    SCOPED_TRACE(result);
    Calls c;
    c.result = result;
    EXPECT_EQ(BUFFER_write_pem_cb("bytes", 5, NID_DES_EDE3_CBC, recording_cb, &c), nullptr);
    EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 232, 66, "n_utils", 855}, {66, 232, 66, "n_utils", 866}}));
    EXPECT_EQ(BUFFER_read_pem_cb(reinterpret_cast<const char*>(good->data), good->length, recording_cb, &c), nullptr);
    // Only the last two entries are compared on the read side, while the write side above is
    // compared in full.
    EXPECT_EQ(last_two(), (std::vector<QueueEntry>{{66, 233, 66, "n_utils", 898}, {66, 233, 66, "n_utils", 909}}));
  }
}

TEST_F(PemUtil, MissingArguments) {
  Calls c;
  EXPECT_EQ(BUFFER_write_pem_cb(nullptr, 5, 0, recording_cb, &c), nullptr);
  // A missing callback is an error even with NID 0, where no password would be used.
  EXPECT_EQ(BUFFER_write_pem_cb("bytes", 5, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 232, 66, "n_utils", 844},
                                                    {66, 232, 66, "n_utils", 866},
                                                    {66, 232, 66, "n_utils", 844},
                                                    {66, 232, 66, "n_utils", 866}}));
  EXPECT_EQ(BUFFER_read_pem_cb(nullptr, 5, recording_cb, &c), nullptr);
  EXPECT_EQ(BUFFER_read_pem_cb("text", 4, nullptr, nullptr), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 233, 66, "n_utils", 884},
                                                    {66, 233, 66, "n_utils", 909},
                                                    {66, 233, 66, "n_utils", 884},
                                                    {66, 233, 66, "n_utils", 909}}));
  // The two calls that did pass recording_cb failed on their null data before asking for a
  // password.
  EXPECT_EQ(c.count, 0);
  // A null password is refused even without a cipher, while the Clear case of RoundTrip passes
  // because it supplies one.
  EXPECT_EQ(BUFFER_write_pem("bytes", 5, 0, nullptr, 0), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 115, 12, "n_utils", 930}, {66, 115, 66, "n_utils", 937}}));
  EXPECT_EQ(BUFFER_read_pem("text", 4, nullptr, 0), nullptr);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{66, 115, 12, "n_utils", 950}, {66, 115, 66, "n_utils", 957}}));
}

struct BadBlock {
  const char* name;
  // Turns a good block into the text to be read; the wrong-password case leaves it unchanged and
  // varies only pass.
  std::string (*make)(const std::string& good);
  const char* pass;
};

class BadBlocks : public PemUtil, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(BadBlocks, FailWithTheirEntries) {
  Buf good(BUFFER_write_pem("some secret bytes", 0, NID_DES_EDE3_CBC, kPassBytes, kPassLen));
  ASSERT_NE(good, nullptr);
  const std::string t = GetParam().make(text(good.get()));
  const auto* pass = reinterpret_cast<const unsigned char*>(GetParam().pass);
  EXPECT_EQ(BUFFER_read_pem(t.c_str(), static_cast<int>(t.size()), pass, static_cast<int>(std::strlen(GetParam().pass))),
            nullptr);
  std::vector<QueueEntry> all = drain_queue();
  // Guards the iterator arithmetic below, since end() - 3 on a shorter vector is undefined.
  ASSERT_GE(all.size(), 3u);
  // The first two entries are those the callback reader leaves when its callback fails, and the
  // third is added by BUFFER_read_pem on top. Whatever was queued before them is not compared.
  EXPECT_EQ(std::vector<QueueEntry>(all.end() - 3, all.end()),
            (std::vector<QueueEntry>{{66, 233, 66, "n_utils", 898},
                                     {66, 233, 66, "n_utils", 909},
                                     {66, 115, 66, "n_utils", 957}}));
}

std::string same(const std::string& s) { return s; }
// The END line with its newline takes 29 characters, so cutting 40 removes it and 11 characters
// before it. The text must have at least 40 characters, or the unsigned subtraction wraps.
std::string truncated(const std::string& s) { return s.substr(0, s.size() - 40); }
std::string renamed(const std::string& s) {
  std::string r = s;
  for (const char* tag : {"BEGIN ", "END "}) {
    const size_t at = r.find(std::string(tag) + "ENCRYPTED DATA");
    // 14 is the length of "ENCRYPTED DATA". Both lines are renamed so that they still agree, which
    // leaves the unexpected name as the only fault of the block.
    r.replace(at + std::strlen(tag), 14, "CERTIFICATE");
  }
  return r;
}

INSTANTIATE_TEST_SUITE_P(Reads, BadBlocks,
                         ::testing::Values(BadBlock{"WrongPassword", same, "another password"},
                                           BadBlock{"Truncated", truncated, kPass},
                                           BadBlock{"OtherName", renamed, kPass}),
                         [](const ::testing::TestParamInfo<BadBlock>& i) { return std::string(i.param.name); });

}  // namespace pemutil
}  // namespace
}  // namespace vorna
