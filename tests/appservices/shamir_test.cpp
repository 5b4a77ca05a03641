// Shamir sharing: issuing and recovery, the records, the number interface,
// the error entries and the wiping of released sharings.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "appservices/shamir.hpp"
#include "appservices/shamir_math.hpp"
#include "core/err_str.hpp"
#include "core/obj.hpp"
#include "keystore/cadb_err.hpp"
#include "publickey/hmac.hpp"
#include "tests/appservices/shamir_support.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

using test::Bn;
using test::Buf;
using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using test::Sharing;
using test::unhex;

// Short names for the expected entries, which codes() gives as (library, function, reason), oldest
// first. It also empties the queue, so successive checks see separate entries.
constexpr int kRand = RAND_ERRLIB;
constexpr int kS = ERR_LIB_SHAMIR;
constexpr int kC = ERR_LIB_CADB;
constexpr int k12 = ERR_R_INTERNAL_ERROR;

// Every subset of `size` indices out of n.
std::vector<std::vector<int>> subsets(int n, int size) {
  // Runs through the bit masks in rising order, so subsets(4, 2) gives {0,1}, {0,2}, {1,2}, {0,3},
  // {1,3}, {2,3}. The first result is thus the lowest indices. n has to stay below the width of
  // unsigned.
  std::vector<std::vector<int>> out;
  for (unsigned m = 0; m < (1u << n); ++m)
    if (__builtin_popcount(m) == size) {
      std::vector<int> s;
      for (int i = 0; i < n; ++i)
        if (m & (1u << i)) s.push_back(i);
      out.push_back(s);
    }
  return out;
}

// What the issuing side knows; s stays null if the sharing could not be made.
struct Issued {
  Sharing s;
  Bytes secret;
  Bytes params;
  std::vector<Bytes> shares;
};

// A sharing of a drawn (or given) secret with n shares, GOST check value.
Issued issue(int length, int k, int n, const Bytes& given = {}) {
  Issued r;
  // given has to hold at least length bytes; without it the secret is drawn.
  r.s.reset(SHARED_SECRET_init(given.empty() ? nullptr : given.data(), length, k));
  if (!r.s) return r;
  // Read back from the constant term, so the tests compare with what the sharing really holds,
  // also when the secret was drawn.
  r.secret = test::bn_bytes(r.s->coefficients[0], length);
  Buf p(SHARED_SECRET_get_params(r.s.get()));
  r.params = test::buf_bytes(p.get());
  for (int i = 0; i < n; ++i) {
    Buf b(SHARED_SECRET_get_point(r.s.get()));
    r.shares.push_back(test::buf_bytes(b.get()));
  }
  return r;
}

// Reads the parameters and the chosen shares; the secret or an empty vector.
Bytes recover(const Bytes& params, const std::vector<Bytes>& shares, const std::vector<int>& pick,
              Sharing* keep = nullptr) {
  // An empty result covers refused parameters, a refused share and a failed recovery alike.
  // Entries stay in the queue, so callers that expect failure clear them or check them.
  Sharing s(SHARED_SECRET_read_params(params.data(), static_cast<int>(params.size())));
  if (!s) return {};
  for (int i : pick)
    if (SHARED_SECRET_read_point(s.get(), shares[i].data(), static_cast<int>(shares[i].size())) != 1) return {};
  Buf b(SHARED_SECRET_get_secret(s.get()));
  Bytes out = test::buf_bytes(b.get());
  if (keep != nullptr) *keep = std::move(s);
  return out;
}

class Shamir : public ::testing::Test {
 protected:
  // Leftover entries of an earlier test would otherwise appear in the exact comparisons with
  // codes().
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
  test::RandScope rand_;
};

// ---- the independent model's sharings ----

struct ModelCase {
  std::string name;
  int k = 0;
  Bytes secret, params;
  std::vector<Bytes> shares;
};

// Each line starts with a tag: "case" with name, threshold and secret in hex opens a new entry,
// while "params" and "share" add one hex value to the latest entry. Lines with another tag, or
// before the first case, are skipped. A file that can't be opened gives an empty list, which the
// count check in the test reports.
std::vector<ModelCase> model_cases() {
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/shamir_model.txt");
  std::vector<ModelCase> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string tag, a, b, c;
    l >> tag >> a;
    if (tag == "case") {
      l >> b >> c;
      out.push_back({a, std::stoi(b), unhex(c), {}, {}});
    } else if (tag == "params" && !out.empty()) {
      out.back().params = unhex(a);
    } else if (tag == "share" && !out.empty()) {
      out.back().shares.push_back(unhex(a));
    }
  }
  return out;
}

