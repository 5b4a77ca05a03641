// Private keys matched to certificates (the GOST engine's PKCS#8 keys and the
// RSA fixtures), the setters, and certificates and requests made from each
// other, checked by openssl with the GOST engine.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_set.hpp"
#include "certmodel/x_all_keys.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/err_str.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/p8_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/certmodel/x509_crl_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::PkeyPtr;
using test::ReqPtr;
using test::X509Ptr;
using P8Ptr = test::Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using TimePtr = test::Ptr<::ASN1_TIME, ::ASN1_TIME_free>;

// The fields come from one row of the engine's key file, so p8 and spki must stay a pair: p8
// becomes the private key in private_key(), spki the public half of a certificate or request. The
// tests compare alg between rows to tell which mismatch reason to expect.
struct EngineKey {
  std::string alg, set;
  Bytes p8, spki;  // PKCS#8 with the private key as INTEGER, SubjectPublicKeyInfo
};

// Each row holds five fields split by white space; blank rows and rows starting with # are
// skipped. A file that cannot be opened gives an empty vector rather than an error, so callers
// must check that they got the keys they need.
std::vector<EngineKey> engine_keys() {
  std::vector<EngineKey> out;
  std::ifstream f(VORNA_TEST_DATA "/pkcs8_engine.txt");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    EngineKey k;
    std::string a, b, c;
    s >> k.alg >> k.set >> a >> b >> c;
    (void)a;  // the engine's own octets; the toolkit reads the INTEGER form of the same key
    k.p8 = test::unhex(b);
    k.spki = test::unhex(c);
    out.push_back(k);
  }
  return out;
}

// The caller owns the returned key. A blob that does not decode gives null, and the intermediate
// PKCS#8 structure is released on return either way.
EVP_PKEY* private_key(const EngineKey& k) {
  // The d2i call moves the pointer it is given past the bytes read, so it gets a local copy.
  const unsigned char* p = k.p8.data();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(k.p8.size())));
  return p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr;
}

// A certificate body holding only the engine's SubjectPublicKeyInfo.
X509* cert_with_key(const Bytes& spki) {
  X509* x = X509_new();
  const unsigned char* p = spki.data();
  X509_PUBKEY* k = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  // At least one of the two pointers is null here, so both free calls depend on null being
  // accepted.
  if (x == nullptr || k == nullptr) {
    X509_free(x);
    X509_PUBKEY_free(k);
    return nullptr;
  }
  // X509_new has already placed an empty key object in the body. It is freed before being
  // replaced, or it would leak; from the assignment on, the certificate owns k and frees it.
  X509_PUBKEY_free(x->cert_info->key);
  x->cert_info->key = k;
  return x;
}

test::Code check_fault(int func, int reason) { return test::Code(ERR_LIB_X509, func, reason); }

// The assertion in SetUp keeps a test body from running with no keys. Without it the pairwise loop
// would pass without checking anything, and keys_[0] would read past the end.
class PrivateKeyMatch : public ::testing::Test {
 protected:
  void SetUp() override { keys_ = engine_keys(); ASSERT_FALSE(keys_.empty()); }
  std::vector<EngineKey> keys_;
};

// Every key is tried against every certificate, so n rows give n matches and n * (n - 1) refusals.
TEST_F(PrivateKeyMatch, EngineKeysMatchTheirOwnCertificateOnly) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    SCOPED_TRACE(keys_[i].alg + " " + keys_[i].set);
    X509Ptr x(cert_with_key(keys_[i].spki));
    PkeyPtr own(private_key(keys_[i]));
    ASSERT_TRUE(x && own);
    EXPECT_EQ(X509_check_private_key(x.get(), own.get()), 1);
    EXPECT_TRUE(test::codes().empty());
    for (size_t j = 0; j < keys_.size(); ++j) {
      if (j == i) continue;
      PkeyPtr other(private_key(keys_[j]));
      ASSERT_TRUE(other);
      EXPECT_EQ(X509_check_private_key(x.get(), other.get()), 0);
      // The key type is compared before the values. A gost2001 certificate with another gost2001
      // key expects a value mismatch, while the same certificate with a gost2012_512 key expects a
      // type mismatch.
      const int reason = keys_[j].alg == keys_[i].alg ? X509_R_KEY_VALUES_MISMATCH : X509_R_KEY_TYPE_MISMATCH;
      // Exactly one queue entry is expected on each pass, so this relies on test::codes() emptying
      // the queue as it reads it.
      EXPECT_EQ(test::codes(), std::vector<test::Code>{check_fault(X509_F_X509_CHECK_PRIVATE_KEY, reason)});
    }
  }
}

