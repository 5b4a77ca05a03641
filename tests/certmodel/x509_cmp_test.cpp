// Comparison, hashes, searches, issuer matching and the type word of
// certificates, CRLs and names, against the openssl command's name hashes and
// fingerprints and against the engine's CA, end-entity certificate and CRL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "certmodel/v3_akey.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_key_usage.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certmodel/x509_set.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/charset.hpp"
#include "core/err_str.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/certmodel/x509_crl_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::CrlPtr;
using test::X509Ptr;
using NamePtr = test::Ptr<X509_NAME, X509_NAME_free>;

// Every certificate fixture: GOST 2012-256 on two parameter sets, 2012-512,
// RSA; CAs and end-entity certificates.
const char* const kCerts[] = {
    "certs/ca256a.der", "certs/ca256b.der",       "certs/ca512.der",        "certs/carsa.der",
    "certs/ee256a.der", "certs/ee256b.der",       "certs/ee512.der",        "certs/eersa.der",
    "v3ext/ee.der",     "crl_gost256_ca.der",     "crl_gost512_ca.der",     "crl_rsa_ca.der",
    "crl_gost256_ee.der", "crl_gost512_ee.der",   "crl_rsa_ee.der",
};

// Decodes a fixture named relative to the test data directory, with the check that no bytes are
// left over. The caller owns the result, which is null when decoding fails.
X509* load(const std::string& f) { return test::decode_cert(test::data_file(f)); }

// Runs the openssl command and returns its trimmed output, or "" on a non-zero exit status.
// Callers notice the empty text either by a length check or because std::stoul throws on it.
std::string openssl_out(const std::string& args) {
  std::string out;
  if (test::crl_run("openssl " + args, &out) != 0) return "";
  return test::trim(out);
}

// "SHA1 Fingerprint=AB:CD:..." as 20 bytes.
Bytes fingerprint_bytes(const std::string& line) {
  Bytes b;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return b;
  // Steps over two hex digits and a colon at a time: for "=AB:CD" the pairs start at eq + 1 and eq
  // + 4. A line without '=' gives an empty result, which the caller's check for 20 bytes catches.
  for (size_t i = eq + 1; i + 1 < line.size(); i += 3) b.push_back(static_cast<unsigned char>(std::stoul(line.substr(i, 2), nullptr, 16)));
  return b;
}

// The parameter is a fixture path relative to the test data directory, used both for decoding and
// for the openssl command line.
class CmpFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(CmpFixture, NameHashesAreOpensslsOldHashes) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl command");
  X509Ptr x(load(GetParam()));
  ASSERT_TRUE(x);
  const std::string in = " -inform DER -in " + test::data_path(GetParam());
  // The "_old" options are needed because openssl's plain subject_hash and issuer_hash use SHA-1
  // over a canonical form of the name, while the old ones use MD5 over its DER encoding. The
  // output is hex without a prefix, hence base 16.
  const unsigned long subject = std::stoul(openssl_out("x509 -noout -subject_hash_old" + in), nullptr, 16);
  const unsigned long issuer = std::stoul(openssl_out("x509 -noout -issuer_hash_old" + in), nullptr, 16);
  EXPECT_EQ(X509_subject_name_hash(x.get()), subject);
  EXPECT_EQ(X509_issuer_name_hash(x.get()), issuer);
  EXPECT_EQ(X509_NAME_hash(X509_get_subject_name(x.get())), subject);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CmpFixture, ::testing::ValuesIn(kCerts), [](const auto& i) {
  // Test names may hold only letters, digits and underscores, so "certs/ca256a.der" becomes
  // "certs_ca256a_der".
  std::string n = i.param;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// Bare names (Cyrillic UTF8String, BMPString, a multi-valued RDN): the hash is
// the first four bytes of openssl's MD5 of the DER, little-endian.
TEST(NameHash, CyrillicNamesMatchOpensslMd5) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl command");
  for (const char* f : {"names/subject_utf8.der", "names/subject_bmp.der", "names/subject_multi.der"}) {
    NamePtr name(test::decode_all<X509_NAME>(d2i_X509_NAME, test::data_file(f)));
    ASSERT_TRUE(name) << f;
    const std::string out = openssl_out("dgst -md5 -r " + test::data_path(f));
    ASSERT_GE(out.size(), 8u) << f;
    unsigned long want = 0;
    // With -r the digest comes first on the line. Reading from the fourth byte down makes the
    // first byte the lowest: output starting with "01020304" gives 0x04030201.
    for (int i = 3; i >= 0; --i) want = want << 8 | std::stoul(out.substr(static_cast<size_t>(2 * i), 2), nullptr, 16);
    EXPECT_EQ(X509_NAME_hash(name.get()), want) << f;
  }
}