TEST_F(Shamir, ModelSharingsRecoverFromEveryKSubsetAndNotFromFewer) {
  const auto cases = model_cases();
  ASSERT_EQ(cases.size(), 9u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.shares.size());
    // Two shares above the threshold: with k = 2 there are 4 shares and 6 pairs to try.
    ASSERT_EQ(n, c.k + 2);
    for (const auto& pick : subsets(n, c.k)) EXPECT_EQ(hex(recover(c.params, c.shares, pick)), hex(c.secret));
    // One share fewer than k must give no secret at all, whichever share is left out.
    for (const auto& pick : subsets(n, c.k - 1)) {
      EXPECT_TRUE(recover(c.params, c.shares, pick).empty());
      ERR_clear_error();
    }
  }
}

// ---- issuing and recovery, the edge cases ----

TEST_F(Shamir, OursRecoverFromEveryKSubset) {
  for (int len : {8, 20, 32})
    for (int k : {2, 3, 5}) {
      SCOPED_TRACE(std::to_string(len) + " bytes, k " + std::to_string(k));
      // k + 2 shares give 10 subsets for k = 3 and 21 for k = 5, each recovered by a sharing of
      // its own.
      Issued is = issue(len, k, k + 2);
      ASSERT_TRUE(is.s);
      EXPECT_EQ(BN_num_bits(is.s->prime), 8 * len + 1);
      for (const auto& pick : subsets(k + 2, k)) EXPECT_EQ(hex(recover(is.params, is.shares, pick)), hex(is.secret));
      // The first subset holds indices 0 to k - 2, one share short.
      EXPECT_TRUE(recover(is.params, is.shares, subsets(k + 2, k - 1)[0]).empty());
      ERR_clear_error();
    }
}

TEST_F(Shamir, EdgeCases) {
  // Lengths 7 and 33 fail; a zero secret fails.
  for (int len : {7, 33}) {
    EXPECT_EQ(SHARED_SECRET_init(nullptr, len, 2), nullptr);
    // Refused at the outer level, so there is a single entry; the threshold case below fails one
    // level deeper and leaves two, inner one first.
    EXPECT_EQ(codes(), (std::vector<Code>{{kC, CADB_F_SHARED_SECRET_GENERATE, k12}}));
  }
  // A threshold that no parameters record could carry is refused.
  EXPECT_EQ(SHARED_SECRET_init(nullptr, 8, 256), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{kS, SHAMIR_F_SHAMIR_SHARED_SECRET_NEW, k12},
                                         {kC, CADB_F_SHARED_SECRET_GENERATE, k12}}));
  const Bytes zero(8, 0);
  EXPECT_EQ(SHARED_SECRET_init(zero.data(), 8, 2), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{kC, CADB_F_SHARED_SECRET_GENERATE, k12}}));

  // A given secret: only its first length bytes count.
  const Bytes given = unhex("0102030405060708090a");
  Issued g = issue(8, 2, 2, given);
  ASSERT_TRUE(g.s);
  // Ten bytes were given and length is 8, so 09 and 0a are left out.
  EXPECT_EQ(hex(g.secret), "0102030405060708");
  EXPECT_EQ(hex(recover(g.params, g.shares, {0, 1})), "0102030405060708");

  // Threshold 1 behaves as 2.
  Issued one = issue(8, 1, 3);
  ASSERT_TRUE(one.s);
  EXPECT_EQ(one.s->threshold, 2);
  // Since the threshold was raised to 2, one share is not enough although 1 was asked for.
  EXPECT_TRUE(recover(one.params, one.shares, {0}).empty());
  ERR_clear_error();
  EXPECT_EQ(hex(recover(one.params, one.shares, {1, 2})), hex(one.secret));

  // A fourth share of a threshold-3 sharing is ignored.
  Issued three = issue(16, 3, 4);
  ASSERT_TRUE(three.s);
  Sharing r(SHARED_SECRET_read_params(three.params.data(), static_cast<int>(three.params.size())));
  ASSERT_TRUE(r);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(SHARED_SECRET_read_point(r.get(), three.shares[i].data(), static_cast<int>(three.shares[i].size())), 1);
  // Kept to show that the next share doesn't overwrite the last slot. A 16-byte secret has a
  // 129-bit prime, hence 17 bytes.
  Bytes x2 = test::bn_bytes(r->x[2], 17);
  // The surplus share is reported as success, so a caller can't tell from the return value that it
  // was not stored; points shows it.
  EXPECT_EQ(SHARED_SECRET_read_point(r.get(), three.shares[3].data(), static_cast<int>(three.shares[3].size())), 1);
  EXPECT_EQ(r->points, 3);
  EXPECT_EQ(test::bn_bytes(r->x[2], 17), x2);
  Buf sec(SHARED_SECRET_get_secret(r.get()));
  EXPECT_EQ(hex(test::buf_bytes(sec.get())), hex(three.secret));

  // With k shares held the recovering side issues a new share which, with
  // k - 1 old ones, recovers the secret.
  Buf fresh(SHARED_SECRET_get_point(r.get()));
  ASSERT_TRUE(fresh);
  // Issuing needs the coefficients; this sharing had only points, so it solved for them first and
  // set the flag.
  EXPECT_TRUE(r->flags & SHAMIR_FLAG_COEFFICIENTS);
  // Share 3 was the ignored one and the fresh share was computed by the recovering side, so
  // agreement shows that both lie on the original polynomial.
  std::vector<Bytes> mixed = {three.shares[0], three.shares[3], test::buf_bytes(fresh.get())};
  EXPECT_EQ(hex(recover(three.params, mixed, {0, 1, 2})), hex(three.secret));

  // SHA-1 check values have 20 bytes, GOST R 34.11-94 ones 32.
  test::Params sha(SHAMIR_SHARED_SECRET_PARAMS_to_asn1(three.s.get(), EVP_sha1()));
  // The MD5 argument leads to a GOST check value, not to an MD5 one.
  test::Params gost(SHAMIR_SHARED_SECRET_PARAMS_to_asn1(three.s.get(), EVP_md5()));
  ASSERT_TRUE(sha && gost);
  EXPECT_EQ(::ASN1_STRING_length(sha->check_value), 20);
  EXPECT_EQ(OBJ_obj2nid(sha->check_algorithm->algorithm), NID_hmacWithSHA1);
  EXPECT_EQ(::ASN1_STRING_length(gost->check_value), 32);
  EXPECT_EQ(OBJ_obj2nid(gost->check_algorithm->algorithm), NID_hmacWithR3411);

  // A sharing made for issuing holds no check algorithm: no secret from it,
  // even with k points.
  for (int i = 0; i < 2; ++i) {
    // g has threshold 2, so feeding two of its own points back gives it enough to interpolate.
    Bn x(BN_new()), y(BN_new());
    ASSERT_EQ(SHAMIR_SHARED_SECRET_get_point(g.s.get(), x.get(), y.get()), 1);
    ASSERT_EQ(SHAMIR_SHARED_SECRET_add_point(g.s.get(), x.get(), y.get()), 1);
  }
  EXPECT_EQ(SHARED_SECRET_get_secret(g.s.get()), nullptr);
  // There is no entry from the number functions: the refusal is the outer function's own.
  EXPECT_EQ(codes(), (std::vector<Code>{{kC, CADB_F_SHARED_SECRET_GET_SECRET, k12}}));
  EXPECT_TRUE(codes().empty());
}