TEST_F(PrivateKeyMatch, HashParameterSetCountsForCryptoProKeysOnly) {
  // The test needs a gost2001 key in the first row; the assertion reports a reordered data file
  // before any key field is touched.
  const EngineKey& k = keys_[0];
  ASSERT_EQ(k.alg, "gost2001");
  X509Ptr x(cert_with_key(k.spki));
  PkeyPtr own(private_key(k));
  ASSERT_TRUE(x && own);
  // Only the hash parameter changes. Curve, point and key type still agree with the certificate,
  // so the refusal below can come from nothing but this field.
  own->key.ecgost->hash_nid = NID_GOST3411_12_256;
  EXPECT_EQ(X509_check_private_key(x.get(), own.get()), 0);
  EXPECT_EQ(test::codes(),
            std::vector<test::Code>{check_fault(X509_F_X509_CHECK_PRIVATE_KEY, X509_R_KEY_VALUES_MISMATCH)});
  // The same EC GOST values under the toolkit's own key type: curve and point only.
  PkeyPtr cached(X509_get_pubkey(x.get()));
  ASSERT_TRUE(cached);
  // Both sides must change together, or the check would stop at a type mismatch. The hash
  // parameters still differ at this point, and the expected result is nevertheless 1.
  cached->type = NID_ECR3410;
  own->type = NID_ECR3410;
  EXPECT_EQ(X509_check_private_key(x.get(), own.get()), 1);
  EXPECT_TRUE(test::codes().empty());
  // DH keys cannot be checked; a type outside the table is unknown.
  for (auto [type, reason] : {std::pair{NID_dhKeyAgreement, X509_R_CANT_CHECK_DH_KEY}, std::pair{999, X509_R_UNKNOWN_KEY_TYPE}}) {
    // Equal types on both sides take the check past the type comparison, to the point where it has
    // to choose how to compare this kind of key.
    cached->type = type;
    own->type = type;
    EXPECT_EQ(X509_check_private_key(x.get(), own.get()), 0);
    EXPECT_EQ(test::codes(), std::vector<test::Code>{check_fault(X509_F_X509_CHECK_PRIVATE_KEY, reason)});
  }
  // The loop leaves both objects with type 999. A real key type is put back before the smart
  // pointers release them at the end of the test.
  cached->type = NID_ECR3410_CP;
  own->type = NID_ECR3410_CP;
  EXPECT_EQ(X509_check_private_key(nullptr, own.get()), 0);
}

TEST(PrivateKeyMatchRsa, FixtureKeys) {
  X509Ptr ca(test::decode_cert(test::cert_file("carsa.der"))), ee(test::decode_cert(test::cert_file("eersa.der")));
  PkeyPtr ca_key(test::load_key({"carsa", NID_RSAEncryption, nullptr}));
  PkeyPtr ee_key(test::load_key({"eersa", NID_RSAEncryption, nullptr}));
  ASSERT_TRUE(ca && ee && ca_key && ee_key);
  EXPECT_EQ(X509_check_private_key(ca.get(), ca_key.get()), 1);
  EXPECT_EQ(X509_check_private_key(ee.get(), ee_key.get()), 1);
  // Both keys are RSA, so the types agree and the refusal has to come from the key values.
  EXPECT_EQ(X509_check_private_key(ca.get(), ee_key.get()), 0);
  EXPECT_EQ(test::codes(),
            std::vector<test::Code>{check_fault(X509_F_X509_CHECK_PRIVATE_KEY, X509_R_KEY_VALUES_MISMATCH)});
  // The function and reason texts are found only once the string tables are loaded; otherwise the
  // message would carry bare numbers.
  ERR_load_X509_strings();
  char buf[256];
  ERR_error_string(ERR_PACK(ERR_LIB_X509, X509_F_X509_CHECK_PRIVATE_KEY, X509_R_KEY_VALUES_MISMATCH), buf);
  EXPECT_NE(std::string(buf).find("X509_check_private_key"), std::string::npos) << buf;
  EXPECT_NE(std::string(buf).find("key values mismatch"), std::string::npos) << buf;
}

