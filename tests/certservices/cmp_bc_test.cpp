// Management message bodies against Bouncy Castle's CMC classes
// (tests/certservices/java/CmcCheck.java): it reads the bodies we write, and
// we read the ones it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/x509_name.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certservices/cmp.hpp"
#include "core/obj_mac.hpp"
#include "keystore/pkcs10_make.hpp"
#include "tests/certservices/ro_memory.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using CmpPtr = test::Ptr<CMP, CMP_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using NamePtr = test::Ptr<X509_NAME, X509_NAME_free>;
using KeyPtr = test::Ptr<PKEY, PKEY_free>;

const char* kClassPath = "/usr/share/java/bcprov.jar:/usr/share/java/bcutil.jar:/usr/share/java/bcpkix.jar";

// The checker compiled once into a private directory; "" when the peer is
// missing.
const std::string& java_dir() {
  // The static keeps the outcome of the first call, failure included, so a missing peer is looked
  // for and the checker compiled only once per process.
  static const std::string dir = [] {
    if (!test::command_works("javac -version") ||
        !test::command_works("test -r /usr/share/java/bcprov.jar -a -r /usr/share/java/bcutil.jar"))
      return std::string();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. It holds
    // the real directory afterwards.
    char tmpl[] = "/tmp/vorna_cmc_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string();
    const std::string cmd = std::string("javac -nowarn -cp ") + kClassPath + " -d " + tmpl +
                            " " VORNA_TEST_DATA "/../certservices/java/CmcCheck.java";
    return test::command_works(cmd.c_str()) ? std::string(tmpl) : std::string();
  }();
  return dir;
}

// Error output is joined in, so a Java exception ends up in the text the tests compare and fails
// them visibly. The result is "" when the command can't be started.
std::string java(const std::string& args) {
  const std::string cmd = "java -cp " + java_dir() + ":" + kClassPath + " CmcCheck " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

void write_file(const std::string& path, const BUFFER* b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b->data), b->length);
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

NamePtr name(const char* cn) {
  NamePtr n(X509_NAME_new());
  if (n) X509_NAME_add(n.get(), NID_CN, cn, -1, V_ASN1_UTF8STRING, 0);
  return n;
}

