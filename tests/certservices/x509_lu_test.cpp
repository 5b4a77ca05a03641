/*
 * Checks the certificate store from its hashed file names up to whole searches, using fixture
 * certificates and CRLs from the test data directory. A typical test makes a store, adds named
 * lookups at a trust level, fills them by hand, from files or from a directory, and then searches
 * through a store context. An added object goes into the store's current lookup, the one added
 * last, so the order of the add calls decides what a test proves. The error queue, the
 * environment, the memory functions and a few counters are shared by the whole process, so tests
 * drain, restore or reset them around their use.
 */
#include "certservices/x509_lu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certmodel/pem.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using test::Code;

std::string data_path(const std::string& rel) { return std::string(VORNA_TEST_DATA) + "/" + rel; }

std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The decoder moves the pointer it is given, hence the separate p. The caller owns the result; a
// missing fixture reads as zero bytes and gives null, which is why tests assert on their fixtures
// first.
X509* load_x509(const std::string& rel) {
  const auto b = slurp(data_path(rel));
  const unsigned char* p = b.data();
  return d2i_X509(nullptr, &p, static_cast<long>(b.size()));
}

X509_CRL* load_crl(const std::string& rel) {
  const auto b = slurp(data_path(rel));
  const unsigned char* p = b.data();
  return d2i_X509_CRL(nullptr, &p, static_cast<long>(b.size()));
}

using X509Ptr = test::Ptr<X509, X509_free>;
using CrlPtr = test::Ptr<X509_CRL, X509_CRL_free>;
using StorePtr = test::Ptr<X509_STORE, X509_STORE_free>;

// Frees the elements along with the list. Lists returned by the store can be released this way
// while the test still holds the same certificates, because each search hands out references of
// its own.
void free_x509_list(Stack<X509>* s) { stack_pop_free(s, X509_free); }
void free_crl_list(Stack<X509_CRL>* s) { stack_pop_free(s, X509_CRL_free); }
using CertList = test::Ptr<Stack<X509>, free_x509_list>;
using CrlList = test::Ptr<Stack<X509_CRL>, free_crl_list>;

// Pairs init with cleanup for a search that has no certificate to verify and no untrusted chain.
// Declare it after the store, so that it is cleaned up before the store is freed.
struct Ctx {
  X509_STORE_CTX c;
  explicit Ctx(X509_STORE* s) { X509_STORE_CTX_init(&c, s, nullptr, nullptr); }
  ~Ctx() { X509_STORE_CTX_cleanup(&c); }
};

// The issuer of a certificate as the store finds it.
CertList find_issuer(X509_STORE* s, X509* child) {
  // The context ends when this function returns, so the list handed back must not depend on it.
  Ctx ctx(s);
  return CertList(X509_STORE_cert_by_subject_keyid(&ctx.c, child->cert_info->issuer, child->cert_info->extensions,
                                                   nullptr));
}

// Takes over the text and releases it with the library's own free. Null becomes an empty string,
// so a failed hash shows as a mismatch and not as a crash.
std::string take_text(char* p) {
  std::string s = p != nullptr ? p : "";
  CRYPTO_free(p);
  return s;
}

// A temporary directory removed with the test.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vorna_x509_lu_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Each row of the fixture reads "file kind name", and the kind picks the function whose result
// must equal the name. An unknown kind leaves the result empty, so the row fails instead of
// passing unnoticed.
TEST(X509LookupHashNames, AgreeWithOpensslDigests) {
  std::ifstream in(data_path("x509_lu/hash_names.txt"));
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string file, kind, want;
    row >> file >> kind >> want;
    SCOPED_TRACE(file + " " + kind);
    std::string got;
    if (kind == "crl") {
      CrlPtr crl(load_crl("certs/" + file));
      ASSERT_NE(crl, nullptr);
      got = take_text(X509_crl_issuer_keyid_hash(crl->crl->issuer, crl->crl->extensions));
    } else {
      X509Ptr x(load_x509("certs/" + file));
      ASSERT_NE(x, nullptr);
      X509_CINF* ci = x->cert_info;
      if (kind == "subject") got = take_text(X509_subject_keyid_hash(ci->subject, ci->extensions));
      if (kind == "issuer") got = take_text(X509_issuer_keyid_hash(ci->issuer, ci->extensions));
      if (kind == "serial") got = take_text(X509_issuer_serial_hash(ci->issuer, ci->serialNumber));
      if (kind == "crlself") got = take_text(X509_crl_subject_keyid_hash(ci->issuer, ci->extensions));
      // With null extensions there is no key identifier to use, so this covers the hash of the
      // name by itself.
      if (kind == "bare") got = take_text(X509_subject_keyid_hash(ci->subject, nullptr));
    }
    EXPECT_EQ(got, want);
    ++rows;
  }
  // Without this count a missing or shortened fixture would run few rows or none and still pass.
  EXPECT_EQ(rows, 21);
}