// ---- setters ----

TEST(Setters, CopyValuesAndKeepAFieldsOwnObject) {
  X509Ptr x(X509_new());
  ASSERT_TRUE(x);
  // X.509 counts versions from zero, so 2 stands for v3.
  EXPECT_EQ(X509_set_version(x.get(), 2), 1);
  EXPECT_EQ(::ASN1_INTEGER_get(x->cert_info->version), 2);
  ::ASN1_INTEGER* serial = ::ASN1_INTEGER_new();
  ::ASN1_INTEGER_set(serial, 0x1234);
  EXPECT_EQ(X509_set_serialNumber(x.get(), serial), 1);
  // A different pointer with equal contents shows that the setter copied the value. The caller
  // still owns serial and frees it.
  EXPECT_NE(x->cert_info->serialNumber, serial);
  EXPECT_EQ(::ASN1_STRING_cmp(x->cert_info->serialNumber, serial), 0);
  ::ASN1_INTEGER_free(serial);
  ::ASN1_INTEGER* own = x->cert_info->serialNumber;
  // Here the argument is the object already in the field. A setter that freed the old value before
  // copying would read freed memory, so the call must succeed and leave the pointer unchanged.
  EXPECT_EQ(X509_set_serialNumber(x.get(), own), 1);
  EXPECT_EQ(x->cert_info->serialNumber, own);
  // With no time object passed in, a new one is made for 60 seconds from now, and the caller owns
  // it.
  TimePtr t(vorna::X509_gmtime_adj(nullptr, 60));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->type, V_ASN1_UTCTIME);
  EXPECT_EQ(X509_set_notBefore(x.get(), t.get()), 1);
  EXPECT_EQ(X509_set_notAfter(x.get(), t.get()), 1);
  EXPECT_EQ(::ASN1_STRING_cmp(x->cert_info->validity->notAfter, t.get()), 0);
  ::ASN1_TIME* nb = x->cert_info->validity->notBefore;
  EXPECT_EQ(X509_set_notBefore(x.get(), nb), 1);
  EXPECT_EQ(x->cert_info->validity->notBefore, nb);
  EXPECT_EQ(X509_set_version(nullptr, 2), 0);
  EXPECT_EQ(vorna::X509_set_serialNumber(nullptr, own), 0);
  EXPECT_EQ(X509_REQ_set_version(nullptr, 0), 0);
  // Beyond UTCTime's years the time cannot be set and is left as it was.
  const Bytes before(t->data, t->data + t->length);
  // The offset is 3153600000 seconds, which needs a 64-bit long. It lands about a century ahead,
  // past 2049, the last year UTCTime can express in a certificate. The null result does not
  // release t, whose bytes are read again below.
  EXPECT_EQ(vorna::X509_gmtime_adj(t.get(), 100L * 365 * 86400), nullptr);
  EXPECT_EQ(Bytes(t->data, t->data + t->length), before);
  X509Ptr ee(test::decode_cert(test::cert_file("ee256a.der")));
  test::PkeyPtr k(X509_get_pubkey(ee.get()));
  EXPECT_EQ(X509_set_pubkey(x.get(), k.get()), 1);
  test::PkeyPtr back(X509_get_pubkey(x.get()));
  EXPECT_EQ(EVP_PKEY_cmp(back.get(), k.get()), 1);
  EXPECT_EQ(X509_set_subject_name(x.get(), X509_get_subject_name(ee.get())), 1);
  EXPECT_EQ(X509_subject_name_cmp(x.get(), ee.get()), 0);
  EXPECT_EQ(X509_get_pubkey(nullptr), nullptr);
  EXPECT_EQ(X509_REQ_get_pubkey(nullptr), nullptr);
}