TEST_F(Shamir, GostCheckValueIsHmacOverRusHash) {
  // 32 bytes serve both lengths; for 8 only the first 8 enter the sharing and the HMAC.
  const Bytes secret = unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddee01");
  for (int len : {8, 32}) {
    // No shares are needed, just the parameters record.
    Issued is = issue(len, 2, 0, secret);
    ASSERT_TRUE(is.s);
    const unsigned char* p = is.params.data();
    test::Params rec(d2i_SHAMIR_SHARED_SECRET_PARAMS(nullptr, &p, static_cast<long>(is.params.size())));
    ASSERT_TRUE(rec);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The secret is both key and message, as for SHA-1. The value is computed here separately and
    // compared with the one in the record.
    ASSERT_NE(HMAC(EVP_rus_hash(), secret.data(), len, secret.data(), static_cast<size_t>(len), mac, &n), nullptr);
    ASSERT_EQ(n, 32u);
    EXPECT_EQ(hex(::ASN1_STRING_get0_data(rec->check_value), 32), hex(mac, n));
    EXPECT_EQ(OBJ_obj2nid(rec->check_algorithm->algorithm), NID_hmacWithR3411);
  }
}

// A changed y passes collection and fails the check value.
TEST_F(Shamir, ChangedShareFailsTheCheck) {
  Issued is = issue(8, 2, 2);
  ASSERT_TRUE(is.s);
  Bytes bad = is.shares[1];
  // The last octet of the DER is the low octet of y, so this moves y by one and keeps the encoding
  // well formed.
  bad.back() ^= 1;
  std::vector<Bytes> shares = {is.shares[0], bad};
  Sharing s(SHARED_SECRET_read_params(is.params.data(), static_cast<int>(is.params.size())));
  ASSERT_TRUE(s);
  ASSERT_EQ(SHARED_SECRET_read_point(s.get(), shares[0].data(), static_cast<int>(shares[0].size())), 1);
  // Reachable in one case: p is odd, so an even y = p - 1 becomes p. In each other case the
  // changed y is still below p and the share is stored.
  if (SHARED_SECRET_read_point(s.get(), bad.data(), static_cast<int>(bad.size())) != 1) {
    // The changed y landed at or above p: refused when read instead.
    ERR_clear_error();
    return;
  }
  // Two points always fix some line, so interpolation succeeds with a wrong value; the comparison
  // with the check value is what rejects it.
  EXPECT_EQ(SHARED_SECRET_get_secret(s.get()), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{kC, CADB_F_SHARED_SECRET_GET_SECRET, k12}}));
}