// A lookup kind that counts the searches put to it and finds nothing.
int g_asked = 0;
// Returns 1 but leaves the output list empty, so the store sees a search that succeeded without a
// match.
int count_subject(X509_LOOKUP*, X509_NAME*, X509_EXTENSIONS*, Stack<X509>*, int) { return ++g_asked, 1; }
// The initialiser goes by position: the subject search has to stay in the slot after the seven
// nulls, or the counter would be called for another operation.
const X509_LOOKUP_METHOD kCounting = {"counting", nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr,    nullptr, count_subject};

TEST(X509Store, LookupNamesAreUnique) {
  StorePtr s(X509_STORE_new());
  X509_LOOKUP* first = X509_STORE_add_lookup(s.get(), X509_LOOKUP_local(), "cms", 0);
  ASSERT_NE(first, nullptr);
  // A different kind and level do not help: the name alone decides. The refused call must also
  // leave the current lookup as it was, because later additions go there.
  EXPECT_EQ(X509_STORE_add_lookup(s.get(), X509_LOOKUP_trusted(), "cms", 1), nullptr);
  EXPECT_EQ(s->current, first);
  EXPECT_EQ(X509_STORE_get_lookup_by_name(s.get(), "cms"), first);
  EXPECT_EQ(X509_STORE_get_lookup_by_name(s.get(), "crl"), nullptr);
}

TEST(X509Store, TrustedLevelAnswersFirstAndEndsTheSearch) {
  X509Ptr ca(load_x509("certs/ca256a.der")), ee(load_x509("certs/ee256a.der"));
  ASSERT_TRUE(ca && ee);
  // A second object from the same file. Both match every search alike, so comparing pointers tells
  // which lookup answered.
  X509Ptr ca2(load_x509("certs/ca256a.der"));
  StorePtr s(X509_STORE_new());
  // Untrusted first in order, trusted added later: level decides, not order.
  X509_LOOKUP* untrusted = X509_STORE_add_lookup(s.get(), X509_LOOKUP_local(), "untrusted", 0);
  // This has to come before the next lookup is added, since that one becomes current and would
  // receive the certificate.
  ASSERT_EQ(X509_STORE_add_cert(s.get(), ca2.get()), 1);
  X509_STORE_add_lookup(s.get(), &kCounting, "counter", 0);
  X509_LOOKUP* trusted = X509_STORE_add_lookup(s.get(), X509_LOOKUP_trusted(), "trusted", 1);
  ASSERT_EQ(X509_STORE_add_cert(s.get(), ca.get()), 1);
  // Adding to the trusted lookup at level 1 marks the certificate itself, while its twin in the
  // level 0 lookup stays unmarked.
  EXPECT_EQ(ca->trusted, 1);
  EXPECT_EQ(ca2->trusted, 0);

  g_asked = 0;
  CertList found = find_issuer(s.get(), ee.get());
  ASSERT_EQ(stack_num(found.get()), 1);
  EXPECT_EQ(stack_value(found.get(), 0), ca.get());
  // The counter sits at level 0 and was not reached, so a match at level 1 ends the search before
  // the lower level begins.
  EXPECT_EQ(g_asked, 0);

  // Without the trusted lookup the untrusted one answers, in order, and the
  // lookup after it is not asked.
  X509_LOOKUP_disable(trusted);
  found = find_issuer(s.get(), ee.get());
  ASSERT_EQ(stack_num(found.get()), 1);
  EXPECT_EQ(stack_value(found.get(), 0), ca2.get());
  EXPECT_EQ(g_asked, 0);

  X509_LOOKUP_disable(untrusted);
  // With both certificate holders disabled the search reaches the counter, once. No match anywhere
  // gives a null list, not an empty one.
  EXPECT_EQ(find_issuer(s.get(), ee.get()), nullptr);
  EXPECT_EQ(g_asked, 1);

  X509_LOOKUP_enable(trusted);
  // Disabling kept the lookup's content, so enabling it is enough to get the first answer back.
  found = find_issuer(s.get(), ee.get());
  ASSERT_EQ(stack_num(found.get()), 1);
  EXPECT_EQ(stack_value(found.get(), 0), ca.get());
}