// The broken-down time is read as UTC by timegm, so the machine's time zone has no effect. Failure
// gives -1; if both ends of a validity failed, their difference would be 0 and the 365-day check
// would still catch it.
long seconds_of(const ::ASN1_TIME* t) {
  struct tm tm {};
  if (::ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  return static_cast<long>(::timegm(&tm));
}

struct ReqCase {
  const char* label;
  const char* file;
  test::CrlKey key;
  // Zero means that the algorithm is not compared for this row.
  int md_type;  // the signature algorithm the key pairs with
};

const ReqCase kReqs[] = {
    {"gost256", "req_gost256_ext.der", {"req_gost256", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a}, 0},
    {"rsa", "req_rsa_ext.der", {"spkac_rsa", NID_RSAEncryption, nullptr}, NID_RSA_SHA256},
};

// The random scope is a member, so it lasts for the whole test body, including each signing call.
class ReqToCert : public ::testing::TestWithParam<ReqCase> {
  test::RandScope rand_;
};

TEST_P(ReqToCert, ValidForTheDaysAndSignedWithTheKeysDigest) {
  const ReqCase& c = GetParam();
  ReqPtr req(test::decode_all<X509_REQ>(d2i_X509_REQ, test::data_file(c.file)));
  PkeyPtr key(test::crl_load_key(c.key));
  ASSERT_TRUE(req && key);
  // The version check below depends on this: a request with attributes becomes a v3 certificate,
  // one without them leaves the version out.
  ASSERT_GT(stack_num(req->req_info->attributes), 0);
  X509Ptr x(X509_REQ_to_X509(req.get(), 365, key.get()));
  ASSERT_TRUE(x) << test::codes().size();
  EXPECT_EQ(::ASN1_INTEGER_get(x->cert_info->version), 2);
  const long from = seconds_of(x->cert_info->validity->notBefore);
  const long to = seconds_of(x->cert_info->validity->notAfter);
  // 365 days of 86400 seconds make 31536000.
  EXPECT_EQ(to - from, 31536000L);
  // The start is the time of conversion, so a few seconds are allowed for the clock moving on
  // before this line.
  EXPECT_LE(std::labs(from - static_cast<long>(std::time(nullptr))), 5L);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), req->req_info->subject), 0);
  // The result is self-signed: the request's subject serves as issuer too, and the same key
  // verifies it.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), req->req_info->subject), 0);
  test::PkeyPtr cert_key(X509_get_pubkey(x.get()));
  EXPECT_EQ(EVP_PKEY_cmp(cert_key.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);
  if (c.md_type != 0) {
    EXPECT_EQ(OBJ_obj2nid(x->sig_alg->algorithm), c.md_type);
  }
  // Without attributes the version field stays absent.
  stack_pop_free(req->req_info->attributes, X509_ATTRIBUTE_free);
  // The old list was freed together with its elements, so a new empty one must take its place
  // before the request is used or freed again.
  req->req_info->attributes = stack_new<X509_ATTRIBUTE>();
  X509Ptr v1(X509_REQ_to_X509(req.get(), 1, key.get()));
  ASSERT_TRUE(v1);
  // Version 1 is the default in the X.509 syntax, and DER leaves default values out; hence a null
  // field instead of a stored zero.
  EXPECT_EQ(v1->cert_info->version, nullptr);

  // The request made back from the certificate.
  ReqPtr back(X509_to_X509_REQ(x.get(), key.get(), X509_sign_md_for_key(key.get())));
  ASSERT_TRUE(back);
  // A request's version has no default, so zero must really be encoded, as one content byte 00.
  ASSERT_NE(back->req_info->version, nullptr);
  EXPECT_EQ(Bytes(back->req_info->version->data, back->req_info->version->data + back->req_info->version->length),
            Bytes{0});
  EXPECT_EQ(X509_REQ_verify(back.get(), key.get()), 1);
  // Without a key the request is only filled in, not signed.
  ReqPtr unsigned_req(X509_to_X509_REQ(x.get(), nullptr, nullptr));
  ASSERT_TRUE(unsigned_req);
  EXPECT_EQ(X509_NAME_cmp(unsigned_req->req_info->subject, X509_get_subject_name(x.get())), 0);

  // The checks above need no outside program; those below run the openssl command.
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  // The X characters are overwritten in place by mkdtemp, so the name must be a writable array.
  char dir[] = "/tmp/vorna_req2x_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d(dir);
  test::crl_write(d + "/c.der", test::der_of(i2d_X509, x.get()));
  test::crl_write(d + "/r.der", test::der_of(i2d_X509_REQ, back.get()));
  std::string out;
  ASSERT_EQ(test::crl_run("openssl x509 -inform DER -in " + d + "/c.der -out " + d + "/c.pem"), 0);
  // The certificate is passed as its own CA file, which works because it is self-signed.
  EXPECT_EQ(test::crl_run("openssl verify -engine gost -CAfile " + d + "/c.pem " + d + "/c.pem", &out), 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
  EXPECT_EQ(test::crl_run("openssl req -engine gost -verify -noout -inform DER -in " + d + "/r.der", &out), 0) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  test::crl_run("rm -rf " + d);
}

// The label becomes part of the test name, so labels must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, ReqToCert, ::testing::ValuesIn(kReqs),
                         [](const auto& i) { return std::string(i.param.label); });