// Owns a stack together with its certificates. Pointers that the searches return are borrowed from
// it and must not be freed or used after it is gone. It must not be copied, since both destructors
// would free the same stack.
struct Stack509 {
  Stack<X509>* sk = stack_new<X509>();
  ~Stack509() { stack_pop_free(sk, X509_free); }
};

TEST(Thumbprint, FindsEachFixtureByOpensslsFingerprint) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl command");
  Stack509 all;
  for (const char* f : kCerts) {
    X509* x = load(f);
    ASSERT_NE(x, nullptr) << f;
    stack_push(all.sk, x);
  }
  // The certificates were pushed in the order of kCerts, so index i names the same fixture in the
  // stack and in the array.
  for (int i = 0; i < stack_num(all.sk); ++i) {
    const Bytes fp = fingerprint_bytes(openssl_out(std::string("x509 -noout -fingerprint -sha1 -inform DER -in ") +
                                                   test::data_path(kCerts[i])));
    ASSERT_EQ(fp.size(), 20u) << kCerts[i];
    X509* found = X509_find_by_sha1_thumbprint(all.sk, fp.data());
    // Two fixtures may be the same certificate; the first of equal bytes is found.
    ASSERT_NE(found, nullptr) << kCerts[i];
    EXPECT_EQ(X509_compare(found, stack_value(all.sk, i)), 0) << kCerts[i];
    ASSERT_NE(stack_value(all.sk, i)->sha1, nullptr);
    // The digest stays in the found record after the search, so it can be compared with openssl's
    // fingerprint directly.
    EXPECT_EQ(Bytes(found->sha1, found->sha1 + 20), fp);
  }
  Bytes none(20, 0);
  // A digest that matches no entry gives null, and so does a null stack.
  EXPECT_EQ(X509_find_by_sha1_thumbprint(all.sk, none.data()), nullptr);
  EXPECT_EQ(X509_find_by_sha1_thumbprint(nullptr, none.data()), nullptr);
}

TEST(Thumbprint, ThreadsSearchingOneStackAgree) {
  Stack509 all;
  for (const char* f : kCerts) stack_push(all.sk, load(f));
  // The expected digests are computed with X509_digest into separate buffers, so that the first
  // thumbprint search on this stack happens inside the threads.
  std::vector<Bytes> prints;
  for (int i = 0; i < stack_num(all.sk); ++i) {
    Bytes d(20);
    unsigned int n = 0;
    ASSERT_EQ(vorna::X509_digest(stack_value(all.sk, i), EVP_sha1(), d.data(), &n), 1);
    prints.push_back(d);
  }
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start: each thread writes only its own
  // element, so no lock is needed, and the checks run after the joins.
  std::vector<int> misses(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = 0; i < prints.size(); ++i) {
          // Each thread starts at another certificate, so different entries are looked up at the
          // same time. With 15 fixtures, thread 3 begins at index 3 and wraps to 0 when i is 12.
          const size_t k = (i + static_cast<size_t>(t)) % prints.size();
          X509* x = X509_find_by_sha1_thumbprint(all.sk, prints[k].data());
          if (x == nullptr || std::memcmp(x->sha1, prints[k].data(), 20) != 0) ++misses[static_cast<size_t>(t)];
        }
    });
  for (auto& th : threads) th.join();
  for (int m : misses) EXPECT_EQ(m, 0);
}