TEST(X509Store, IssuerSerialAndCrlSearches) {
  X509Ptr ee(load_x509("certs/ee256a.der")), ca(load_x509("certs/ca256a.der"));
  CrlPtr crl1(load_crl("certs/crl256a.der")), crl2(load_crl("certs/crl256a_gentime.der"));
  ASSERT_TRUE(ee && ca && crl1 && crl2);
  StorePtr s(X509_STORE_new());
  X509_STORE_add_lookup(s.get(), X509_LOOKUP_local(), "cms", 0);
  X509_STORE_add_cert(s.get(), ee.get());
  X509_STORE_add_crl(s.get(), crl1.get());
  // From here on "crl" is the current lookup, so the second CRL and the CA certificate go there
  // and not into "cms".
  X509_STORE_add_lookup(s.get(), X509_LOOKUP_local(), "crl", 0);
  X509_STORE_add_crl(s.get(), crl2.get());
  X509_STORE_add_cert(s.get(), ca.get());
  EXPECT_EQ(ca->trusted, 0);  // self-issued in a level-0 lookup

  Ctx ctx(s.get());
  CertList byserial(
      X509_STORE_cert_by_issuer_serial(&ctx.c, ee->cert_info->issuer, ee->cert_info->serialNumber, nullptr));
  ASSERT_EQ(stack_num(byserial.get()), 1);
  EXPECT_EQ(stack_value(byserial.get(), 0), ee.get());

  CrlList crls(X509_STORE_crl_by_issuer_keyid(&ctx.c, ee.get(), nullptr, nullptr));
  // The CRLs lie in two lookups and both come back, in lookup order. A CRL search thus goes on
  // after a match, while the certificate search ends at the first lookup that answers.
  ASSERT_EQ(stack_num(crls.get()), 2);
  EXPECT_EQ(stack_value(crls.get(), 0), crl1.get());
  EXPECT_EQ(stack_value(crls.get(), 1), crl2.get());
  // The list of another CA's certificate holds none of them.
  X509Ptr eersa(load_x509("certs/eersa.der"));
  EXPECT_EQ(X509_STORE_crl_by_issuer_keyid(&ctx.c, eersa.get(), nullptr, nullptr), nullptr);
}

TEST(X509Store, AddFileTakesCertificatesAndCrlsAndIgnoresTheRest) {
  TempDir dir;
  std::ofstream(dir.path / "junk") << "neither";
  fs::copy_file(data_path("certs/ca256a.der"), dir.path / "ca.der");
  fs::copy_file(data_path("certs/crl256a.der"), dir.path / "crl.der");
  test::Ptr<X509_LOOKUP, X509_LOOKUP_free> l(X509_LOOKUP_new(X509_LOOKUP_local(), "x", 1));
  // Neither an unreadable format nor an absent file counts as a failure: both calls return 1, add
  // nothing and leave the queue empty. That lets a directory walk pass over foreign files.
  EXPECT_EQ(X509_LOOKUP_add_file(l.get(), (dir.path / "junk").c_str()), 1);
  EXPECT_EQ(X509_LOOKUP_add_file(l.get(), (dir.path / "absent").c_str()), 1);
  EXPECT_EQ(stack_num(l->certs) + stack_num(l->crls), 0);
  EXPECT_TRUE(test::codes().empty());
  EXPECT_EQ(X509_LOOKUP_add_path(l.get(), dir.path.c_str(), 0), 1);
  EXPECT_EQ(stack_num(l->certs), 1);
  EXPECT_EQ(stack_num(l->crls), 1);
}