// ---- bad input ----

// DER of a parameters record from its fields.
Bytes der_int(const std::string& hexval) {
  // The content octets go in as given, without being made minimal or positive, so FF gives -1.
  // Below 128 octets the length takes one octet, otherwise 82 and two more: 513 octets become 02
  // 82 02 01.
  Bytes c = unhex(hexval);
  Bytes out = {0x02};
  if (c.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(c.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(c.size() >> 8));
    out.push_back(static_cast<unsigned char>(c.size()));
  }
  out.insert(out.end(), c.begin(), c.end());
  return out;
}
// Joins the encoded parts and puts the SEQUENCE header in front, with the same two length forms as
// der_int.
Bytes der_seq(const std::vector<Bytes>& parts) {
  Bytes body;
  for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
  Bytes out = {0x30};
  if (body.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(body.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(body.size() >> 8));
    out.push_back(static_cast<unsigned char>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const std::string kP65 = "01BFD611798FDEB8A9";  // prime of the model's 65-bit cases
// The arguments are the content octets in hex, so "40" means 64 secret bits. The identifier is
// hmacWithSHA1 and the check value is 20 octets of AA, which belongs to no particular secret:
// these records serve to test reading, not recovery.
Bytes params_with(const std::string& p, const std::string& k, const std::string& bits) {
  return der_seq({der_int("00"), der_int(p), der_int(k), der_int(bits), unhex("300a06082a864886f70d0207"),
                  unhex("0414" + std::string(40, 'a'))});
}

struct BadParams {
  const char* name;
  Bytes der;
  // Counted from the first octet of the record, header included.
  long offset;  // of the failing field
};

TEST_F(Shamir, BadParametersFailWithTheirEntries) {
  Bytes good = params_with(kP65, "02", "40");
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes oversized = good;
  // The header now claims 127 octets of content where 54 follow.
  oversized[1] = 0x7F;  // claims more than there is
  // The number 2^4096 + 1 in 513 octets, which forces the long length form.
  std::string p4096 = "01" + std::string(1022, '0') + "01";
  // In the good record the header takes 2 octets, the version starts at 2, the prime at 5, the
  // threshold at 16, the secret bits at 19, the identifier at 22 and the check value at 34, and
  // the record ends at 56. The oversized prime starts at 7 because its sequence header takes 4
  // octets. Secret bits that are too many for the prime are reported at the prime, at 5.
  const std::vector<BadParams> rows = {
      {"threshold 2^31", params_with(kP65, "0080000000", "40"), 16},
      {"threshold 256", params_with(kP65, "0100", "40"), 16},
      {"secret bits 63", params_with(kP65, "02", "3F"), 19},
      {"secret bits 72 over a 65-bit prime", params_with(kP65, "02", "48"), 5},
      {"secret bits 264", params_with(kP65, "02", "0108"), 19},
      {"prime 4096 bits", params_with(p4096, "02", "40"), 7},
      {"negative prime", params_with("FF", "02", "40"), 5},
      {"missing check value", der_seq({der_int("00"), der_int(kP65), der_int("02"), der_int("40"),
                                       unhex("300a06082a864886f70d0207")}),
       34},
      {"extra field", der_seq({der_int("00"), der_int(kP65), der_int("02"), der_int("40"),
                               unhex("300a06082a864886f70d0207"), unhex("0414" + std::string(40, 'a')), der_int("00")}),
       56},
      {"octet string in place of an integer", der_seq({der_int("00"), unhex("0401ff")}), 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const unsigned char* p = r.der.data();
    EXPECT_EQ(d2i_SHAMIR_SHARED_SECRET_PARAMS(nullptr, &p, static_cast<long>(r.der.size())), nullptr);
    // A failed decode must leave the caller's pointer where it was.
    EXPECT_EQ(p, r.der.data());
    const char* data = nullptr;
    int flags = 0;
    unsigned long last = 0;
    const char* last_data = nullptr;
    // Reads the queue oldest first until it is empty, so what remains is the newest entry with its
    // data text.
    while (unsigned long x = ERR_get_error_line_data(nullptr, nullptr, &data, &flags)) {
      last = x;
      last_data = data;
    }
    EXPECT_EQ(ERR_GET_LIB(last), kS);
    EXPECT_EQ(ERR_GET_FUNC(last), SHAMIR_F_D2I_SHAMIR_SHARED_SECRET_PARAMS);
    EXPECT_EQ(ERR_GET_REASON(last), 4);
    ASSERT_NE(last_data, nullptr);
    EXPECT_NE(std::string(last_data).find(" offset=" + std::to_string(r.offset)), std::string::npos) << last_data;
    // The reader adds its own entry.
    EXPECT_EQ(SHARED_SECRET_read_params(r.der.data(), static_cast<int>(r.der.size())), nullptr);
    auto got = codes();
    ASSERT_FALSE(got.empty());
    // Only the newest entry is compared: the decoder's own entries come before it.
    EXPECT_EQ(got.back(), (Code{kC, CADB_F_SHARED_SECRET_READ_PARAMS, k12}));
  }
  // Whole-record faults: the reader refuses them.
  for (const Bytes* b : {&truncated, &trailing, &oversized}) {
    EXPECT_EQ(SHARED_SECRET_read_params(b->data(), static_cast<int>(b->size())), nullptr);
    auto got = codes();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (Code{kC, CADB_F_SHARED_SECRET_READ_PARAMS, k12}));
  }
  // A threshold below 2 decodes but is refused by the reader.
  Bytes low = params_with(kP65, "01", "40");
  // The decoder takes threshold 1, so it is the reader that keeps thresholds below 2 out;
  // accordingly there is just the reader's entry.
  const unsigned char* p = low.data();
  test::Params ok(d2i_SHAMIR_SHARED_SECRET_PARAMS(nullptr, &p, static_cast<long>(low.size())));
  EXPECT_TRUE(ok);
  EXPECT_EQ(SHARED_SECRET_read_params(low.data(), static_cast<int>(low.size())), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{kC, CADB_F_SHARED_SECRET_READ_PARAMS, k12}}));
  // Any version and identifier parameters are accepted; the good record reads.
  Bytes v7 = der_seq({der_int("07"), der_int(kP65), der_int("02"), der_int("40"),
                      unhex("300c06082a864886f70d02070500"), unhex("0414" + std::string(40, 'a'))});
  Sharing s(SHARED_SECRET_read_params(v7.data(), static_cast<int>(v7.size())));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->threshold, 2);
  EXPECT_EQ(s->secret_bits, 64);
  EXPECT_EQ(s->check_nid, NID_hmacWithSHA1);
  EXPECT_EQ(s->points, 0);
  // Parameters carry no coefficients; the flag appears once the polynomial has been solved.
  EXPECT_FALSE(s->flags & SHAMIR_FLAG_COEFFICIENTS);
}