// The tests below rely on the push order: 0 is the GOST CA, 1 its end-entity certificate, 2 the
// RSA CA and 3 the RSA end-entity certificate.
TEST(Find, BySubjectAndByIssuerAndSerial) {
  Stack509 all;
  for (const char* f : {"certs/ca256a.der", "certs/ee256a.der", "certs/carsa.der", "certs/eersa.der"})
    stack_push(all.sk, load(f));
  X509* ca = stack_value(all.sk, 0);
  X509* ee = stack_value(all.sk, 1);
  EXPECT_EQ(X509_find_by_subject(all.sk, X509_get_subject_name(ca)), ca);
  EXPECT_EQ(X509_find_by_subject(all.sk, X509_get_subject_name(ee)), ee);
  EXPECT_EQ(X509_find_by_issuer_and_serial(all.sk, X509_get_issuer_name(ee), X509_get_serialNumber(ee)), ee);
  // The RSA end-entity certificate has the same serial but another issuer.
  X509* rsa_ee = stack_value(all.sk, 3);
  // The expected value follows the serials in the fixtures: if they are equal, the RSA issuer
  // together with the GOST certificate's serial identifies rsa_ee; if they differ, nothing may be
  // found.
  EXPECT_EQ(X509_find_by_issuer_and_serial(all.sk, X509_get_issuer_name(rsa_ee), X509_get_serialNumber(ee)),
            ::ASN1_STRING_cmp(X509_get_serialNumber(ee), X509_get_serialNumber(rsa_ee)) == 0 ? rsa_ee : nullptr);
  EXPECT_EQ(X509_find_by_subject(nullptr, X509_get_subject_name(ca)), nullptr);
  EXPECT_EQ(X509_issuer_and_serial_cmp(ee, ee), 0);
  EXPECT_NE(X509_issuer_and_serial_cmp(ee, rsa_ee), 0);
  // The CA is self-issued and also issued ee, so the issuer names are equal although the subjects
  // are not.
  EXPECT_EQ(X509_issuer_name_cmp(ca, ee), 0);
  EXPECT_NE(X509_subject_name_cmp(ca, ee), 0);
}

// Builds a name whose order and RDN grouping the caller controls. The caller owns the result.
X509_NAME* name_of(std::initializer_list<std::pair<int, int>> entries) {
  // (NID, set) pairs, values fixed per NID: set 0 starts a new RDN, -1 joins
  // the one before.
  X509_NAME* n = X509_NAME_new();
  for (auto [nid, set] : entries) {
    // Every NID other than C and O gets "Test", so a CN and an L entry differ in their object but
    // not in their value.
    const char* v = nid == NID_C ? "RU" : nid == NID_O ? "Vorna" : "Test";
    X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, nid, V_ASN1_UTF8STRING,
                                                        reinterpret_cast<const unsigned char*>(v), -1);
    // Position -1 appends. The entry still belongs to this function after the add, so it is freed
    // right below.
    EXPECT_EQ(X509_NAME_add_entry(n, e, -1, set), 1);
    X509_NAME_ENTRY_free(e);
  }
  return n;
}