// Copies the fixtures into a directory under their hashed names.
void fill_hashed(const fs::path& dir) {
  std::ifstream in(data_path("x509_lu/hash_names.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string file, kind, name;
    row >> file >> kind >> name;
    if (kind == "subject" || kind == "serial" || kind == "crl")
      fs::copy_file(data_path("certs/" + file), dir / name, fs::copy_options::overwrite_existing);
  }
}

TEST(X509Store, HashedDirectoryServesIssuersCertificatesAndCrls) {
  X509Ptr ee(load_x509("certs/ee256a.der")), eersa(load_x509("certs/eersa.der"));
  ASSERT_TRUE(ee && eersa);
  StorePtr s(X509_STORE_new());
  X509_LOOKUP* h = X509_STORE_add_lookup(s.get(), X509_LOOKUP_hash(), "dir", 1);
  // Without a directory nothing is found, and nothing fails.
  EXPECT_EQ(find_issuer(s.get(), ee.get()), nullptr);
  EXPECT_TRUE(test::codes().empty());

  TempDir dir;
  fill_hashed(dir.path);
  // The same lookup found nothing a moment ago and now answers without any certificate being
  // added: the files are looked up by their hashed names when a search needs them.
  ASSERT_EQ(X509_LOOKUP_ctrl(h, X509_L_HASH_SET_DIR, dir.path.c_str(), 0, nullptr), 1);
  CertList issuer = find_issuer(s.get(), ee.get());
  ASSERT_EQ(stack_num(issuer.get()), 1);
  X509* ca = stack_value(issuer.get(), 0);
  // Compared by name, because the lookup parses an object of its own from the file and the pointer
  // cannot match a fixture loaded here.
  EXPECT_EQ(X509_NAME_cmp(ca->cert_info->subject, ee->cert_info->issuer), 0);
  EXPECT_EQ(ca->trusted, 1);
  CertList rsa_issuer = find_issuer(s.get(), eersa.get());
  EXPECT_EQ(stack_num(rsa_issuer.get()), 1);

  Ctx ctx(s.get());
  CertList byserial(
      X509_STORE_cert_by_issuer_serial(&ctx.c, ee->cert_info->issuer, ee->cert_info->serialNumber, nullptr));
  ASSERT_EQ(stack_num(byserial.get()), 1);
  EXPECT_EQ(::ASN1_STRING_cmp(stack_value(byserial.get(), 0)->cert_info->serialNumber, ee->cert_info->serialNumber),
            0);
  CrlList crls(X509_STORE_crl_by_issuer_keyid(&ctx.c, ee.get(), nullptr, nullptr));
  EXPECT_EQ(stack_num(crls.get()), 1);
  EXPECT_EQ(X509_STORE_crl_by_issuer_keyid(&ctx.c, eersa.get(), nullptr, nullptr), nullptr);
  // The CRL search for the RSA certificate found no file, and that is an ordinary miss which must
  // not leave an error.
  EXPECT_TRUE(test::codes().empty());
}

// The callback lookup: a length call, then a fill call.
std::vector<unsigned char> g_served;
// One number for each call to serve: 1 for the length request, 11 for the fill with a buffer, and
// 0 when the lookup reports that it has no buffer.
std::vector<int> g_modes;
int serve(int mode, X509_NAME*, ::ASN1_INTEGER*, int, int, unsigned char* buf, int* len) {
  g_modes.push_back(buf == nullptr ? mode : 10 + mode);
  if (mode == 0) return 0;
  // The length call reports the size of g_served, and the fill call below copies that many bytes,
  // so g_served must not change between the two.
  if (buf == nullptr) {
    *len = static_cast<int>(g_served.size());
    return 1;
  }
  std::copy(g_served.begin(), g_served.end(), buf);
  *len = static_cast<int>(g_served.size());
  return 1;
}

void* fail_malloc(size_t) { return nullptr; }

TEST(X509Store, CallbackLookupAsksTwiceAndChecksWhatItGets) {
  X509Ptr ee(load_x509("certs/ee256a.der")), eersa(load_x509("certs/eersa.der"));
  StorePtr s(X509_STORE_new());
  X509_LOOKUP* l = X509_STORE_add_lookup(s.get(), X509_LOOKUP_callback(), "callback", 0);
  // The control call has no parameter for a function, so the callback travels as a const char
  // pointer and must have exactly the signature of serve.
  ASSERT_EQ(X509_LOOKUP_ctrl(l, X509_L_CALLBACK_SET, reinterpret_cast<const char*>(serve), 0, nullptr), 1);
  Ctx ctx(s.get());
  X509_NAME* issuer = ee->cert_info->issuer;
  ::ASN1_INTEGER* serial = ee->cert_info->serialNumber;

  g_served = slurp(data_path("certs/ee256a.der"));
  g_modes.clear();
  CertList got(X509_STORE_cert_by_issuer_serial(&ctx.c, issuer, serial, nullptr));
  EXPECT_EQ(stack_num(got.get()), 1);
  EXPECT_EQ(g_modes, (std::vector<int>{1, 11}));
  // Subject key id searches find nothing through a callback.
  EXPECT_EQ(find_issuer(s.get(), ee.get()), nullptr);

  // Another certificate than the one asked for is not taken.
  g_served = slurp(data_path("certs/eersa.der"));
  EXPECT_EQ(X509_STORE_cert_by_issuer_serial(&ctx.c, issuer, serial, nullptr), nullptr);
  // A length of zero is the other refusal: the callback returns 1, yet there is nothing to decode.
  g_served.clear();
  EXPECT_EQ(X509_STORE_cert_by_issuer_serial(&ctx.c, issuer, serial, nullptr), nullptr);

  // No buffer: the callback hears mode 0.
  g_served = slurp(data_path("certs/ee256a.der"));
  g_modes.clear();
  CRYPTO_malloc_fn m;
  CRYPTO_realloc_fn r;
  CRYPTO_free_fn f;
  CRYPTO_get_mem_functions(&m, &r, &f);
  // Only malloc is replaced. realloc and free stay the real ones, so memory obtained earlier can
  // still be released.
  CRYPTO_set_mem_functions(fail_malloc, r, f);
  Stack<X509>* none = stack_new<X509>();
  // Calls the lookup directly, so the buffer is the allocation under test and the store's own
  // search lists play no part.
  const int searched = X509_LOOKUP_cert_by_issuer_serial(l, issuer, serial, none, 0);
  // Restored before the first expectation, so a failing check cannot leave the process without
  // memory.
  CRYPTO_set_mem_functions(m, r, f);
  EXPECT_EQ(searched, 1);
  EXPECT_EQ(stack_num(none), 0);
  free_x509_list(none);
  // The length call came first, then the failed allocation was reported as mode 0, and no fill
  // call followed.
  EXPECT_EQ(g_modes, (std::vector<int>{1, 0}));
  test::codes();
}

// The X509 entries of the queue, which it drains.
std::vector<Code> x509_codes() {
  std::vector<Code> out;
  for (const Code& c : test::codes())
    if (std::get<0>(c) == ERR_LIB_X509) out.push_back(c);
  return out;
}

// The counts are checked even when the result is 0, because a failed load keeps what it had
// already read.
struct LoadCase {
  const char* name;
  const char* file;  // under tests/data, or an absent path
  int type;
  int result;
  std::vector<Code> queue;
  int certs, crls;
};

class X509LoadFile : public testing::TestWithParam<LoadCase> {};

TEST_P(X509LoadFile, ResultsQueueAndContents) {
  const LoadCase& c = GetParam();
  StorePtr s(X509_STORE_new());
  X509_LOOKUP* l = X509_STORE_add_lookup(s.get(), X509_LOOKUP_file(), "file", 1);
  const std::string path = std::string(c.file).starts_with("/") ? c.file : data_path(c.file);
  EXPECT_EQ(X509_LOOKUP_ctrl(l, X509_L_FILE_LOAD, path.c_str(), c.type, nullptr), c.result);
  EXPECT_EQ(x509_codes(), c.queue);
  EXPECT_EQ(stack_num(l->certs), c.certs);
  EXPECT_EQ(stack_num(l->crls), c.crls);
}

constexpr int kX = ERR_LIB_X509;
// Entry 111 belongs to the certificate pass and 112 to the CRL pass. They run independently and
// the result is 1 only if both succeed: PemCertsOnly loads 2 certificates but fails on 112, and
// PemDamaged fails on 111 after 1 certificate while the CRL pass still loads 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, X509LoadFile,
    testing::Values(LoadCase{"PemBundle", "x509_lu/bundle.pem", 1, 1, {}, 2, 1},
                    LoadCase{"PemCertsOnly", "x509_lu/certs_only.pem", 1, 0, {{kX, 112, 9}}, 2, 0},
                    LoadCase{"PemDamaged", "x509_lu/damaged.pem", 1, 0, {{kX, 111, 9}}, 1, 1},
                    LoadCase{"DerCert", "certs/ca256a.der", 2, 0, {{kX, 112, 13}}, 1, 0},
                    LoadCase{"DerAsPem", "certs/ca256a.der", 1, 0, {{kX, 111, 9}, {kX, 112, 9}}, 0, 0},
                    LoadCase{"Absent", "/nonexistent/x.pem", 1, 0, {{kX, 111, 2}, {kX, 112, 2}}, 0, 0},
                    LoadCase{"BadType", "x509_lu/bundle.pem", 7, 0, {{kX, 111, 100}, {kX, 112, 100}}, 0, 0}),
    [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

TEST(X509LoadFile, DefaultFileThenEnvironment) {
  const char* old = std::getenv("SSL_CERT_FILE");
  // A copy, since setenv may replace the storage that getenv pointed to. The pointer old is used
  // later only to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  StorePtr s(X509_STORE_new());
  X509_LOOKUP* l = X509_STORE_add_lookup(s.get(), X509_LOOKUP_file(), "file", 1);
  ::setenv("SSL_CERT_FILE", data_path("x509_lu/bundle.pem").c_str(), 1);
  const int r = X509_LOOKUP_ctrl(l, X509_L_FILE_LOAD, nullptr, X509_FILETYPE_DEFAULT, nullptr);
  const auto q = x509_codes();
  // Put back before any assertion, because ASSERT leaves the test at once and would leak the
  // changed variable into later tests.
  if (old != nullptr) ::setenv("SSL_CERT_FILE", saved.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  if (!fs::exists(VORNA_CERT_FILE)) {
    // The default file is missing: the environment's file is not read.
    EXPECT_EQ(r, 0);
    ASSERT_FALSE(q.empty());
    // The last entry is the summary of the default load; what the passes reported before it is
    // left open.
    EXPECT_EQ(q.back(), (Code{kX, 101, 104}));
    EXPECT_EQ(stack_num(l->certs), 0);
  }
}

TEST(X509DirList, SplitsAndRefuses) {
  test::Ptr<X509_LOOKUP, X509_LOOKUP_free> l(X509_LOOKUP_new(X509_LOOKUP_hash_dir(), "hash dir", 1));
  ASSERT_NE(l, nullptr);
  // Enough parts to grow the table twice.
  std::string many = "::a";
  // The list becomes "::a:d0" up to ":d23", that is 25 named parts after two empty ones, and the
  // empty ones must be skipped without an error.
  for (int i = 0; i < 24; ++i) many += ":d" + std::to_string(i);
  EXPECT_EQ(X509_LOOKUP_ctrl(l.get(), X509_L_ADD_DIR, many.c_str(), 1, nullptr), 1);
  EXPECT_TRUE(test::codes().empty());
  EXPECT_EQ(X509_LOOKUP_ctrl(l.get(), X509_L_ADD_DIR, "", 1, nullptr), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{kX, 102, 113}}));
  EXPECT_EQ(X509_LOOKUP_ctrl(l.get(), X509_L_ADD_DIR, nullptr, 1, nullptr), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{kX, 102, 113}}));
  EXPECT_EQ(X509_LOOKUP_ctrl(l.get(), 5, "x", 1, nullptr), 0);

  const char* old = std::getenv("SSL_CERT_DIR");
  const std::string saved = old != nullptr ? old : "";
  ::unsetenv("SSL_CERT_DIR");
  // The default call also needs the environment: with SSL_CERT_DIR unset it is refused for the
  // same reason as a null list, and with "/x:/y" it succeeds.
  EXPECT_EQ(X509_LOOKUP_ctrl(l.get(), X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{kX, 102, 113}}));
  ::setenv("SSL_CERT_DIR", "/x:/y", 1);
  EXPECT_EQ(X509_LOOKUP_ctrl(l.get(), X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr), 1);
  if (old != nullptr) ::setenv("SSL_CERT_DIR", saved.c_str(), 1); else ::unsetenv("SSL_CERT_DIR");
  // Searches of this kind find nothing of their own.
  X509Ptr ee(load_x509("certs/ee256a.der"));
  Stack<X509>* out = stack_new<X509>();
  EXPECT_EQ(X509_LOOKUP_cert_by_subject_keyid(l.get(), ee->cert_info->issuer, ee->cert_info->extensions, out, 0), 0);
  free_x509_list(out);
}

