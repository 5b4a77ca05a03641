// The ContentInfo on streams, files and in PEM, with openssl as the reader
// and writer on the other side; copies and the IssuerAndSerialNumber digest.
#include "messages/p7_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "core/bio.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace p7_io {
namespace {

using P7 = Ptr<PKCS7, PKCS7_free>;

std::string path(const std::string& name) { return std::string(VORNA_TEST_DATA) + "/p7/" + name; }

Bytes read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Returns what the command prints to standard output; errors come along only if the command
// redirects them. The exit status is dropped and a failed popen gives an empty string, so callers
// must judge by the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(P7Pem, ReadsCrl2pkcs7AndOpensslReadsOurs) {
  if (!command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  FILE* in = std::fopen(path("certs.pem").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  P7 p7(vorna::PEM_read_PKCS7(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  ASSERT_NE(p7, nullptr) << ::testing::PrintToString(codes());
  ASSERT_EQ(stack_num(p7->d.sign->cert), 3);

  // mkstemp writes the final name over the X's, so this has to be a writable array.
  char name[] = "/tmp/vorna_p7_pemXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  FILE* out = fdopen(fd, "wb");
  ASSERT_EQ(vorna::PEM_write_PKCS7(out, p7.get()), 1);
  // Flushes the PEM text and closes fd as well; openssl must not read the file before this.
  std::fclose(out);
  const std::string ours = run("openssl pkcs7 -print_certs -noout -in " + std::string(name) + " 2>&1");
  const std::string theirs = run("openssl pkcs7 -print_certs -noout -in " + path("certs.pem") + " 2>&1");
  std::remove(name);
  // Without this, two runs that both printed nothing would count as equal.
  EXPECT_NE(ours.find("subject="), std::string::npos) << ours;
  EXPECT_EQ(ours, theirs);
}

// The input has indefinite lengths, so the reader must find the end from the data itself. The
// stream writer is then held to the same bytes as i2d_PKCS7 into memory.
TEST(P7Bio, StreamAndFileRoundTripOfIndefiniteInput) {
  const Bytes der = read_file(path("sign_g256a_stream.der"));
  ::BIO* mem = ::BIO_new(vorna::BIO_s_mem());
  ASSERT_NE(mem, nullptr);
  ASSERT_EQ(::BIO_write(mem, der.data(), static_cast<int>(der.size())), static_cast<int>(der.size()));
  P7 p7(vorna::d2i_PKCS7_bio(mem, nullptr));
  ASSERT_NE(p7, nullptr) << ::testing::PrintToString(codes());
  ::BIO* out = ::BIO_new(vorna::BIO_s_mem());
  ASSERT_EQ(vorna::i2d_PKCS7_bio(out, p7.get()), 1);
  char* data = nullptr;
  // Gives a pointer into the memory BIO's own buffer and its length. The bytes are copied at once,
  // as they go away with the BIO.
  const long n = ::BIO_ctrl(out, BIO_CTRL_INFO, 0, &data);
  Bytes enc(data, data + n);
  Bytes direct(static_cast<size_t>(i2d_PKCS7(p7.get(), nullptr)));
  unsigned char* w = direct.data();
  i2d_PKCS7(p7.get(), &w);
  EXPECT_EQ(enc, direct);
  ::BIO_free(mem);
  ::BIO_free(out);

  FILE* f = std::fopen(path("sign_g256a_stream.der").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  P7 again(vorna::d2i_PKCS7_fp(f, nullptr));
  std::fclose(f);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->detached, 0);
}

TEST(P7Dup, RawContentCopiesUnderItsType) {
  // envelopedData whose [0] holds the OCTET STRING AB CD in place of the record; the lengths are
  // 11 + 2 + 4 = 17 = 0x11.
  const Bytes der = unhex("3011 0609 2A864886F70D010703 A004 0402 ABCD");
  const unsigned char* p = der.data();
  P7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(p7, nullptr);
  P7 copy(PKCS7_dup(p7.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  EXPECT_EQ(OBJ_obj2nid(copy->type), NID_envelopedData);
  // The source has moved its type into the alternate slot.
  EXPECT_EQ(p7->type, nullptr);
  EXPECT_EQ(OBJ_obj2nid(p7->alt_type), NID_envelopedData);
  // Under the raw flag the octets are reached through d.data, whatever the type says.
  EXPECT_EQ(hex(copy->d.data->data, static_cast<size_t>(copy->d.data->length)), "abcd");
}

// Compares the digest with one made entirely by openssl: the structure is encoded, found by its
// bytes in the message, cut out there by openssl and hashed with SHA-1.
TEST(P7Digest, IssuerAndSerialDigestEqualsOpensslsCut) {
  if (!command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  const std::string file = path("env_rsa_aes256.der");
  const Bytes der = read_file(file);
  const unsigned char* p = der.data();
  P7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(p7, nullptr);
  PKCS7_ISSUER_AND_SERIAL* ias = stack_value(p7->d.enveloped->recipientinfo, 0)->issuer_and_serial;
  Bytes mine(static_cast<size_t>(i2d_PKCS7_ISSUER_AND_SERIAL(ias, nullptr)));
  unsigned char* w = mine.data();
  i2d_PKCS7_ISSUER_AND_SERIAL(ias, &w);
  // Its offset in the message, for openssl to cut the structure there.
  const auto at = std::search(der.begin(), der.end(), mine.begin(), mine.end());
  // The end here would mean that the re-encoded structure differs from the bytes in the message.
  ASSERT_NE(at, der.end());
  const std::string off = std::to_string(at - der.begin());
  char cut[] = "/tmp/vorna_p7_iasXXXXXX";
  const int fd = mkstemp(cut);
  ASSERT_GE(fd, 0);
  // Only the name is needed; openssl opens the file itself.
  close(fd);
  // -strparse of the SEQUENCE gives its content; the header is put back by -offset.
  run("openssl asn1parse -inform DER -in " + file + " -offset " + off + " -length " + std::to_string(mine.size()) +
      " -noout -out " + cut + " 2>/dev/null");
  // od prints the binary digest as hex pairs, and tr removes the spaces and line breaks between
  // them.
  const std::string want = run("openssl dgst -sha1 -binary " + std::string(cut) + " | od -An -tx1 | tr -d ' \\n'");
  std::remove(cut);
  unsigned char md[64];
  unsigned int len = 0;
  ASSERT_EQ(PKCS7_ISSUER_AND_SERIAL_digest(ias, EVP_sha1(), md, &len), 1);
  ASSERT_EQ(len, 20u);
  std::string got = hex(md, len);
  // od prints lower case, so the other side is brought to it before comparing.
  for (char& c : got) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace p7_io
}  // namespace vorna::test