TEST(NameCmp, CountsThenValuesFromTheLastEntryThenRdnIndex) {
  NamePtr two(name_of({{NID_C, 0}, {NID_O, 0}}));
  NamePtr three(name_of({{NID_C, 0}, {NID_O, 0}, {NID_CN, 0}}));
  // Two entries against three: the count alone decides, although the shared entries are equal.
  EXPECT_EQ(X509_NAME_cmp(two.get(), three.get()), -1);
  EXPECT_EQ(X509_NAME_cmp(three.get(), two.get()), 1);
  EXPECT_EQ(X509_NAME_cmp(three.get(), three.get()), 0);
  // O and CN joined into one RDN: sets 0, 1, 1 against 0, 1, 2.
  NamePtr grouped(name_of({{NID_C, 0}, {NID_O, 0}, {NID_CN, -1}}));
  // The set value -1 put CN into the RDN of O, so both entries carry index 1.
  ASSERT_EQ(stack_value(grouped->entries, 2)->set, 1);
  // All values are equal here, so the RDN index decides: CN has 2 in three and 1 in grouped, which
  // makes three the greater name.
  EXPECT_EQ(X509_NAME_cmp(three.get(), grouped.get()), 1);
  EXPECT_EQ(X509_NAME_cmp(grouped.get(), three.get()), -1);
  // Equal values under other objects differ only in the last pass.
  NamePtr other(name_of({{NID_C, 0}, {NID_O, 0}, {NID_L, 0}}));
  X509_NAME_ENTRY_set_data(X509_NAME_get_entry(other.get(), 0), V_ASN1_UTF8STRING,
                           reinterpret_cast<const unsigned char*>("RU"), 2);
  // Entry 0 still reads "RU", and L holds the same "Test" as CN, so the only difference left is
  // the object of the last entry.
  EXPECT_NE(X509_NAME_cmp(three.get(), other.get()), 0);
  // The value length decides before the bytes.
  NamePtr longer(name_of({{NID_C, 0}, {NID_O, 0}, {NID_CN, 0}}));
  X509_NAME_ENTRY_set_data(X509_NAME_get_entry(longer.get(), 2), V_ASN1_UTF8STRING,
                           reinterpret_cast<const unsigned char*>("A longer one"), -1);
  // "Test" has 4 bytes and "A longer one" has 12. Comparing bytes first would give the opposite
  // sign, because 'T' is greater than 'A'; the negative result therefore shows that length goes
  // first.
  EXPECT_LT(X509_NAME_cmp(three.get(), longer.get()), 0);
}