// What the loaders put into a lookup is found by the searches.
TEST(X509Store, LoadedObjectsAreFound) {
  X509Ptr ee(load_x509("certs/ee256a.der")), eersa(load_x509("certs/eersa.der"));
  {
    StorePtr s(X509_STORE_new());
    X509_LOOKUP* l = X509_STORE_add_lookup(s.get(), X509_LOOKUP_file(), "file", 1);
    ASSERT_EQ(X509_LOOKUP_ctrl(l, X509_L_FILE_LOAD, data_path("x509_lu/bundle.pem").c_str(), 1, nullptr), 1);
    EXPECT_EQ(stack_num(find_issuer(s.get(), ee.get()).get()), 1);
    EXPECT_EQ(stack_num(find_issuer(s.get(), eersa.get()).get()), 1);
    Ctx ctx(s.get());
    CrlList crls(X509_STORE_crl_by_issuer_keyid(&ctx.c, ee.get(), nullptr, nullptr));
    EXPECT_EQ(stack_num(crls.get()), 1);
  }
  {
    TempDir dir;
    fs::copy_file(data_path("certs/carsa.der"), dir.path / "carsa.der");
    StorePtr s(X509_STORE_new());
    // The file is DER, which the file lookup refuses under type 1, so load_locations has to
    // recognise the format itself. The directory holds just the RSA CA; finding both issuers
    // proves that both sources were read.
    ASSERT_EQ(X509_STORE_load_locations(s.get(), data_path("certs/ca256a.der").c_str(), dir.path.c_str()), 1);
    EXPECT_EQ(stack_num(find_issuer(s.get(), ee.get()).get()), 1);
    EXPECT_EQ(stack_num(find_issuer(s.get(), eersa.get()).get()), 1);
    EXPECT_EQ(X509_STORE_load_locations(s.get(), nullptr, nullptr), 0);
  }
  {
    StorePtr s(X509_STORE_new());
    const char* old = std::getenv("SSL_CERT_FILE");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("SSL_CERT_FILE", data_path("x509_lu/bundle.pem").c_str(), 1);
    // Success with an empty queue is expected even on a machine without the default file, unlike
    // the direct default load above.
    EXPECT_EQ(X509_STORE_set_default_paths(s.get()), 1);
    if (old != nullptr) ::setenv("SSL_CERT_FILE", saved.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(test::codes().empty());
    EXPECT_NE(X509_STORE_get_lookup_by_name(s.get(), "file"), nullptr);
    EXPECT_NE(X509_STORE_get_lookup_by_name(s.get(), "hash dir"), nullptr);
    // The bundle named by the environment is read only after the default file has loaded, so the
    // search can be checked only where that file exists.
    if (fs::exists(VORNA_CERT_FILE)) {
      EXPECT_EQ(stack_num(find_issuer(s.get(), ee.get()).get()), 1);
    }
  }
}

// Serves as a recognisable address; the test compares the pointer and does not call it.
int verify_stub(X509_STORE_CTX*) { return 7; }

TEST(X509StoreCtx, InitCopiesAndExData) {
  StorePtr s(X509_STORE_new());
  s->verify = verify_stub;
  X509_STORE_CTX c;
  ASSERT_EQ(X509_STORE_CTX_init(&c, s.get(), nullptr, nullptr), 1);
  EXPECT_EQ(c.depth, 32767);
  EXPECT_EQ(c.verify, verify_stub);
  // Changing the store after init must not reach a context already in use, which shows that the
  // pointer was copied.
  s->verify = nullptr;
  EXPECT_EQ(c.verify, verify_stub);
  const int a = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  const int b = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  // Index 0 is not handed out, and reading it below gives null. The two new indices follow each
  // other, and a slot that was not set reads as null.
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  int v = 0;
  EXPECT_EQ(X509_STORE_CTX_get_ex_data(&c, b), nullptr);
  ASSERT_EQ(X509_STORE_CTX_set_ex_data(&c, b, &v), 1);
  EXPECT_EQ(X509_STORE_CTX_get_ex_data(&c, b), &v);
  EXPECT_EQ(X509_STORE_CTX_get_ex_data(&c, 0), nullptr);
  // The callback passes its first argument through unchanged, so it neither hides nor invents a
  // failure.
  EXPECT_EQ(null_callback(5, &c), 5);
  X509_STORE_CTX_cleanup(&c);
}

}  // namespace
}  // namespace vorna