TEST_F(Shamir, BadSharesFailWithTheirEntries) {
  Bytes params = params_with(kP65, "02", "40");
  // A share is three integers: a leading 00, then x and y.
  auto point = [](const std::string& x, const std::string& y) { return der_seq({der_int("00"), der_int(x), der_int(y)}); };
  Bytes good = point("05", "07");
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  struct Row {
    const char* name;
    Bytes der;
    // Says at which level the refusal is expected, and so which entries the loop looks for.
    bool decodes;
  };
  // A share is accepted with x from 1 to p - 1, y from 0 to p - 1 and an x not yet held. The x
  // above p is p + 2, and FF is -1. The record with a trailing byte decodes, but the reader
  // refuses the octet left over.
  const std::vector<Row> rows = {
      {"x = 0", point("00", "07"), true},
      {"x = p", point(kP65, "07"), true},
      {"x > p", point("01BFD611798FDEB8AB", "07"), true},
      {"negative x", point("FF", "07"), true},
      {"y = p", point("05", kP65), true},
      {"repeated x", point("03", "08"), true},
      {"truncated", truncated, false},
      {"trailing byte", trailing, true},
      {"two integers", der_seq({der_int("00"), der_int("05")}), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Sharing s(SHARED_SECRET_read_params(params.data(), static_cast<int>(params.size())));
    ASSERT_TRUE(s);
    // Each row starts with a share at x = 3 already stored, which makes the "repeated x" row a
    // duplicate.
    Bytes first = point("03", "01");
    ASSERT_EQ(SHARED_SECRET_read_point(s.get(), first.data(), static_cast<int>(first.size())), 1);
    EXPECT_EQ(SHARED_SECRET_read_point(s.get(), r.der.data(), static_cast<int>(r.der.size())), 0);
    // A refused share must not be counted.
    EXPECT_EQ(s->points, 1);
    auto got = codes();
    std::vector<Code> want;
    if (!r.decodes) {
      // The decoder may add entries of its own, so only the last two are fixed: the share
      // decoder's and then the reader's.
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[got.size() - 2], (Code{kS, SHAMIR_F_D2I_SHAMIR_SHARED_SECRET_POINT, 4}));
      EXPECT_EQ(got.back(), (Code{kC, CADB_F_SHARED_SECRET_ADD_POINT, k12}));
    } else if (std::string(r.name) == "trailing byte") {
      EXPECT_EQ(got, (std::vector<Code>{{kC, CADB_F_SHARED_SECRET_ADD_POINT, k12}}));
    } else {
      // The value check in the number interface fails first and two callers add to it. The middle
      // entry carries the GET_POINT function code although a share is being added.
      EXPECT_EQ(got, (std::vector<Code>{{kS, SHAMIR_F_SHAMIR_SHARED_SECRET_ADD_POINT, k12},
                                         {kS, SHAMIR_F_SHAMIR_SHARED_SECRET_GET_POINT, k12},
                                         {kC, CADB_F_SHARED_SECRET_ADD_POINT, k12}}));
    }
  }
}

