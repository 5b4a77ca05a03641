// The container store over openssl-made "store.pfx" files, its file helpers
// and its error interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "appservices/tvks.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/rand.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_rand.hpp"
#include "symmetric/rand_entropy.hpp"
#include "tests/appservices/tvks_support.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

using test::Bytes;
using StorePtr = test::Ptr<TVKS_STORE, TVKS_StoreFree>;
using CtxPtr = test::Ptr<PSE_CTX, PSE_CTX_free>;

// Runs the container store on "store.pfx" files copied into a fresh directory, then checks the
// file readers, the error-text calls and the locale setter on their own. The usual path is
// put_store(), put_pse() where a password is used, open(), and then a read, either explicit or
// caused by the first listing or lookup. The random generator, its entropy callback, the error
// queue and the name character sets outlive a single test, so the fixtures reset or restore them.
// This callback supplies entropy without a user: it calls update until that reports enough, and
// gives up with 0 after 100000 rounds.
int quick_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}

// Asks for the size first, which does not move the listing, and then fetches the name, which does.
// The size counts the terminating NUL, so "A" gives 2 and the string is cut back to 1. An empty
// result means the end of the list or a failed size query; "?" means that the fetch failed after
// the size was given.
std::string next_name(TVKS_STORE* s) {
  int len = 0;
  if (TVKS_StoreContainerNameNext(s, nullptr, &len) != 1 || len == 0) return "";
  std::string out(static_cast<size_t>(len), '\0');
  if (TVKS_StoreContainerNameNext(s, out.data(), &len) != 1) return "?";
  out.resize(static_cast<size_t>(len - 1));
  return out;
}

// Calls twice, for the size and then for the bytes, and trims to the length the second call
// reports. Failure gives an empty result, so tests that need a key check for that before they
// compare.
Bytes get_key(TVKS_STORE* s, const char* name) {
  int len = 0;
  if (TVKS_StoreGetContainerKey(s, name, 0, nullptr, &len) != 1) return {};
  Bytes out(static_cast<size_t>(len));
  if (TVKS_StoreGetContainerKey(s, name, 0, out.data(), &len) != 1) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

// The same two calls as get_key(), for the certificate.
Bytes get_cert(TVKS_STORE* s, const char* name) {
  int len = 0;
  if (TVKS_StoreGetContainerCert(s, name, 0, nullptr, &len) != 1) return {};
  Bytes out(static_cast<size_t>(len));
  if (TVKS_StoreGetContainerCert(s, name, 0, out.data(), &len) != 1) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

class TvksStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no directory, file() would yield "/store.pfx" and the tests would write to the root
    // directory, so the test stops here.
    ASSERT_FALSE(dir_.path().empty());
    // A generator left running by an earlier test would let a store read succeed without a PSE. It
    // is closed and the default method put back before the quick callback is installed.
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    RAND_set_entropy_gathering_cb(quick_gatherer);
    ERR_clear_error();
  }
  void TearDown() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    RAND_set_entropy_gathering_cb(nullptr);
    // Called to read out what the test left in the queue; the result is not needed.
    test::codes();
    ERR_remove_state(0);
  }
  // The store is given a directory and not a file, so each fixture is copied under the fixed name
  // "store.pfx", replacing one that is already there.
  void put_store(const std::string& fixture) {
    test::write_bytes(dir_.file("store.pfx"), test::read_bytes(test::tvks_data("tvks/" + fixture + "/store.pfx")));
  }
  // A PSE in the directory, then no generator running, so that the store's
  // read brings it up from the PSE's saved state.
  void put_pse() {
    CtxPtr w(PSE_CTX_new());
    ASSERT_EQ(PSE_CTX_set_path(w.get(), dir_.path().c_str(), 0), 1);
    ASSERT_EQ(PSE_CTX_generate(w.get()), 1);
    ASSERT_EQ(PSE_CTX_write(w.get()), 1);
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
  }
  // Only sets up the store; nothing is read from the directory yet. A null password means that the
  // setter is not called at all. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  StorePtr open(const char* password) {
    StorePtr s(TVKS_StoreNew());
    EXPECT_EQ(TVKS_StoreSetPath(s.get(), dir_.path().c_str()), 1);
    if (password != nullptr) {
      EXPECT_EQ(TVKS_StoreSetPasswd(s.get(), password, 0), 1);
    }
    return s;
  }
  test::TempDir dir_;
};