// Every GOST key type of the engine signs with its own digest record: a
// request holding the engine's key becomes a certificate openssl verifies.
TEST(ReqToCertEngine, EachGostKeyTypeSignsWithItsPairedDigest) {
  test::RandScope rand;
  const bool engine = test::have_gost_engine();
  if (!engine) VORNA_PEER_MISSING("openssl with the GOST engine");
  char dir[] = "/tmp/vorna_req2x_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d(dir);
  const std::vector<EngineKey> keys = engine_keys();
  for (const char* alg : {"gost2001", "gost2012_256", "gost2012_512"}) {
    SCOPED_TRACE(alg);
    // The first row of each algorithm is used. The pointer refers into keys, which stays unchanged
    // until the loop ends.
    const EngineKey* k = nullptr;
    for (const EngineKey& e : keys)
      if (e.alg == alg && k == nullptr) k = &e;
    ASSERT_NE(k, nullptr);
    PkeyPtr key(private_key(*k));
    ReqPtr req(X509_REQ_new());
    ASSERT_TRUE(key && req);
    // The new request's empty key object is released before the decoded one replaces it; the
    // request then owns the replacement.
    X509_PUBKEY_free(req->req_info->pubkey);
    const unsigned char* p = k->spki.data();
    req->req_info->pubkey = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(k->spki.size()));
    ASSERT_NE(req->req_info->pubkey, nullptr);
    X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, NID_CN, V_ASN1_UTF8STRING,
                                                        reinterpret_cast<const unsigned char*>(alg), -1);
    // Position -1 appends the entry and 0 starts a new RDN. The name keeps its own copy, which is
    // why e is freed afterwards.
    ASSERT_EQ(X509_NAME_add_entry(req->req_info->subject, e, -1, 0), 1);
    X509_NAME_ENTRY_free(e);
    X509Ptr x(X509_REQ_to_X509(req.get(), 30, key.get()));
    ASSERT_TRUE(x) << test::codes().size();
    // This request was built without attributes, so the certificate has no version field.
    EXPECT_EQ(x->cert_info->version, nullptr);
    EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(x.get(), key.get()), 1);
    test::crl_write(d + "/c.der", test::der_of(i2d_X509, x.get()));
    std::string out;
    ASSERT_EQ(test::crl_run("openssl x509 -inform DER -in " + d + "/c.der -out " + d + "/c.pem"), 0);
    EXPECT_EQ(test::crl_run("openssl verify -engine gost -CAfile " + d + "/c.pem " + d + "/c.pem", &out), 0) << out;
    ReqPtr back(X509_to_X509_REQ(x.get(), key.get(), X509_sign_md_for_key(key.get())));
    ASSERT_TRUE(back);
    test::crl_write(d + "/r.der", test::der_of(i2d_X509_REQ, back.get()));
    EXPECT_EQ(test::crl_run("openssl req -engine gost -verify -noout -inform DER -in " + d + "/r.der", &out), 0)
        << out;
  }
  test::crl_run("rm -rf " + d);
}

TEST(ReqToCertEdges, NullAndUnsignableInputs) {
  EXPECT_EQ(X509_REQ_to_X509(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(X509_to_X509_REQ(nullptr, nullptr, nullptr), nullptr);
  ReqPtr req(test::decode_all<X509_REQ>(d2i_X509_REQ, test::data_file("req_gost256_ext.der")));
  ASSERT_TRUE(req);
  // The request itself is valid, but without a private key no certificate can be signed.
  EXPECT_EQ(X509_REQ_to_X509(req.get(), 1, nullptr), nullptr);
  // The errors left by these refusals are dropped so that a later test in the same process does
  // not find them.
  test::codes();
}

}  // namespace
}  // namespace vorna