// ---- the number interface ----

TEST_F(Shamir, NumberInterfaceOnASmallField) {
  // f(x) = 7 + 3x + 5x^2 mod 101 through x = 1, 2, 3.
  Bn p(test::bn_word(101));
  Sharing s(SHAMIR_SHARED_SECRET_new(p.get(), 3));
  ASSERT_TRUE(s);
  // The coefficient array ends with a null pointer: threshold 3 uses slots 0 to 2.
  ASSERT_NE(s->coefficients[2], nullptr);
  EXPECT_EQ(s->coefficients[3], nullptr);
  // Gives f(1) = 15, f(2) = 33 and f(3) = 61.
  auto f = [](unsigned long x) { return (7 + 3 * x + 5 * x * x) % 101; };
  for (unsigned long x : {1UL, 2UL, 3UL}) {
    Bn bx(test::bn_word(x)), by(test::bn_word(f(x)));
    ASSERT_EQ(SHAMIR_SHARED_SECRET_add_point(s.get(), bx.get(), by.get()), 1);
  }
  Bn secret(BN_new());
  ASSERT_EQ(SHAMIR_SHARED_SECRET_get_secret(s.get(), secret.get()), 1);
  // Interpolating at 0 through x = 1, 2, 3 weighs the values with 3, -3 and 1: 45 - 99 + 61 = 7.
  EXPECT_EQ(test::bn_cmp_word(secret.get(), 7), 0);
  // Solving recovers the coefficients; the new share lies on f.
  Bn x(BN_new()), y(BN_new());
  ASSERT_EQ(SHAMIR_SHARED_SECRET_get_point(s.get(), x.get(), y.get()), 1);
  EXPECT_EQ(test::bn_cmp_word(s->coefficients[0], 7), 0);
  EXPECT_EQ(test::bn_cmp_word(s->coefficients[1], 3), 0);
  EXPECT_EQ(test::bn_cmp_word(s->coefficients[2], 5), 0);
  // All values are below 101, so one byte holds x.
  unsigned long xv = BN_num_bits(x.get()) > 0 ? test::bn_bytes(x.get(), 1)[0] : 0;
  // x = 0 must never be issued, because its y would be the secret itself.
  EXPECT_GE(xv, 1u);
  EXPECT_LT(xv, 101u);
  EXPECT_EQ(test::bn_cmp_word(y.get(), f(xv)), 0);

  // Threshold limits and a secret not below p.
  EXPECT_EQ(SHAMIR_SHARED_SECRET_new(p.get(), 1), nullptr);
  EXPECT_EQ(SHAMIR_SHARED_SECRET_new(p.get(), 256), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{kS, SHAMIR_F_SHAMIR_SHARED_SECRET_NEW, k12},
                                         {kS, SHAMIR_F_SHAMIR_SHARED_SECRET_NEW, k12}}));
  Bn big(test::bn_word(101));
  // 101 would be 0 modulo p; it is refused, not reduced.
  EXPECT_EQ(SHAMIR_SHARED_SECRET_init(s.get(), big.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{kS, SHAMIR_F_SHAMIR_SHARED_SECRET_INIT, k12}}));
  // Too few points for a secret or a new share.
  Sharing t(SHAMIR_SHARED_SECRET_new(p.get(), 2));
  // t holds neither points nor coefficients, so it can't interpolate and can't solve either.
  EXPECT_EQ(SHAMIR_SHARED_SECRET_get_secret(t.get(), secret.get()), 0);
  EXPECT_EQ(SHAMIR_SHARED_SECRET_get_point(t.get(), x.get(), y.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{kS, SHAMIR_F_SHAMIR_SHARED_SECRET_GET_SECRET, k12},
                                         {kS, SHAMIR_F_SHAMIR_SHARED_SECRET_GET_POINT, k12}}));
}