TEST(Compare, CertificatesByEncodingAndCrlsBySignature) {
  // a and b are decoded separately, so a result of 0 cannot come from comparing pointers.
  X509Ptr a(load("certs/ee256a.der")), b(load("certs/ee256a.der")), c(load("certs/ee256b.der"));
  EXPECT_EQ(X509_compare(a.get(), b.get()), 0);
  // X509_compare and X509_CRL_compare tell equal from unequal: -1 stands for any difference and
  // for a null argument, so it gives no sort order.
  EXPECT_EQ(X509_compare(a.get(), c.get()), -1);
  EXPECT_EQ(X509_compare(a.get(), nullptr), -1);
  CrlPtr r1(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost256_v2.der")));
  CrlPtr r2(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost256_v2.der")));
  CrlPtr r3(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost512_v2.der")));
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(X509_CRL_compare(r1.get(), r2.get()), 0);
  EXPECT_EQ(X509_CRL_compare(r1.get(), r3.get()), -1);
  EXPECT_EQ(X509_CRL_compare(nullptr, r3.get()), -1);
  EXPECT_EQ(X509_CRL_cmp(r1.get(), r2.get()), 0);
  EXPECT_NE(X509_CRL_cmp(r1.get(), r3.get()), 0);
}

TEST(Compare, KeysByTypeAndPublicPart) {
  X509Ptr a(load("certs/ee256a.der")), a2(load("certs/ee256a.der")), b(load("certs/ee256b.der")),
      r(load("certs/eersa.der")), r2(load("certs/carsa.der"));
  // X509_get_pubkey hands out a reference that the caller must release, so each key gets its own
  // holder.
  test::PkeyPtr ka(X509_get_pubkey(a.get())), ka2(X509_get_pubkey(a2.get())), kb(X509_get_pubkey(b.get())),
      kr(X509_get_pubkey(r.get())), kr2(X509_get_pubkey(r2.get()));
  ASSERT_TRUE(ka && ka2 && kb && kr && kr2);
  // The result has the opposite sense to the certificate comparisons: 1 means equal, and 0 covers
  // both another key of the same type and a key of another type.
  EXPECT_EQ(EVP_PKEY_cmp(ka.get(), ka2.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp(ka.get(), kb.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp(ka.get(), kr.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp(kr.get(), kr.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp(kr.get(), kr2.get()), 0);
  // EC GOST keys compare by point only.
  ka2->key.ecgost->hash_nid = 0;
  EXPECT_EQ(EVP_PKEY_cmp(ka.get(), ka2.get()), 1);
}

// The hash depends on the global output character set as well as on the certificate. The test
// rebuilds its input, the one-line issuer followed by the serial bytes, and has openssl digest it
// once per character set.
TEST(IssuerAndSerialHash, Md5OfOneLineIssuerAndSerialInTheOutputCode) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl command");
  X509Ptr x(load("certs/ee256a.der"));
  NamePtr cyr(test::decode_all<X509_NAME>(d2i_X509_NAME, test::data_file("names/subject_utf8.der")));
  ASSERT_TRUE(x && cyr);
  // A Cyrillic issuer is needed because its letters take one byte each in CP1251 and two in UTF-8;
  // a pure ASCII name would give the same text in both.
  ASSERT_EQ(X509_set_issuer_name(x.get(), cyr.get()), 1);
  // The setting is shared by the whole process, so it is saved here and put back after the loop;
  // otherwise later one-line texts would come out in UTF-8.
  const int saved = X509_NAME_get_outsymset();
  unsigned long by_code[2] = {0, 0};
  const int codes[2] = {SYMSET_CP1251, SYMSET_UTF8};
  char dir[] = "/tmp/vorna_ishash_XXXXXX";
  // mkdtemp replaces the XXXXXX in dir itself, so dir holds the real path from here on.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (int k = 0; k < 2; ++k) {
    X509_NAME_set_outsymset(codes[k]);
    char text[1024];
    ASSERT_NE(X509_NAME_oneline(X509_get_issuer_name(x.get()), text, sizeof text), nullptr);
    // Takes the text without its terminating zero, which is not part of the hashed data.
    Bytes in(text, text + std::strlen(text));
    const ::ASN1_INTEGER* s = X509_get_serialNumber(x.get());
    // Only the content bytes of the serial are appended, without the DER tag and length.
    in.insert(in.end(), s->data, s->data + s->length);
    const std::string f = std::string(dir) + "/in" + std::to_string(k);
    test::crl_write(f, in);
    const std::string out = openssl_out("dgst -md5 -r " + f);
    ASSERT_GE(out.size(), 8u);
    unsigned long want = 0;
    for (int i = 3; i >= 0; --i) want = want << 8 | std::stoul(out.substr(static_cast<size_t>(2 * i), 2), nullptr, 16);
    by_code[k] = X509_issuer_and_serial_hash(x.get());
    EXPECT_EQ(by_code[k], want) << codes[k];
  }
  X509_NAME_set_outsymset(saved);
  test::crl_run(std::string("rm -rf ") + dir);
  // Same certificate, different character set: the hashes must differ, or the setting did not
  // reach the hash.
  EXPECT_NE(by_code[0], by_code[1]);
}

// ---- issuer matching ----

X509_EXTENSIONS* exts_with_akid(AUTHORITY_KEYID* akid) {
  // The extension value is the DER encoding of the identifier inside an OCTET STRING. The result
  // is therefore a snapshot: later changes to akid do not reach it, and callers build a new list
  // after each change.
  const Bytes der = test::der_of(i2d_AUTHORITY_KEYID, akid);
  ::ASN1_STRING* oct = ::ASN1_OCTET_STRING_new();
  ::ASN1_STRING_set(oct, der.data(), static_cast<int>(der.size()));
  X509_EXTENSION* e = vorna::X509_EXTENSION_create_by_NID(nullptr, NID_authorityKeyIdentifier, 0, oct);
  ::ASN1_STRING_free(oct);
  // Starting from a null list makes X509v3_add_ext create one. The extension passed in stays with
  // this function and is freed after the add.
  X509_EXTENSIONS* exts = nullptr;
  X509v3_add_ext(&exts, e, -1);
  X509_EXTENSION_free(e);
  return exts;
}

// Frees the list with its extensions. Ptr takes a one-argument function, so the two-argument
// stack_pop_free needs this wrapper.
void free_exts(X509_EXTENSIONS* e) { stack_pop_free(e, X509_EXTENSION_free); }
using ExtsPtr = test::Ptr<X509_EXTENSIONS, free_exts>;

TEST(NameKeyid, EngineCaEndEntityAndCrl) {
  X509Ptr ca(load("certs/ca256a.der")), other(load("certs/ca256b.der")), ee(load("certs/ee256a.der"));
  ASSERT_TRUE(ca && other && ee);
  const X509_NAME* issuer = X509_get_issuer_name(ee.get());
  // The arguments are the candidate issuer, the issuer name wanted and the extensions of the
  // issued certificate. 0 means that the candidate fits, 1 that it does not.
  EXPECT_EQ(X509_name_keyid_cmp(ca.get(), issuer, ee->cert_info->extensions), 0);
  EXPECT_EQ(X509_name_keyid_cmp(other.get(), issuer, ee->cert_info->extensions), 1);
  // Without extensions there is no key identifier to check, so the matching name is enough.
  EXPECT_EQ(X509_name_keyid_cmp(ca.get(), issuer, nullptr), 0);
  // The same name with another key identifier.
  ASSERT_EQ(X509_set_subject_name(other.get(), ca->cert_info->subject), 1);
  // The subject now equals the wanted issuer name, so only the key identifier can still reject
  // this candidate.
  EXPECT_EQ(X509_name_keyid_cmp(other.get(), issuer, ee->cert_info->extensions), 1);

  X509Ptr crl_ca(load("crl_gost256_ca.der")), crl_ee(load("crl_gost256_ee.der"));
  CrlPtr crl(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost256_v2.der")));
  CrlPtr crl512(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost512_v2.der")));
  ASSERT_TRUE(crl_ca && crl_ee && crl && crl512);
  EXPECT_EQ(X509_CRL_name_keyid_cmp(crl.get(), crl_ca.get()), 0);
  // The certificate need not be a CA: the end-entity fixture also matches the CRL of its own
  // group, while the 512 CRL below is rejected.
  EXPECT_EQ(X509_CRL_name_keyid_cmp(crl.get(), crl_ee.get()), 0);
  EXPECT_EQ(X509_CRL_name_keyid_cmp(crl512.get(), crl_ee.get()), 1);
  EXPECT_EQ(X509_CRL_name_keyid_cmp(nullptr, crl_ee.get()), 1);
  // Mismatches and the null CRL are ordinary answers and must leave nothing on the error queue.
  EXPECT_TRUE(test::codes().empty());
}

TEST(NameKeyid, IdentifierWithOnlyIssuerAndSerial) {
  X509Ptr ca(load("certs/ca256a.der"));
  ASSERT_TRUE(ca);
  // The key identifier field is left unset, so the decision has to come from the issuer and serial
  // fields.
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  akid->issuer = GENERAL_NAMES_new();
  GENERAL_NAME* g = GENERAL_NAME_new();
  g->type = GEN_DIRNAME;
  g->d.dirn = X509_NAME_dup(X509_get_issuer_name(ca.get()));
  // From here the list owns g, and akid owns the list. The pointer g stays usable for the later
  // change of its name, but only akid is freed at the end.
  stack_push(akid->issuer, g);
  akid->serial = ::ASN1_STRING_dup(X509_get_serialNumber(ca.get()));
  ExtsPtr exts(exts_with_akid(akid));
  ASSERT_TRUE(exts);
  // The CA is self-issued, so its own subject serves as the wanted issuer name and its own issuer
  // and serial match the identifier.
  EXPECT_EQ(X509_name_keyid_cmp(ca.get(), X509_get_subject_name(ca.get()), exts.get()), 0);
  // Another serial.
  ::ASN1_INTEGER_set(akid->serial, 0x7777);
  ExtsPtr wrong(exts_with_akid(akid));
  // The name still matches as before, so the rejection comes from the serial alone.
  EXPECT_EQ(X509_name_keyid_cmp(ca.get(), X509_get_subject_name(ca.get()), wrong.get()), 1);
  // No serial and an issuer name that is not the candidate's issuer.
  vorna::ASN1_STRING_free(akid->serial);
  akid->serial = nullptr;
  X509_NAME_free(g->d.dirn);
  // The old name was freed just before, because the assignment would otherwise lose it. The new
  // one has a single CN entry and cannot equal the CA's issuer.
  g->d.dirn = name_of({{NID_CN, 0}});
  ExtsPtr other(exts_with_akid(akid));
  EXPECT_EQ(X509_name_keyid_cmp(ca.get(), X509_get_subject_name(ca.get()), other.get()), 1);
  AUTHORITY_KEYID_free(akid);
}

TEST(NameKeyid, SelfIssuedCaWithoutSubjectKeyIdAndCrlWithKeyid) {
  X509Ptr ca(load("crl_gost256_ca.der"));
  CrlPtr crl(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost256_v2.der")));
  ASSERT_TRUE(ca && crl);
  // Starting at -1 searches from the first extension; a negative result would mean that it is
  // absent and there is nothing to delete.
  const int loc = X509_get_ext_by_NID(ca.get(), NID_subjectKeyIdentifier, -1);
  ASSERT_GE(loc, 0);
  // Deleting hands the extension back to the caller, who has to free it.
  X509_EXTENSION_free(X509_delete_ext(ca.get(), loc));
  // The candidate no longer states its own key identifier, yet it must still be accepted for this
  // CRL.
  EXPECT_EQ(X509_CRL_name_keyid_cmp(crl.get(), ca.get()), 0);
}

// ---- keys, key identifiers, the type word ----

TEST(Keyid, DigestOfTheKeyBitsAndNullArguments) {
  X509Ptr x(load("certs/ee256a.der"));
  unsigned char out[64];
  unsigned int n = 0;
  ASSERT_EQ(X509_get_keyid(x.get(), EVP_sha1(), out, &n), 1);
  EXPECT_EQ(n, 20u);
  unsigned char want[20];
  // The digest covers only the content of the public key BIT STRING, not the whole key structure
  // with its algorithm.
  const ::ASN1_STRING* bits = x->cert_info->key->public_key;
  ::SHA1(bits->data, static_cast<size_t>(bits->length), want);
  EXPECT_EQ(std::memcmp(out, want, 20), 0);
  // Empties the queue first, so that the count of three below covers only the calls with a null
  // argument.
  test::codes();
  EXPECT_EQ(X509_get_keyid(nullptr, EVP_sha1(), out, &n), 0);
  EXPECT_EQ(X509_get_keyid(x.get(), nullptr, out, &n), 0);
  EXPECT_EQ(X509_get_keyid(x.get(), EVP_sha1(), nullptr, &n), 0);
  const auto c = test::codes();
  ASSERT_EQ(c.size(), 3u);
  for (const auto& e : c) EXPECT_EQ(e, test::Code(ERR_LIB_X509, X509_F_X509_GET_KEYID, ERR_R_INVALID_PARAMETER));
}

// One expected type word. With flags 1 the keyUsage extension limits the result, with 0 it is
// ignored: ca256a lacks 0x800 with flags 1 and has it with flags 0. Dropping the extension
// (drop_key_usage) brings 0x800 back even with flags 1.
struct TypeCase {
  const char* label;
  const char* file;
  bool drop_key_usage;
  int flags;
  int word;
};

// The end-entity fixtures carry keyUsage digitalSignature, nonRepudiation and
// keyEncipherment, the CAs keyCertSign, cRLSign and digitalSignature (see
// tests/data/gen_certs.sh). RSA
// certificates are signed with sha256WithRSAEncryption, which is not a key
// type: no signing-key bit.
const TypeCase kTypes[] = {
    {"ee256_usage", "certs/ee256a.der", false, 1, 0x80 | 0x200 | 0x800 | 0x40000},
    {"ee256_any", "certs/ee256a.der", false, 0, 0x80 | 0x200 | 0x800 | 0x40000},
    {"ca256_usage", "certs/ca256a.der", false, 1, 0x80 | 0x200 | 0x40000},
    {"ca256_any", "certs/ca256a.der", false, 0, 0x80 | 0x200 | 0x800 | 0x40000},
    {"ca256_no_ku", "certs/ca256a.der", true, 1, 0x80 | 0x200 | 0x800 | 0x40000},
    {"ee512_usage", "certs/ee512.der", false, 1, 0x100 | 0x200 | 0x800 | 0x40000},
    {"ca512_usage", "certs/ca512.der", false, 1, 0x100 | 0x200 | 0x40000},
    {"eersa_usage", "certs/eersa.der", false, 1, 0x1 | 0x200 | 0x400 | 0x80000},
    {"carsa_usage", "certs/carsa.der", false, 1, 0x1 | 0x200 | 0x80000},
    {"carsa_any", "certs/carsa.der", false, 0, 0x1 | 0x200 | 0x400 | 0x80000},
};

class TypeWord : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeWord, KeyUsageAndSigningKeyBits) {
  const TypeCase& c = GetParam();
  X509Ptr x(load(c.file));
  ASSERT_TRUE(x);
  if (c.drop_key_usage) {
    const int loc = X509_get_ext_by_NID(x.get(), NID_keyUsage, -1);
    if (loc >= 0) X509_EXTENSION_free(X509_delete_ext(x.get(), loc));
    // A missing extension reads as all bits set, that is, no restriction, which is why ca256_no_ku
    // expects the same word as ca256_any.
    EXPECT_EQ(X509_get_key_usage(x.get()), 0xFFFFFFFFUL);
  }
  EXPECT_EQ(X509_certificate_type(x.get(), nullptr, c.flags), c.word) << std::hex << X509_get_key_usage(x.get());
  test::PkeyPtr k(X509_get_pubkey(x.get()));
  // A null key makes the function use the certificate's own key, so passing that key explicitly
  // must not change the word.
  EXPECT_EQ(X509_certificate_type(x.get(), k.get(), c.flags), c.word);
}

INSTANTIATE_TEST_SUITE_P(Certs, TypeWord, ::testing::ValuesIn(kTypes),
                         [](const auto& i) { return std::string(i.param.label); });

TEST(TypeWordEdges, NullCertificateAndOtherKeyType) {
  EXPECT_EQ(X509_certificate_type(nullptr, nullptr, 0), 0);
  X509Ptr gost(load("certs/ee256a.der")), rsa(load("certs/eersa.der"));
  test::PkeyPtr rk(X509_get_pubkey(rsa.get()));
  // An RSA key on a GOST-signed certificate: RSA bits and the GOST signer.
  EXPECT_EQ(X509_certificate_type(gost.get(), rk.get(), 0), 0x1 | 0x200 | 0x400 | 0x40000 | 0x80000);
}

TEST(ErrorTexts, LibraryElevenFunctionAndReason) {
  // The texts have to be registered before the lookups; without them the string would show only
  // numbers.
  ERR_load_X509_strings();
  char buf[256];
  ERR_error_string(ERR_PACK(ERR_LIB_X509, X509_F_X509_CHECK_PRIVATE_KEY, X509_R_KEY_VALUES_MISMATCH), buf);
  const std::string s(buf);
  EXPECT_NE(s.find("X509_check_private_key"), std::string::npos) << s;
  EXPECT_NE(s.find("key values mismatch"), std::string::npos) << s;
  ERR_error_string(ERR_PACK(ERR_LIB_X509, X509_F_X509_GET_KEYID, ERR_R_INVALID_PARAMETER), buf);
  const std::string k(buf);
  // Function code 132 has no registered name, so the formatter falls back to the number.
  EXPECT_NE(k.find("func(132)"), std::string::npos) << k;
}

}  // namespace
}  // namespace vorna