// Fills one message with controls and requests, writes it as both kinds of body, and compares what
// the checker prints for them.
TEST(CmpBouncyCastle, ReadsOurBodies) {
  if (java_dir().empty()) VORNA_PEER_MISSING("Bouncy Castle");
  test::RandScope rand;
  KeyPtr key(PKEY_generate(388, 0, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  NamePtr subject = name("Requester"), issuer = name("Issuer");
  CmpPtr c(CMP_new());
  // The serial starts with 80, whose top bit is set. As a DER INTEGER it needs a leading zero byte
  // to stay positive, and the expected "serial 8001" would show a lost one.
  const unsigned char id[] = {0x1a, 0x2b}, serial[] = {0x80, 0x01};
  BufPtr idb(BUFFER_fill(id, 2)), sb(BUFFER_fill(serial, 2));
  // Years count from 1900 and months from zero, so these fields mean 3 February 2031, 04:00:00,
  // printed below as 20310203040000Z.
  struct tm when {};
  when.tm_year = 2031 - 1900;
  when.tm_mon = 1;
  when.tm_mday = 3;
  when.tm_hour = 4;
  ASSERT_EQ(CMP_set_trans_id(c.get(), 1, idb.get()), 1);
  // After the message come the control's own number 2, the status 2, the body part 7 it refers to,
  // the text and the failure code 2. The text goes in as CP1251 and must come out as UTF-8.
  ASSERT_EQ(CMP_add_status_info(c.get(), 2, 2, 7, "\xcf\xf0\xe8\xe2\xe5\xf2", 2), 1);
  ASSERT_EQ(CMP_add_rev_request(c.get(), 3, issuer.get(), sb.get(), 1, &when, "secret", "\xee\xf2\xe7\xfb\xe2"), 1);
  PKCS10* p10 = PKCS10_make(subject.get(), key.get(), nullptr, 0, nullptr, nullptr, 0, 0);
  ASSERT_NE(p10, nullptr);
  // The request is passed by address and never freed here: the message owns it after the push. The
  // same holds for the CRMF further down.
  ASSERT_EQ(CMP_push_PKCS10(c.get(), 5, &p10), 1);
  CRMF* crmf = CRMF_new();
  ASSERT_EQ(CRMF_set_id(crmf, 3), 1);
  ASSERT_EQ(CRMF_set_pubkey_PKEY(crmf, key.get(), 0), 1);
  ASSERT_EQ(CRMF_set_pop_ra_verified(crmf), 1);
  ASSERT_EQ(CMP_push_CRMF(c.get(), &crmf), 1);

  BufPtr data(CMP_get(c.get(), 251));
  ASSERT_NE(data, nullptr);
  const std::string file = java_dir() + "/ours_pkidata.der";
  write_file(file, data.get());
  const std::string got = java("read pkidata " + file);
  // The controls are expected in the order they were added, then the requests under their own
  // numbers, 5 and 3. The secret appears in hex: 736563726574 is "secret".
  const std::string want =
      "attr 1 1.3.6.1.5.5.7.7.5\n"
      "transid 1a2b\n"
      "attr 2 1.3.6.1.5.5.7.7.1\n"
      "status 2 part 7 text \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 fail 2\n"
      "attr 3 1.3.6.1.5.5.7.7.17\n"
      "revoke CN=Issuer serial 8001 reason 1 date 20310203040000Z secret 736563726574 comment "
      "\xd0\xbe\xd1\x82\xd0\xb7\xd1\x8b\xd0\xb2\n"
      "tcr 5 CN=Requester key 1.2.643.7.1.1.1.1\n"
      "crm 3 pop 0 key 1.2.643.7.1.1.1.1\n"
      "cms 0 other 0\n";
  EXPECT_EQ(got, want);

  // The same object written as a response. This kind of body has no place for certification
  // requests, so they must be left out without the call failing.
  BufPtr resp(CMP_get(c.get(), 252));
  ASSERT_NE(resp, nullptr);
  const std::string rfile = java_dir() + "/ours_response.der";
  write_file(rfile, resp.get());
  const std::string rgot = java("read response " + rfile);
  // The first 38 characters are the first two lines, 25 and 13 with their newlines.
  EXPECT_EQ(rgot.substr(0, 38), "attr 1 1.3.6.1.5.5.7.7.5\ntransid 1a2b\n");
  EXPECT_NE(rgot.find("\ncms 0 other 0\n"), std::string::npos) << rgot;
  EXPECT_EQ(rgot.find("tcr"), std::string::npos);
}

TEST(CmpBouncyCastle, WeReadItsBodies) {
  if (java_dir().empty()) VORNA_PEER_MISSING("Bouncy Castle");
  const std::string out = java("write " + java_dir());
  // The checker prints nothing when it succeeds, so any output is an error message.
  ASSERT_TRUE(out.empty()) << out;
  const auto resp = read_file(java_dir() + "/bc_response.der");
  ASSERT_FALSE(resp.empty());
  {
    test::ReadOnly ro(resp);
    // Declared after ro, so the message is freed while the bytes it was read from are still there.
    CmpPtr c(CMP_read(ro.data(), static_cast<int>(ro.size()), 252));
    ASSERT_NE(c, nullptr) << test::codes().size();
    // The two statuses; the nonces and identification stay in the body.
    ASSERT_EQ(stack_num(c->attributes), 2);
    // value has no type of its own and is cast by what the entry is: a CMP_STATUS here, a BUFFER
    // for the transaction identifier below.
    auto* pend = static_cast<CMP_STATUS*>(stack_value(c->attributes, 0)->value);
    EXPECT_EQ(pend->status, 3);
    EXPECT_EQ(pend->body_part, 1);
    // -1 marks a status that came without a failure code; the second one has the code 2.
    EXPECT_EQ(pend->fail_info, -1);
    ASSERT_NE(pend->text, nullptr);
    // The text is handed out in CP1251, one byte for each of the five Cyrillic letters, the
    // reverse of the conversion done on writing.
    EXPECT_EQ(test::hex(pend->text->data, static_cast<size_t>(pend->text->length)), "e6e4e8f2e5");
    auto* failed = static_cast<CMP_STATUS*>(stack_value(c->attributes, 1)->value);
    EXPECT_EQ(failed->status, 2);
    EXPECT_EQ(failed->fail_info, 2);
    // The body's type follows from the kind asked of CMP_read: 252 gives a CMP_RESPONSE_BODY, 251
    // a CMP_PKI_DATA.
    auto* body = static_cast<CMP_RESPONSE_BODY*>(c->body);
    // All five controls remain in the body although only two became attributes, which is what lets
    // the body be written again without loss.
    EXPECT_EQ(stack_num(body->controlSequence), 5);
    // Written again, byte for byte.
    std::vector<unsigned char> again(static_cast<size_t>(i2d_CMP_RESPONSE_BODY(body, nullptr)));
    // The encoder moves p forward as it writes, so the comparison uses the vector and not p.
    unsigned char* p = again.data();
    i2d_CMP_RESPONSE_BODY(body, &p);
    EXPECT_EQ(test::hex(again), test::hex(resp));
  }
  const auto data = read_file(java_dir() + "/bc_pkidata.der");
  ASSERT_FALSE(data.empty());
  test::ReadOnly ro(data);
  CmpPtr c(CMP_read(ro.data(), static_cast<int>(ro.size()), 251));
  ASSERT_NE(c, nullptr) << test::codes().size();
  // Only the transaction identifier becomes an attribute out of the three controls counted in the
  // body below.
  ASSERT_EQ(stack_num(c->attributes), 1);
  EXPECT_EQ(stack_value(c->attributes, 0)->nid, NID_transactionId);
  EXPECT_EQ(stack_value(c->attributes, 0)->body_part_id, 5);
  auto* tid = static_cast<BUFFER*>(stack_value(c->attributes, 0)->value);
  EXPECT_EQ(test::hex(tid->data, static_cast<size_t>(tid->length)), "1a2b3c");
  EXPECT_EQ(stack_num(static_cast<CMP_PKI_DATA*>(c->body)->controlSequence), 3);
}

// openssl's own parser walks a body we wrote and finds the request tags where
// our header reader puts them.
TEST(CmpOpenssl, Asn1parseFindsTheTaggedRequests) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  CmpPtr c(CMP_new());
  const unsigned char id[] = {0x01, 0x02};
  BufPtr idb(BUFFER_fill(id, 2));
  ASSERT_EQ(CMP_set_trans_id(c.get(), 1, idb.get()), 1);
  ASSERT_EQ(CMP_add_status_info(c.get(), 2, 0, 1, "ok", 2), 1);
  CRMF* crmf = CRMF_new();
  // Nothing but the proof is set, which keeps the request small and its encoded length easy to
  // work out.
  ASSERT_EQ(CRMF_set_pop_ra_verified(crmf), 1);
  ASSERT_EQ(CMP_push_CRMF(c.get(), &crmf), 1);
  BufPtr data(CMP_get(c.get(), 251));
  ASSERT_NE(data, nullptr);
  // Offsets: body header, controlSequence, reqSequence header, its first element.
  Asn1Header outer, req;
  ASSERT_TRUE(asn1_read_header(data->data, data->length, &outer));
  // This length covers the whole element, header and content, so adding it to the body's header
  // length lands on the header of the request sequence.
  const long controls = asn1_element_length(data->data + outer.hlen, data->length - outer.hlen);
  ASSERT_GT(controls, 0);
  const long at = outer.hlen + controls;
  ASSERT_TRUE(asn1_read_header(data->data + at, data->length - at, &req));
  // Skipping that header gives the offset of the first request, the number asn1parse must print at
  // the start of its line.
  const long crm = at + req.hlen;
  char tmpl[] = "/tmp/vorna_cmc_asn1_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/body.der";
  write_file(file, data.get());
  FILE* p = ::popen(("openssl asn1parse -inform DER -i -in " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the command and returns its status, so this also fails when openssl gives up
  // partway through the body.
  EXPECT_EQ(::pclose(p), 0) << out;
  std::remove(file.c_str());
  ::rmdir(tmpl);
  EXPECT_NE(out.find("id-cmc-transactionId"), std::string::npos) << out;
  EXPECT_NE(out.find("id-cmc-statusInfo"), std::string::npos) << out;
  // Depth 2 is body, request sequence, request. The 9 content bytes are 7 for the inner sequence,
  // with a one-byte number and an empty template (30 05 02 01 xx 30 00), and 2 for the proof (80
  // 00).
  const std::string line = std::to_string(crm) + ":d=2  hl=2 l=   9 cons:   cont [ 1 ]";
  EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find("cont [ 0 ]"), std::string::npos) << out;  // the raVerified proof
}

}  // namespace
}  // namespace vorna