// Over a composite modulus a difference or pivot without an inverse fails
// cleanly with the function's entries.
TEST_F(Shamir, MissingInverseFails) {
  // The constructor accepts 15, which is how the failure gets as far as the inverse.
  Bn p(test::bn_word(15));
  Sharing s(SHAMIR_SHARED_SECRET_new(p.get(), 2));
  ASSERT_TRUE(s);
  for (unsigned long x : {1UL, 4UL}) {  // 4 - 1 = 3 has no inverse mod 15
    Bn bx(test::bn_word(x)), by(test::bn_word(2));
    ASSERT_EQ(SHAMIR_SHARED_SECRET_add_point(s.get(), bx.get(), by.get()), 1);
  }
  Bn r(BN_new()), x(BN_new()), y(BN_new());
  EXPECT_EQ(SHAMIR_SHARED_SECRET_get_secret(s.get(), r.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{kS, SHAMIR_F_BN_LAGRANGE, k12},
                                         {kS, SHAMIR_F_SHAMIR_SHARED_SECRET_GET_SECRET, k12}}));
  // Solving fails for the same reason: subtracting row [1, 1] from [1, 4] leaves the pivot 3,
  // which shares a factor with 15.
  EXPECT_EQ(SHAMIR_SHARED_SECRET_get_point(s.get(), x.get(), y.get()), 0);
  // Each level adds its entry on the way out, so the order runs from the elimination to the
  // caller.
  EXPECT_EQ(codes(), (std::vector<Code>{{kS, SHAMIR_F_BN_GAUSSIAN_ELIMINATION, k12},
                                         {kS, SHAMIR_F_SHAMIR_SOLVE, k12},
                                         {kS, SHAMIR_F_SHAMIR_SHARED_SECRET_GET_POINT, k12}}));
  // The flag must stay clear, otherwise later calls would take unsolved coefficients for the
  // polynomial.
  EXPECT_FALSE(s->flags & SHAMIR_FLAG_COEFFICIENTS);
}

// A zero pivot exchanges rows: [[0, 1], [1, 0]] a = [3, 5] mod 7 gives
// a = [5, 3]. (A Vandermonde system over a prime never has one.)
TEST_F(Shamir, EliminationExchangesRows) {
  // Each call gives a number with its own owner, which is moved into the row.
  auto num = [](unsigned long v) {
    BnOsslPtr b(::BN_new());
    ::BN_set_word(b.get(), v);
    return b;
  };
  // The first row says a[1] = 3 and the second a[0] = 5, so the result can be read off directly.
  std::vector<shamir::Vec> m(2);
  m[0].push_back(num(0));
  m[0].push_back(num(1));
  m[1].push_back(num(1));
  m[1].push_back(num(0));
  shamir::Vec rhs;
  rhs.push_back(num(3));
  rhs.push_back(num(5));
  shamir::Vec a;
  BnOsslPtr p = num(7);
  shamir::CtxPtr ctx(::BN_CTX_new());
  ASSERT_TRUE(shamir::gaussian_elimination(m, rhs, p.get(), &a, ctx.get()));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(::BN_is_word(a[0].get(), 5));
  EXPECT_TRUE(::BN_is_word(a[1].get(), 3));
  // A column of zeros has no pivot.
  std::vector<shamir::Vec> z(2);
  for (auto& row : z) {
    row.push_back(num(0));
    row.push_back(num(1));
  }
  // The first column is zero in both rows, so exchanging rows can't help and the call has to
  // report failure.
  EXPECT_FALSE(shamir::gaussian_elimination(z, rhs, p.get(), &a, ctx.get()));
  EXPECT_EQ(codes(), (std::vector<Code>{{kS, SHAMIR_F_BN_GAUSSIAN_ELIMINATION, k12}}));
}

TEST_F(Shamir, ArraysAndMatrices) {
  BIGNUM** a = BN_array_new(4);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_NE(a[i], nullptr);
  // One slot more than asked for is there and holds null, which marks the end; the free functions
  // are given no count.
  EXPECT_EQ(a[4], nullptr);
  BN_array_free(a);
  BN_array_free(nullptr);
  BIGNUM*** m = BN_square_matrix_new(3);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(m[i], nullptr);
    EXPECT_NE(m[i][2], nullptr);
    // Each row ends in null like a plain array, and so does the array of rows.
    EXPECT_EQ(m[i][3], nullptr);
  }
  EXPECT_EQ(m[3], nullptr);
  BN_square_matrix_free(m);
  BN_square_matrix_free(nullptr);
  // A negative count fails with an entry instead of reaching an allocation.
  EXPECT_EQ(BN_array_new(-1), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{kS, SHAMIR_F_BN_ARRAY_NEW, k12}}));
}

// ---- randomness ----

