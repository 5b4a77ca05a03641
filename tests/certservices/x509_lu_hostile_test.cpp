// Hostile files and directory lists given to the loaders: each fails with
// its X509 reasons and never blocks, loops or crashes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "certservices/x509_lu.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using test::Code;
using StorePtr = test::Ptr<X509_STORE, X509_STORE_free>;

// A file that cannot be opened gives an empty string and no error, since an iterator over a failed
// stream already equals the end iterator.
std::string bytes_of(const std::string& rel) {
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch directory of this test, removed at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/vorna_lu_hostile_XXXXXX";
    // mkdtemp writes the name it picked over the X's, so the template has to be a writable array
    // and not a pointer to a literal.
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the process. remove_all unlinks symbolic links without following them, so a link
    // back to this directory does not make it loop.
    fs::remove_all(dir, ec);
  }
  std::string put(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the content is written before a
    // loader gets the path. A name such as "sub/ee.der" needs its directory made first.
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
};

std::vector<Code> x509_codes() {
  std::vector<Code> out;
  // Entries of other libraries, such as the decoder's, are dropped and the order is kept, so a row
  // compares the exact sequence of X509 entries.
  for (const Code& c : test::codes())
    if (std::get<0>(c) == ERR_LIB_X509) out.push_back(c);
  return out;
}