TEST_F(TvksStore, WithoutPasswordListsAndGivesThePlainKeyAndTheCertificate) {
  put_store("nopw");
  StorePtr s = open(nullptr);
  // There was no explicit read before this, so the call has to load the store itself.
  ASSERT_EQ(TVKS_StoreContainerNameFirst(s.get()), 1);
  // A size query and a short buffer leave the listing where it is.
  int len = 0;
  ASSERT_EQ(TVKS_StoreContainerNameNext(s.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 2);
  char one[1];
  // Room for 1 byte against the 2 that "A" and its NUL need: the call fails, reports 2 and does
  // not advance, so next_name() below still gets "A".
  len = 1;
  EXPECT_EQ(TVKS_StoreContainerNameNext(s.get(), one, &len), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(next_name(s.get()), "A");
  // At the end of the list the call succeeds and sets the length to 0 whatever room was stated.
  // That is how the end differs from a short buffer, which returns 0.
  len = 7;
  EXPECT_EQ(TVKS_StoreContainerNameNext(s.get(), one, &len), 1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(get_key(s.get(), "A"), test::read_bytes(test::tvks_data("tvks/rsa_key_nopw.der")));
  EXPECT_EQ(get_cert(s.get(), "A"), test::read_bytes(test::tvks_data("tvks/rsa_cert.der")));
  // The names of the entries, byte for byte.
  len = 0;
  // The entry is named "A"; a lookup that ignored case would find it.
  EXPECT_EQ(TVKS_StoreGetContainerKey(s.get(), "a", 0, nullptr, &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_KEY_ENTRY);
  EXPECT_EQ(TVKS_StoreGetContainerCert(s.get(), "B", 1, nullptr, &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_CERT_ENTRY);
  // A short output buffer reports the size.
  unsigned char small[8];
  len = sizeof small;
  // The room is 8 bytes, and on failure the length becomes the certificate's full DER size, 787.
  EXPECT_EQ(TVKS_StoreGetContainerCert(s.get(), "A", 0, small, &len), 0);
  EXPECT_EQ(len, 787);
}

TEST_F(TvksStore, WithPasswordReadsThePseFirstAndGivesTheKeyEncrypted) {
  // The openssl tool is needed further down to decrypt the key the store gives out.
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  put_store("pw");
  put_pse();
  StorePtr s = open("secret");
  ASSERT_EQ(TVKS_StoreRead(s.get()), 1) << ERR_peek_error();
  // put_pse() left no generator running, so the one found here was started by the store's read.
  EXPECT_EQ(PSE_rand_inited(), 1);
  ASSERT_EQ(TVKS_StoreContainerNameFirst(s.get()), 1);
  EXPECT_EQ(next_name(s.get()), "A");
  EXPECT_EQ(next_name(s.get()), "");
  EXPECT_EQ(get_cert(s.get(), "A"), test::read_bytes(test::tvks_data("tvks/rsa_cert.der")));
  const Bytes enc = get_key(s.get(), "A");
  ASSERT_FALSE(enc.empty());
  EXPECT_NE(enc, test::read_bytes(test::tvks_data("tvks/rsa_key.der")));
  test::write_bytes(dir_.file("enc.der"), enc);
  int rc = -1;
  // The first command decrypts with the store's password, the second writes the key as plain
  // PKCS#8 DER that can be compared byte for byte. The shell reports the status of the last
  // command only, but a failed decryption passes it no key and so makes it fail too.
  test::run("openssl pkcs8 -inform DER -in " + dir_.file("enc.der") +
                " -passin pass:secret 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER -out " +
                dir_.file("clear.der"),
            &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(test::read_bytes(dir_.file("clear.der")), test::read_bytes(test::tvks_data("tvks/rsa_key.der")));
}

TEST_F(TvksStore, PasswordWithoutPseFailsWhileNoGeneratorRuns) {
  put_store("pw");
  StorePtr s = open("secret");
  EXPECT_EQ(TVKS_StoreRead(s.get()), 0);
  EXPECT_EQ(TVKS_StoreContainerNameFirst(s.get()), 0);
  // Lower layers may queue entries of their own, so the test asks for at least one from the store
  // and not for an exact list.
  bool tvks_entry = false;
  for (const auto& c : test::codes()) tvks_entry |= std::get<0>(c) == ERR_LIB_TVKS;
  EXPECT_TRUE(tvks_entry);
}

TEST_F(TvksStore, WrongPasswordOrMissingFileFails) {
  put_pse();
  StorePtr s = open("secret");
  EXPECT_EQ(TVKS_StoreRead(s.get()), 0);  // no store.pfx yet
  put_store("pw");
  // Made anew so that the generator is down again and the PSE is in order, which leaves the wrong
  // password as the only cause of the second failure.
  put_pse();
  EXPECT_EQ(TVKS_StoreSetPasswd(s.get(), "wrong", 0), 1);
  EXPECT_EQ(TVKS_StoreRead(s.get()), 0);
}

TEST_F(TvksStore, SettersDropWhatWasRead) {
  put_store("nopw");
  StorePtr s = open(nullptr);
  ASSERT_EQ(TVKS_StoreRead(s.get()), 1);
  ASSERT_NE(s->pfx, nullptr);
  // Setting the flags keeps the loaded file, unlike the path and password setters below.
  EXPECT_EQ(TVKS_StoreSetFlags(s.get(), TVKS_FLAG_ALL_KEYS), 1);
  EXPECT_NE(s->pfx, nullptr);
  // The path is the same as before, yet the loaded file and the names are dropped: the setter does
  // not compare old and new.
  EXPECT_EQ(TVKS_StoreSetPath(s.get(), dir_.path().c_str()), 1);
  EXPECT_EQ(s->pfx, nullptr);
  EXPECT_EQ(s->names, nullptr);
  // Read lazily by the lookup.
  EXPECT_FALSE(get_cert(s.get(), "A").empty());
  EXPECT_NE(s->pfx, nullptr);
  EXPECT_EQ(TVKS_StoreSetPasswd(s.get(), nullptr, 0), 1);
  EXPECT_EQ(s->pfx, nullptr);
  // A null path is accepted by the setter, and it is the read that fails. The overlong directory
  // below behaves the same way.
  EXPECT_EQ(TVKS_StoreSetPath(s.get(), nullptr), 1);
  EXPECT_EQ(TVKS_StoreRead(s.get()), 0);
  // A directory of 1012 characters or more gives no file name.
  const std::string long_dir(1012, 'd');
  EXPECT_EQ(TVKS_StoreSetPath(s.get(), long_dir.c_str()), 1);
  EXPECT_EQ(TVKS_StoreRead(s.get()), 0);
}

TEST_F(TvksStore, MissingArgumentsSetLastErrorOne) {
  int len = 0;
  EXPECT_EQ(TVKS_StoreRead(nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  // Cleared between the cases, so that each check sees a value set by the call just before it and
  // not a leftover.
  ERR_set_last_error(0);
  StorePtr s(TVKS_StoreNew());
  EXPECT_EQ(TVKS_StoreContainerNameNext(s.get(), nullptr, nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  ERR_set_last_error(0);
  // The length pointer is valid here, so the missing name is what gets refused.
  EXPECT_EQ(TVKS_StoreGetContainerKey(s.get(), nullptr, 0, nullptr, &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
}

TEST_F(TvksStore, PasswordIsWipedWhenReplacedAndWhenFreed) {
  const char first[] = "first-password-7d1c";
  const char second[] = "second-password-e42a";
  // Created before the store so that it observes every password buffer the store allocates and
  // releases.
  test::WipeAllocator wa;
  // A raw pointer, because the store has to be freed before the second count is taken.
  TVKS_STORE* s = TVKS_StoreNew();
  ASSERT_EQ(TVKS_StoreSetPasswd(s, first, 0), 1);
  ASSERT_EQ(TVKS_StoreSetPasswd(s, second, 0), 1);
  // Counts released blocks that still hold the password. The length leaves out the NUL, and the
  // two passwords differ, so neither search can match the other's buffer.
  EXPECT_EQ(wa.released_containing(first, sizeof first - 1), 0u);
  TVKS_StoreFree(s);
  EXPECT_EQ(wa.released_containing(second, sizeof second - 1), 0u);
}

// The PSE rewrites "rand.opq" when the store's read brings the generator
// up. In a child whose file-size limit is below the state's size that
// rewrite fails: the old "rand.opq" must stay whole, and nothing else in
// the directory changes.
TEST_F(TvksStore, FailedStateRewriteLeavesTheOldFileWhole) {
  put_store("pw");
  put_pse();
  // Every regular file is recorded by name and content. Comparing the two maps later also catches
  // a temporary file left behind, not just a changed one.
  std::map<std::string, Bytes> before;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.is_regular_file()) before[e.path().filename().string()] = test::read_bytes(e.path().string());
  ASSERT_EQ(before.count("rand.opq"), 1u);
  // Shows that the state is a full one, so that the 16-byte limit set in the child really stops
  // its rewrite.
  ASSERT_EQ(before["rand.opq"].size(), static_cast<size_t>(PSE_RAND_STATE_SIZE));
  // The limit applies to a whole process, and an unprivileged process cannot raise a lowered hard
  // limit again. A child keeps it away from the remaining tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write return an error that the library can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {16, 16};
    setrlimit(RLIMIT_FSIZE, &rl);
    TVKS_STORE* s = TVKS_StoreNew();
    TVKS_StoreSetPath(s, dir_.path().c_str());
    TVKS_StoreSetPasswd(s, "secret", 0);
    const int r = TVKS_StoreRead(s);
    TVKS_StoreFree(s);
    // _exit() skips destructors and exit handlers, so the child does not remove the directory the
    // parent still inspects. The status is 0 when the read failed as expected.
    _exit(r == 1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the read succeeded although the state could not be written";
  std::map<std::string, Bytes> after;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.is_regular_file()) after[e.path().filename().string()] = test::read_bytes(e.path().string());
  EXPECT_EQ(after, before);
  // The old state still opens.
  CtxPtr r(PSE_CTX_new());
  ASSERT_EQ(PSE_CTX_set_path(r.get(), dir_.path().c_str(), 0), 1);
  // put_pse() closed the generator in this process and the child's work does not reach it, so the
  // generator seen below comes from this read of the old file.
  EXPECT_EQ(PSE_CTX_read(r.get()), 1);
  EXPECT_EQ(PSE_rand_inited(), 1);
}

// Stores written by Bouncy Castle: a Cyrillic name in either character set,
// a key without certificate, a shrouded key, unequal local key ids.
class TvksBcStore : public TvksStore {
 protected:
  void SetUp() override {
    TvksStore::SetUp();
    // TVKS_SetLocale() changes both settings for the whole process. They are saved here and put
    // back in TearDown() so that later tests see the earlier character sets.
    in_ = X509_NAME_get_insymset();
    out_ = X509_NAME_get_outsymset();
  }
  void TearDown() override {
    X509_NAME_set_insymset(in_);
    X509_NAME_set_outsymset(out_);
    TvksStore::TearDown();
  }
  int in_ = 0;
  int out_ = 0;
};

// The private value of a GOST PKCS#8 key as the engine prints it.
std::string gost_private(const Bytes& der) {
  // A directory separate from the fixture's, so the key file never lies next to the store under
  // test.
  test::TempDir d;
  test::write_bytes(d.file("k.der"), der);
  const std::string text =
      test::run("openssl pkey -engine gost -inform DER -in " + d.file("k.der") + " -text -noout 2>/dev/null");
  // Keeps the text from the private label up to the public one, or to the end if there is none.
  // When openssl fails the result is empty, and two failures would compare equal, so callers first
  // check that the text is not empty.
  const size_t at = text.find("Private key:");
  const size_t end = text.find("Public key:");
  return at == std::string::npos ? "" : text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

const char kKeyUtf8[] = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";  // Ключ
// The same four letters at one byte each, against eight bytes in UTF-8.
const char kKeyCp1251[] = "\xCA\xEB\xFE\xF7";

TEST_F(TvksBcStore, CyrillicNamesInBothCharacterSets) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  put_store("bc");
  TVKS_SetLocale(SYMSET_UTF8);
  StorePtr s = open(nullptr);
  ASSERT_EQ(TVKS_StoreContainerNameFirst(s.get()), 1);
  // The list holds two containers. "B" is in the file too but is not listed, as the lookups
  // further down show.
  EXPECT_EQ(next_name(s.get()), kKeyUtf8);
  EXPECT_EQ(next_name(s.get()), "E");
  EXPECT_EQ(next_name(s.get()), "");
  EXPECT_EQ(get_cert(s.get(), kKeyUtf8), test::read_bytes(test::tvks_data("tvks/bc_cyr_cert.der")));
  // The keys are compared by private value and not as DER, since the store's encoding need not
  // match the fixture's byte for byte.
  const std::string cyr_key = gost_private(get_key(s.get(), kKeyUtf8));
  EXPECT_FALSE(cyr_key.empty());
  EXPECT_EQ(cyr_key, gost_private(test::read_bytes(test::tvks_data("tvks/bc_cyr_key.der"))));
  // The shrouded key stays encrypted without a password: no key entry.
  EXPECT_EQ(get_cert(s.get(), "E"), test::read_bytes(test::tvks_data("tvks/bc_e_cert.der")));
  int len = 0;
  EXPECT_EQ(TVKS_StoreGetContainerKey(s.get(), "E", 0, nullptr, &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_KEY_ENTRY);
  // A key without certificate is no container, but its key is there.
  const std::string b_key = gost_private(get_key(s.get(), "B"));
  EXPECT_FALSE(b_key.empty());
  EXPECT_EQ(b_key, gost_private(test::read_bytes(test::tvks_data("tvks/bc_b_key.der"))));
  EXPECT_EQ(TVKS_StoreGetContainerCert(s.get(), "B", 0, nullptr, &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_CERT_ENTRY);

  // The store stays open while the character set changes. From here on, names come out, and are
  // looked up, in CP1251.
  TVKS_SetLocale(SYMSET_CP1251);
  // The listing above ran to its end, so it has to be started again.
  ASSERT_EQ(TVKS_StoreContainerNameFirst(s.get()), 1);
  EXPECT_EQ(next_name(s.get()), kKeyCp1251);
  EXPECT_EQ(get_cert(s.get(), kKeyCp1251), test::read_bytes(test::tvks_data("tvks/bc_cyr_cert.der")));
}

TEST_F(TvksBcStore, FlagBitZeroListsEveryKey) {
  put_store("bc");
  TVKS_SetLocale(SYMSET_UTF8);
  StorePtr s = open(nullptr);
  EXPECT_EQ(TVKS_StoreSetFlags(s.get(), TVKS_FLAG_ALL_KEYS), 1);
  ASSERT_EQ(TVKS_StoreRead(s.get()), 1);
  // A read leaves the listing at the first name, so no ContainerNameFirst call is needed. "B", the
  // key without a certificate, now appears between the two containers.
  EXPECT_EQ(next_name(s.get()), kKeyUtf8);
  EXPECT_EQ(next_name(s.get()), "B");
  EXPECT_EQ(next_name(s.get()), "E");
  EXPECT_EQ(next_name(s.get()), "");
}

TEST_F(TvksBcStore, UnequalLocalKeyIdsFailTheRead) {
  put_store("bc_ids");
  StorePtr s = open(nullptr);
  EXPECT_EQ(TVKS_StoreRead(s.get()), 0);
  // A failed read leaves no partly loaded file behind, and the same store object can be read again
  // below.
  EXPECT_EQ(s->pfx, nullptr);
  // Every key counts with flag bit 0: the ids are not compared.
  EXPECT_EQ(TVKS_StoreSetFlags(s.get(), TVKS_FLAG_ALL_KEYS), 1);
  ASSERT_EQ(TVKS_StoreRead(s.get()), 1);
  EXPECT_EQ(next_name(s.get()), "A");
}

TEST(TvksFiles, ReadFileRows) {
  test::TempDir d;
  const std::string f = d.file("f");
  test::write_bytes(f, Bytes{1, 2, 3, 4, 5});
  const std::string fifo = d.file("fifo");
  // Opening a FIFO for reading blocks while it has no writer, so the function must look at the
  // file type first. If it did not, this test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string locked = d.file("locked");
  test::write_bytes(locked, Bytes{9});
  chmod(locked.c_str(), 0);
  // Root can read a file whatever its mode bits say, so the last row expects the one byte to be
  // read when run as root.
  const bool root = geteuid() == 0;
  // room is the length passed in and len_after the length expected back. with_len and with_buf
  // choose between a real pointer and NULL.
  struct Row {
    const char* what;
    const char* path;
    bool with_len;
    int room;
    bool with_buf;
    int result;
    int len_after;
  };
  // The expected codes are -1 for a missing argument, -2 for a path that is absent or no regular
  // file, -3 for a missing or short buffer, and -4 for a file that cannot be opened. Only -3
  // reports the needed size: room 4 for 5 bytes gives -3 and 5, while room 5 succeeds. The other
  // failures set the length to 0.
  const Row rows[] = {
      {"NULL path", nullptr, true, 16, true, -1, 0},
      {"NULL len", f.c_str(), false, 0, true, -1, 0},
      {"directory", d.path().c_str(), true, 16, true, -2, 0},
      {"FIFO", fifo.c_str(), true, 16, true, -2, 0},
      {"missing", "/nonexistent/tvks", true, 16, true, -2, 0},
      {"no buffer", f.c_str(), true, 16, false, -3, 5},
      {"short buffer", f.c_str(), true, 4, true, -3, 5},
      {"exact buffer", f.c_str(), true, 5, true, 0, 5},
      {"unreadable", locked.c_str(), true, 16, true, root ? 0 : -4, root ? 1 : 0},
  };
  for (const Row& r : rows) {
    unsigned char buf[16] = {};
    int len = r.room;
    EXPECT_EQ(TVKS_read_file(r.path, r.with_buf ? buf : nullptr, r.with_len ? &len : nullptr), r.result) << r.what;
    if (r.with_len) {
      EXPECT_EQ(len, r.len_after) << r.what;
    }
  }
  // The rows check only codes and lengths; this call checks the bytes.
  unsigned char buf[8] = {};
  int len = 8;
  ASSERT_EQ(TVKS_read_file(f.c_str(), buf, &len), 0);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{1, 2, 3, 4, 5}));
}

TEST(TvksFiles, PrivateKeyOfADirectoryIsItsFirstKeyFile) {
  test::TempDir d;
  std::filesystem::create_directory(d.file("keys"));
  test::write_bytes(d.file("keys/00000001.key"), Bytes{7, 7, 7});
  unsigned char buf[8];
  int len = 8;
  // The argument is the directory above "keys", and the key file is found inside it. The call
  // overwrites len with the key's size, so the room is set again before each further call.
  EXPECT_EQ(TVKS_read_private_key(d.path().c_str(), buf, &len), 0);
  EXPECT_EQ(len, 3);
  len = 8;
  EXPECT_EQ(TVKS_read_private_key(d.file("keys/00000001.key").c_str(), buf, &len), 0);
  EXPECT_EQ(len, 3);
  // A path this long is refused with -1 like a null one, and not reported as a missing file.
  const std::string too_long(1100, 'a');
  len = 8;
  EXPECT_EQ(TVKS_read_private_key(too_long.c_str(), buf, &len), -1);
  EXPECT_EQ(TVKS_read_private_key(nullptr, buf, &len), -1);
}

TEST(TvksErrors, ErrorStringKeepsTheQueueUntilDelivered) {
  ERR_remove_state(0);
  int len = -1;
  // An empty queue is not an error: the call succeeds with length 0.
  EXPECT_EQ(TVKS_GetErrorString(nullptr, &len), 1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(TVKS_HaveError(), 0);
  VORNA_ERR(ERR_LIB_TVKS, TVKS_F_TVKS_STOREREAD, ERR_R_INTERNAL_ERROR);
  VORNA_ERR(ERR_LIB_TVKS, TVKS_F_TVKS_STORENEW, ERR_R_MALLOC_FAILURE);
  EXPECT_EQ(TVKS_HaveError(), 1);
  len = 0;
  ASSERT_EQ(TVKS_GetErrorString(nullptr, &len), 1);
  ASSERT_GT(len, 1);
  const int need = len;
  // Filled with 'x' so that the comparison below shows whether a refused call wrote part of the
  // text.
  std::string shorter(static_cast<size_t>(need - 1), 'x');
  len = need - 1;
  EXPECT_EQ(TVKS_GetErrorString(shorter.data(), &len), 0);
  EXPECT_EQ(len, need);
  EXPECT_EQ(shorter, std::string(static_cast<size_t>(need - 1), 'x'));
  // Neither the size query nor the short buffer has consumed the two entries, so a caller can
  // retry with enough room.
  EXPECT_EQ(TVKS_HaveError(), 1);
  std::string text(static_cast<size_t>(need), '\0');
  len = need;
  ASSERT_EQ(TVKS_GetErrorString(text.data(), &len), 1);
  EXPECT_EQ(len, need);
  EXPECT_EQ(text.back(), '\0');
  // Each queue entry takes one line, so the two entries raised above give two newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(":TVKS routines:"), std::string::npos) << text;
  EXPECT_NE(text.find("tvks_test.cpp"), std::string::npos);
  // Delivering the whole text is what empties the queue.
  EXPECT_EQ(TVKS_HaveError(), 0);
  EXPECT_EQ(TVKS_GetErrorString(nullptr, nullptr), 0);
  // The refused call shows in the last-error value, which is kept apart from the queue. The lines
  // below set and clear that value directly.
  EXPECT_EQ(TVKS_GetLastError(), LAST_ERROR_BAD_ARGUMENT);
  TVKS_SetLastError(LAST_ERROR_NO_KEY_ENTRY);
  EXPECT_EQ(TVKS_GetLastError(), LAST_ERROR_NO_KEY_ENTRY);
  TVKS_ClearError();
  EXPECT_EQ(TVKS_GetLastError(), 0);
}

TEST(TvksLocale, CodesOutsideOneToFourMeanUtf8) {
  // Both settings belong to the process, so they are saved here and restored at the end.
  const int in = X509_NAME_get_insymset();
  const int out = X509_NAME_get_outsymset();
  for (int code : {0, 6, -1}) {
    TVKS_SetLocale(code);
    EXPECT_EQ(X509_NAME_get_insymset(), SYMSET_UTF8);
    EXPECT_EQ(X509_NAME_get_outsymset(), SYMSET_UTF8);
  }
  // A code inside the range is taken as it is, for input and output alike.
  TVKS_SetLocale(SYMSET_KOI8R);
  EXPECT_EQ(X509_NAME_get_insymset(), SYMSET_KOI8R);
  EXPECT_EQ(X509_NAME_get_outsymset(), SYMSET_KOI8R);
  X509_NAME_set_insymset(in);
  X509_NAME_set_outsymset(out);
}

}  // namespace
}  // namespace vorna