std::deque<unsigned char> g_script;
// Hands out the scripted bytes in order and returns how many it delivered. When the script runs
// dry the count is short, so a draw too many can't go unnoticed.
int script_bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) {
    if (g_script.empty()) return i;
    buf[i] = g_script.front();
    g_script.pop_front();
  }
  return num;
}
// The bytes function is the only one supplied, so draws under this method come from the script.
const RAND_METHOD script_meth = {nullptr, script_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

// Draws at or above p (and zero) are drawn again, never reduced.
TEST_F(Shamir, DrawAtOrAbovePIsRejectedNotReduced) {
  Bn p(test::bn_hex(kP65));
  Sharing s(SHAMIR_SHARED_SECRET_new(p.get(), 2));
  ASSERT_TRUE(s);
  // Takes the place of the fixture's generator for the rest of this test.
  test::RandScope scripted(&script_meth);
  // 9 bytes a draw, top byte masked to one bit: 2^65 - 1, then p, then 0,
  // then 5.
  g_script.clear();
  // The mask turns the top FF into 01, giving 2^65 - 1, which is above p. The next draw is p
  // itself, whose top byte 01 passes the mask unchanged.
  for (int i = 0; i < 9; ++i) g_script.push_back(0xFF);
  for (unsigned char c : unhex(kP65)) g_script.push_back(c);
  for (int i = 0; i < 9; ++i) g_script.push_back(0);
  for (int i = 0; i < 8; ++i) g_script.push_back(0);
  g_script.push_back(5);
  Bn secret(test::bn_word(42));
  // With threshold 2 there is one coefficient to draw; the other is the secret passed in.
  ASSERT_EQ(SHAMIR_SHARED_SECRET_init(s.get(), secret.get()), 1);
  // All 36 bytes are used, so exactly four draws took place. Reducing the first one modulo p would
  // have ended the loop early and left bytes behind.
  EXPECT_TRUE(g_script.empty());
  EXPECT_EQ(test::bn_cmp_word(s->coefficients[1], 5), 0);
  EXPECT_EQ(test::bn_cmp_word(s->coefficients[0], 42), 0);
}

TEST_F(Shamir, NoGeneratorNoSharing) {
  test::RandScope none(nullptr);
  EXPECT_EQ(SHARED_SECRET_init(nullptr, 8, 2), nullptr);
  auto got = codes();
  // The generator's entry comes first and its reason is not compared; the outer function adds the
  // second.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<0>(got[0]), kRand);
  EXPECT_EQ(std::get<1>(got[0]), RAND_F_RAND_BYTES);
  EXPECT_EQ(got[1], (Code{kC, CADB_F_SHARED_SECRET_GENERATE, k12}));
}

// ---- texts and wiping ----

TEST_F(Shamir, FunctionTexts) {
  ERR_load_SHAMIR_strings();
  // The function codes are written as numbers so that a renumbering shows up here.
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(kS, 100, 0)), "BN_array_new");
  // The text ends in lower-case "params", unlike the function's name, and is compared letter by
  // letter.
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(kS, 111, 0)), "d2i_SHAMIR_SHARED_SECRET_params");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(kS, 116, 0)), "SHAMIR_SHARED_SECRET_PARAMS_to_asn1");
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(kS, 0, 0)), "SHAMIR routines");
  // This function belongs to the other library, so its text is looked up under kC.
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(kC, 229, 0)), "SHARED_SECRET_get_secret");
}

// Little-endian digit bytes of a number, as the toolkit's record holds them.
Bytes digits(const BIGNUM* a, int n) {
  Bytes b = test::bn_bytes(a, n);
  return Bytes(b.rbegin(), b.rend());
}

TEST_F(Shamir, FreedSharingLeavesNoSecretCoefficientOrY) {
  // In place before the first sharing is made, so that the blocks it allocates are watched when
  // they are released.
  test::WipeAllocator wa;
  Bytes given = unhex("8899aabbccddeeff0011223344556677");
  Sharing s(SHARED_SECRET_init(given.data(), 16, 3));
  ASSERT_TRUE(s);
  // The secret is searched for in both byte orders, as the caller gave it and as the number's
  // digits. 17 bytes are needed for the others because the prime has 129 bits.
  std::vector<Bytes> needles = {given, digits(s->coefficients[0], 16), digits(s->coefficients[1], 17),
                                digits(s->coefficients[2], 17)};
  // A second sharing receives the points, so the recovering side's memory is covered as well as
  // the issuer's.
  Sharing r(SHAMIR_SHARED_SECRET_new(s->prime, 3));
  ASSERT_TRUE(r);
  for (int i = 0; i < 3; ++i) {
    Bn x(BN_new()), y(BN_new());
    ASSERT_EQ(SHAMIR_SHARED_SECRET_get_point(s.get(), x.get(), y.get()), 1);
    ASSERT_EQ(SHAMIR_SHARED_SECRET_add_point(r.get(), x.get(), y.get()), 1);
    needles.push_back(digits(y.get(), 17));
  }
  Bn x(BN_new()), y(BN_new());
  // Fills the coefficients of r and goes through the elimination, whose working numbers are then
  // among the released blocks.
  ASSERT_EQ(SHAMIR_SHARED_SECRET_get_point(r.get(), x.get(), y.get()), 1);  // solves
  // Blocks are examined on release, so both sharings and the last y are freed before the search.
  s.reset();
  r.reset();
  y.reset();
  for (const auto& n : needles) EXPECT_EQ(wa.released_containing(n.data(), n.size()), 0u) << hex(n);
  // Guards against an empty pass: without any recorded release the searches above would find
  // nothing either.
  EXPECT_FALSE(wa.released().empty());
}

}  // namespace
}  // namespace vorna