std::string pem_armour(const char* label, const std::string& body) {
  return std::string("-----BEGIN ") + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

struct FileRow {
  const char* name;
  // Makes the input in the scratch directory; its path.
  std::string (*make)(const Scratch&);
  int type;
  // X509 entries; for DER the certificate pass's own is pushed out of the
  // queue by the decoder's entries and the CRL pass's.
  std::vector<Code> queue;
  int certs, crls;
};

void PrintTo(const FileRow& r, std::ostream* os) { *os << r.name; }

constexpr int kX = ERR_LIB_X509;
const Code kCertSys{kX, X509_F_X509_LOAD_CERT_FILE, X509_R_SYS_LIB}, kCrlSys{kX, X509_F_X509_LOAD_CRL_FILE, X509_R_SYS_LIB};
const Code kCertPem{kX, X509_F_X509_LOAD_CERT_FILE, X509_R_PEM_LIB}, kCrlPem{kX, X509_F_X509_LOAD_CRL_FILE, X509_R_PEM_LIB};
const Code kCertAsn1{kX, X509_F_X509_LOAD_CERT_FILE, X509_R_ASN1_LIB},
    kCrlAsn1{kX, X509_F_X509_LOAD_CRL_FILE, X509_R_ASN1_LIB};

// In the HugeLengthDer row 0x84 announces four length bytes, 7f ff ff ff, so the header claims
// 2147483647 bytes while two follow. A loader must not allocate or read by that claim.
const FileRow kFiles[] = {
    {"EmptyPem", [](const Scratch& s) { return s.put("empty", ""); }, 1, {kCertPem, kCrlPem}, 0, 0},
    {"EmptyDer", [](const Scratch& s) { return s.put("empty", ""); }, 2, {kCrlAsn1}, 0, 0},
    {"TruncatedDer", [](const Scratch& s) { return s.put("t.der", bytes_of("certs/ca256a.der").substr(0, 200)); }, 2,
     {kCrlAsn1}, 0, 0},
    {"HugeLengthDer", [](const Scratch& s) { return s.put("h.der", std::string("\x30\x84\x7f\xff\xff\xff\x02\x01", 8)); },
     2, {kCrlAsn1}, 0, 0},
    {"BadBase64", [](const Scratch& s) { return s.put("b.pem", pem_armour("CERTIFICATE", "!!!!notbase64")); }, 1,
     {kCertPem, kCrlPem}, 0, 0},
    {"CrlUnderCertificateArmour",
     [](const Scratch& s) {
       return s.put("c.pem", pem_armour("CERTIFICATE", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA"));
     },
     1, {kCertPem, kCrlPem}, 0, 0},
    {"UnterminatedArmour", [](const Scratch& s) { return s.put("u.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n"); }, 1,
     {kCertPem, kCrlPem}, 0, 0},
    {"ADirectory",
     [](const Scratch& s) {
       // On Linux fopen can open a directory for reading and only the read fails; the row still
       // wants SYS_LIB from both passes, not PEM_LIB.
       fs::create_directory(s.dir / "sub");
       return (s.dir / "sub").string();
     },
     1, {kCertSys, kCrlSys}, 0, 0},
    {"AFifo",
     [](const Scratch& s) {
       // A plain blocking open of a FIFO for reading waits until a writer comes. None comes here,
       // so a loader that opened it that way would hang the test.
       const std::string p = (s.dir / "fifo").string();
       ::mkfifo(p.c_str(), 0600);
       return p;
     },
     1, {kCertSys, kCrlSys}, 0, 0},
    {"DanglingLink",
     [](const Scratch& s) {
       fs::create_symlink(s.dir / "nowhere", s.dir / "dangling");
       return (s.dir / "dangling").string();
     },
     1, {kCertSys, kCrlSys}, 0, 0},
};

class X509LoadHostile : public testing::TestWithParam<FileRow> {};

TEST_P(X509LoadHostile, FileFailsWithItsReasons) {
  const FileRow& r = GetParam();
  Scratch s;
  const std::string path = r.make(s);
  StorePtr st(X509_STORE_new());
  X509_LOOKUP* l = X509_STORE_add_lookup(st.get(), X509_LOOKUP_file(), "file", 1);
  // Leftovers of the setup would otherwise show up in the exact comparison of the queue below.
  ERR_clear_error();
  EXPECT_EQ(X509_LOOKUP_ctrl(l, X509_L_FILE_LOAD, path.c_str(), r.type, nullptr), 0);
  // The comparison is ordered: where both passes report, the certificate pass's entry stands
  // before the CRL pass's.
  EXPECT_EQ(x509_codes(), r.queue);
  EXPECT_EQ(stack_num(l->certs), r.certs);
  EXPECT_EQ(stack_num(l->crls), r.crls);
}

INSTANTIATE_TEST_SUITE_P(Files, X509LoadHostile, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<FileRow>& i) { return std::string(i.param.name); });

struct ListRow {
  const char* name;
  std::string list;
  // 1 means that the list was taken, not that its directories exist: "/d0:/d1:" and so on is
  // accepted as text.
  int result;
  std::vector<Code> queue;
};

void PrintTo(const ListRow& r, std::ostream* os) { *os << r.name; }

const Code kDirInvalid{kX, X509_F_DIR_CTRL, X509_R_INVALID_DIRECTORY};

class X509DirListHostile : public testing::TestWithParam<ListRow> {};

TEST_P(X509DirListHostile, ListsAndTheirReasons) {
  const ListRow& r = GetParam();
  test::Ptr<X509_LOOKUP, X509_LOOKUP_free> l(X509_LOOKUP_new(X509_LOOKUP_hash_dir(), "hash dir", 1));
  ASSERT_NE(l, nullptr);
  ERR_clear_error();
  EXPECT_EQ(X509_LOOKUP_ctrl(l.get(), X509_L_ADD_DIR, r.list.c_str(), X509_FILETYPE_PEM, nullptr), r.result);
  EXPECT_EQ(x509_codes(), r.queue);
}

// For n = 2 this gives "/d0:/d1:", so the list also ends in a separator with an empty part after
// it.
std::string many_parts(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "/d" + std::to_string(i) + ":";
  return s;
}

const ListRow kLists[] = {
    {"Empty", "", 0, {kDirInvalid}},
    {"OnlySeparators", ":::::", 1, {}},
    {"LongerThanAnyPath", std::string(70000, 'a'), 1, {}},
    {"ThousandParts", many_parts(1000), 1, {}},
    {"ControlAndNonAscii", "/tmp/\x01\x7f:/\xd0\x9f\xd1\x83\xd1\x82\xd1\x8c", 1, {}},
};

INSTANTIATE_TEST_SUITE_P(Lists, X509DirListHostile, testing::ValuesIn(kLists),
                         [](const testing::TestParamInfo<ListRow>& i) { return std::string(i.param.name); });

// Without memory a list cannot grow (33); for the defaults that is "loading
// cert dir" (103) after it.
TEST(X509DirListHostile, NoMemoryToGrow) {
  test::Ptr<X509_LOOKUP, X509_LOOKUP_free> l(X509_LOOKUP_new(X509_LOOKUP_hash_dir(), "hash dir", 1));
  ASSERT_NE(l, nullptr);
  ERR_clear_error();
  // The results are kept and compared after the block, so that GoogleTest's own work does not run
  // while allocation fails.
  int given, defaults;
  {
    test::NoMemory none;
    given = X509_LOOKUP_ctrl(l.get(), X509_L_ADD_DIR, "/a:/b", X509_FILETYPE_PEM, nullptr);
    defaults = X509_LOOKUP_ctrl(l.get(), X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr);
  }
  EXPECT_EQ(given, 0);
  EXPECT_EQ(defaults, 0);
  // The first entry belongs to the list "/a:/b"; the other two come from the call for the
  // defaults, which adds its own reason on top of the failed growth.
  EXPECT_EQ(x509_codes(), (std::vector<Code>{{kX, X509_F_ADD_CERT_DIR, ERR_R_MALLOC_FAILURE},
                                             {kX, X509_F_ADD_CERT_DIR, ERR_R_MALLOC_FAILURE},
                                             {kX, X509_F_DIR_CTRL, X509_R_LOADING_CERT_DIR}}));
}

// A directory with a FIFO, a link back to itself, a dangling link, an empty
// and a garbage file beside certificates and a CRL: the walk ends and loads
// the good files.
TEST(X509LoadHostileDirectory, WalkEndsAndKeepsTheGoodFiles) {
  Scratch s;
  s.put("ca.der", bytes_of("certs/ca256a.der"));
  s.put("ca.crl", bytes_of("certs/crl256a.der"));
  fs::create_directory(s.dir / "sub");
  s.put("sub/ee.der", bytes_of("certs/ee256a.der"));
  s.put("empty", "");
  // Read as DER, each 0x30 is a sequence tag or the length 48, so the file looks like the start of
  // nested sequences.
  s.put("garbage", std::string(5000, '\x30'));
  ::mkfifo((s.dir / "fifo").c_str(), 0600);
  // With this link sub/up/sub/up can be followed without end, which a recursing walk has to
  // notice.
  fs::create_directory_symlink(s.dir, s.dir / "sub" / "up");
  fs::create_symlink(s.dir / "nowhere", s.dir / "dangling");
  StorePtr st(X509_STORE_new());
  EXPECT_EQ(X509_STORE_load_locations(st.get(), nullptr, s.dir.c_str()), 1);
  X509_LOOKUP* l = X509_STORE_get_lookup_by_name(st.get(), "hash dir");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(stack_num(l->certs), 1);  // the top level only
  EXPECT_EQ(stack_num(l->crls), 1);
  // Recursing, the link back up is not walked again.
  X509_LOOKUP* all = X509_STORE_add_lookup(st.get(), X509_LOOKUP_local(), "all", 0);
  // The last argument asks for recursion. That adds sub/ee.der to ca.der, hence 2 certificates;
  // following the link would load ca.der and ca.crl again and raise both counts.
  X509_LOOKUP_add_path(all, s.dir.c_str(), 1);
  EXPECT_EQ(stack_num(all->certs), 2);
  EXPECT_EQ(stack_num(all->crls), 1);
  // The bad files may have left entries, and the queue outlives this test.
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
