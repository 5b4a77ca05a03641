// Our sharings read by independent peers: the python3 model of
// tests/data/shamir_model.py (its own DER and Lagrange), the openssl command
// (prime test, HMAC-SHA1, asn1parse) and libcrypto's generic DER decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "appservices/shamir.hpp"
#include "core/asn1_frame.hpp"
#include "core/obj.hpp"
#include "tests/appservices/shamir_support.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bn;
using test::Buf;
using test::Bytes;
using test::hex;
using test::Sharing;

// Prefix of the command lines that model() builds; the mode and the hex arguments are appended
// after a blank.
const std::string kModel = std::string("python3 ") + VORNA_TEST_DATA + "/shamir_model.py";

// The static is set on the first call, so the command runs once per process and later calls reuse
// the answer.
bool have_python() {
  static const bool ok = test::command_works("python3 -c 1");
  return ok;
}
bool have_openssl() {
  static const bool ok = test::command_works("openssl version");
  return ok;
}

// A temporary file holding bytes; removed at the end of the scope.
class TempFile {
 public:
  // An empty path() afterwards means that the file could not be created or not completely written.
  // mkstemp replaces the X characters in place, which is why name is a writable array and not a
  // pointer to a literal.
  explicit TempFile(const Bytes& b) {
    char name[] = "/tmp/vorna_shamir_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) {
      path_ = name;
      if (!b.empty() && ::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) path_.clear();
      ::close(fd);
    }
  }
  ~TempFile() {
    // An empty path_ stands for failure, so there is no name to remove.
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One sharing with two parameter records, which differ in the check algorithm and check value.
// After a failed init s is null and the other fields are empty, so tests assert s first.
struct Issued {
  Sharing s;
  Bytes secret;
  Bytes sha1_params;
  Bytes gost_params;
  std::vector<Bytes> shares;
};

// Draws a secret of length bytes with threshold k and issues n shares of it.
Issued issue(int length, int k, int n) {
  Issued r;
  r.s.reset(SHARED_SECRET_init(nullptr, length, k));
  if (!r.s) return r;
  // The secret is the constant term of the polynomial, its value at x = 0.
  r.secret = test::bn_bytes(r.s->coefficients[0], length);
  // The digest is chosen here through the record function; SHARED_SECRET_get_params below takes
  // none and yields the GOST form.
  test::Params sha(SHAMIR_SHARED_SECRET_PARAMS_to_asn1(r.s.get(), EVP_sha1()));
  r.sha1_params = test::der_of<SHAMIR_SHARED_SECRET_PARAMS>(sha.get(), i2d_SHAMIR_SHARED_SECRET_PARAMS);
  Buf g(SHARED_SECRET_get_params(r.s.get()));
  r.gost_params = test::buf_bytes(g.get());
  for (int i = 0; i < n; ++i) {
    Buf b(SHARED_SECRET_get_point(r.s.get()));
    r.shares.push_back(test::buf_bytes(b.get()));
  }
  return r;
}

// Runs the model with the mode, the parameters and then the shares, each as one hex argument.
// Standard error is merged into the result, so a Python traceback appears in the failed comparison
// instead of an empty string. trim drops the newline after the answer.
std::string model(const char* mode, const Bytes& params, const std::vector<Bytes>& shares) {
  std::string cmd = kModel + " " + mode + " " + hex(params);
  for (const auto& s : shares) cmd += " " + hex(s);
  return test::trim(test::run_text(cmd + " 2>&1"));
}

class ShamirPeer : public ::testing::Test {
 protected:
  // Held as a member so that the random method is in place before the test body runs and until it
  // ends.
  test::RandScope rand_;
};

// The model recovers our secret from our shares and agrees with our SHA-1
// check value; openssl's HMAC-SHA1 over the secret's bytes is that value.
TEST_F(ShamirPeer, ModelRecoversOurSecretAndCheckValue) {
  if (!have_python()) VORNA_PEER_MISSING("python3");
  if (!have_openssl()) VORNA_PEER_MISSING("openssl");
  for (int len : {8, 20, 32})
    for (int k : {2, 3, 5}) {
      SCOPED_TRACE(std::to_string(len) + " bytes, k " + std::to_string(k));
      // One share more than needed is issued, and the model gets the last k. With k = 3 these are
      // shares 1, 2 and 3 of 0 to 3, so recovery can't depend on the first one.
      Issued is = issue(len, k, k + 1);
      ASSERT_TRUE(is.s);
      std::vector<Bytes> last(is.shares.end() - k, is.shares.end());
      EXPECT_EQ(model("recover", is.sha1_params, last), hex(is.secret));
      EXPECT_EQ(model("recover", is.gost_params, last), hex(is.secret));
      // openssl dgst over the secret's bytes, keyed with them.
      const unsigned char* p = is.sha1_params.data();
      // The decoder advances p, so it works on a copy of the pointer. The record is decoded again
      // to reach the check value that was really written.
      test::Params rec(d2i_SHAMIR_SHARED_SECRET_PARAMS(nullptr, &p, static_cast<long>(is.sha1_params.size())));
      ASSERT_TRUE(rec);
      TempFile f(is.secret);
      ASSERT_FALSE(f.path().empty());
      // The secret is both key and message. The key goes on the command line as hex, while the
      // message has to be raw bytes and therefore comes from a file.
      std::string out = test::run_text("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + hex(is.secret) + " " + f.path());
      // The text before "= " is not compared, since the label openssl prints there is of no
      // interest. 20 is the length of a SHA-1 value.
      EXPECT_NE(out.find("= " + hex(::ASN1_STRING_get0_data(rec->check_value), 20)), std::string::npos) << out;
    }
}

// A share issued after solving lies on the model's polynomial through the
// k old ones.
TEST_F(ShamirPeer, NewShareLiesOnTheModelsPolynomial) {
  if (!have_python()) VORNA_PEER_MISSING("python3");
  for (int k : {2, 3, 5}) {
    SCOPED_TRACE(k);
    Issued is = issue(16, k, k);
    ASSERT_TRUE(is.s);
    // This sharing knows the parameters and what is read into it, not the coefficients. Issuing
    // from it therefore depends on solving for the polynomial from the k shares.
    Sharing r(SHARED_SECRET_read_params(is.gost_params.data(), static_cast<int>(is.gost_params.size())));
    ASSERT_TRUE(r);
    for (const auto& s : is.shares) ASSERT_EQ(SHARED_SECRET_read_point(r.get(), s.data(), static_cast<int>(s.size())), 1);
    Buf fresh(SHARED_SECRET_get_point(r.get()));
    ASSERT_TRUE(fresh);
    // k points fix a polynomial of degree k - 1, so the model needs the extra point to have
    // something to test.
    std::vector<Bytes> all = is.shares;
    all.push_back(test::buf_bytes(fresh.get()));
    EXPECT_EQ(model("onpoly", is.gost_params, all), "yes");
    // A changed y is not on it.
    all.back().back() ^= 1;
    // The last octet of a share is the low octet of y, its last INTEGER. Flipping one bit there
    // leaves the DER lengths intact, so the model reads a well-formed share with a wrong value.
    EXPECT_EQ(model("onpoly", is.gost_params, all), "no");
  }
}

TEST_F(ShamirPeer, OpensslAcceptsOurPrimes) {
  if (!have_openssl()) VORNA_PEER_MISSING("openssl");
  for (int len : {8, 20, 32}) {
    SCOPED_TRACE(len);
    Sharing s(SHARED_SECRET_init(nullptr, len, 2));
    ASSERT_TRUE(s);
    // One bit more than the secret puts each secret of len bytes below p. For 8 bytes p has 65
    // bits and is at least 2^64, while the largest secret is 2^64 - 1.
    EXPECT_EQ(BN_num_bits(s->prime), 8 * len + 1);
    // The extra bit takes one more byte, hence len + 1.
    const std::string p = hex(test::bn_bytes(s->prime, len + 1));
    std::string out = test::run_text("openssl prime -hex " + p);
    EXPECT_NE(out.find("is prime"), std::string::npos) << out;
    EXPECT_EQ(out.find("is not prime"), std::string::npos) << out;
  }
}

// asn1parse lists the fields, their types and the identifiers, with no
// parameters in the identifier; libcrypto's generic decoder reads both
// records and writes them back unchanged.
TEST_F(ShamirPeer, RecordsReadByOpenssl) {
  if (!have_openssl()) VORNA_PEER_MISSING("openssl");
  // 8 bytes and threshold 3 give the values looked for below: 0x40 = 64 secret bits and 03.
  Issued is = issue(8, 3, 1);
  ASSERT_TRUE(is.s);
  char arc[128];
  // The final 1 asks for the dotted number instead of a name, the form asn1parse prints for an
  // identifier it has no name for.
  ASSERT_GT(OBJ_obj2txt(arc, sizeof arc, OBJ_nid2obj(NID_hmacWithR3411), 1), 0);
  // Each text in want must occur somewhere in the output; their order is not checked.
  struct Row {
    const char* name;
    const Bytes* der;
    std::vector<std::string> want;
  };
  // "INTEGER :01" is the start of the 65-bit prime, whose top octet is 01. The identifier's length
  // of 10 is 2 header octets plus 8 of the object identifier, which leaves no room for parameters.
  const std::vector<Row> rows = {
      {"SHA-1 parameters", &is.sha1_params,
       {"d=0", "SEQUENCE", "d=1  hl=2 l=   1 prim: INTEGER           :00", "INTEGER           :01", "INTEGER           :03",
        "INTEGER           :40", "d=1  hl=2 l=  10 cons: SEQUENCE", "OBJECT            :hmacWithSHA1",
        "l=  20 prim: OCTET STRING"}},
      {"GOST parameters", &is.gost_params,
       {"INTEGER           :03", "INTEGER           :40", std::string("OBJECT            :") + arc,
        "l=  32 prim: OCTET STRING"}},
      {"share", &is.shares[0], {"d=0", "SEQUENCE", "INTEGER           :00"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempFile f(*r.der);
    std::string out = test::run_text("openssl asn1parse -inform DER -in " + f.path() + " 2>&1");
    for (const auto& w : r.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    EXPECT_EQ(out.find("NULL"), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;

    const unsigned char* p = r.der->data();
    auto* any = ::d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(r.der->size()));
    ASSERT_NE(any, nullptr);
    // The elements are reached through the untyped stack functions, so each one is cast back to
    // ASN1_TYPE.
    auto* raw = reinterpret_cast<::OPENSSL_STACK*>(any);
    const int n = ::OPENSSL_sk_num(raw);
    // A share has three integers, a parameters record six fields.
    EXPECT_EQ(n, r.der == &is.shares[0] ? 3 : 6);
    for (int i = 0; i < n; ++i) {
      // In the six-field record positions 0 to 3 are integers, 4 is the identifier and 5 the check
      // value.
      const int want = i < 4 || (n == 3) ? V_ASN1_INTEGER : i == 4 ? V_ASN1_SEQUENCE : V_ASN1_OCTET_STRING;
      EXPECT_EQ(::ASN1_TYPE_get(static_cast<::ASN1_TYPE*>(::OPENSSL_sk_value(raw, i))), want) << i;
    }
    unsigned char* back = nullptr;
    // With back null the encoder allocates the buffer itself, and the test has to free it.
    const int len = ::i2d_ASN1_SEQUENCE_ANY(any, &back);
    ASSERT_GT(len, 0);
    EXPECT_EQ(hex(back, static_cast<size_t>(len)), hex(*r.der));
    ::OPENSSL_free(back);
    // Freeing the stack releases just its array, so the elements go first.
    for (int i = 0; i < n; ++i) ::ASN1_TYPE_free(static_cast<::ASN1_TYPE*>(::OPENSSL_sk_value(raw, i)));
    ::OPENSSL_sk_free(raw);
  }
}

}  // namespace
}  // namespace vorna
