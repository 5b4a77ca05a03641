// The frame of the handle interface: error texts and operations, settings,
// the dump, the memory forwarders, the random generator, the type checks of
// every family and the wiped releases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "appservices/hvx.hpp"
#include "appservices/hvx_sym.hpp"
#include "core/bio.hpp"
#include "core/charset.hpp"
#include "core/err_str.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "publickey/gosts.hpp"
#include "publickey/selftest_pk.hpp"
#include "tests/appservices/hvx_support.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::codes;
using test::hvx_code;

// Takes ownership of the string p and gives it back through HVX_Free, so a call's result can be
// passed straight in. A null pointer becomes the empty string, so tests that must tell null from
// "" compare the raw pointer instead.
std::string take_text(char* p) {
  std::string s = p != nullptr ? p : "";
  HVX_Free(p);
  return s;
}

TEST(HvxFrame, ErrorStringOldestFirstThenEmpty) {
  // codes() hands back the queued error codes and leaves the queue empty, so calling it for its
  // effect gives the test a clean start. The null result on the next line depends on that.
  codes();
  EXPECT_EQ(HVX_ErrorGetString(), nullptr);
  // A 64-bit word that holds 1 where a context would hold its tag, so the second check below fails
  // on the value and not on a null pointer.
  uint64_t other = 1;
  HVX_check_type(nullptr, HVX_CIPHER_CTX_TAG);
  HVX_check_type(&other, HVX_CIPHER_CTX_TAG);
  HVX_SetInputEncoding(2);
  std::string text = take_text(HVX_ErrorGetString());
  std::string tid = std::to_string(CRYPTO_thread_id());
  std::vector<std::string> lines;
  size_t pos = 0;
  // Cuts the text into lines. The assertion demands a newline after the last entry too: "a\nb"
  // would stop the test at "b", while "a\nb\n" gives two lines.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  // rfind with position 0 can match at the start only, so this is a prefix test. The code packs
  // library, function and reason: 5910E023 is library 0x59 (89), function 0x10E (270) and reason
  // 0x023 (35). The next line differs from it in the reason alone, 0x011 (17).
  EXPECT_EQ(lines[0].rfind(tid + ":error:5910E023:HVX routines:HVX_check_type:passed a null parameter:hvx_lib:", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(tid + ":error:5910E011:HVX routines:HVX_check_type:invalid parameter type:hvx_lib:", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[2].find(":HVX routines:HVX_SetInputEncoding:invalid parameter:hvx_lib:"), std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[2].back(), ':');  // no attached text
  EXPECT_EQ(HVX_ErrorGetString(), nullptr);
}

TEST(HvxFrame, ErrorCheckClearAndLastErrors) {
  codes();
  HVX_SetLastError(5);
  EXPECT_EQ(HVX_GetLastError(), 5);
  EXPECT_EQ(HVX_ErrorCheck(), 0);
  EXPECT_EQ(HVX_GetLastError(), 0);  // the empty queue's state was removed

  // With an entry in the queue the check answers 1 and leaves the last error in place, whereas the
  // empty queue above made it reset the value 5 to 0.
  HVX_check_type(nullptr, HVX_DIGEST_CTX_TAG);
  EXPECT_EQ(HVX_ErrorCheck(), 1);
  EXPECT_EQ(HVX_GetLastError(), LAST_ERROR_BAD_ARGUMENT);

  // Sets a token error together with a token type, 0x30 and 3, to show that the clear resets both
  // of them along with the queue and the last error.
  ERR_set_last_token_error(0x30, 3);
  EXPECT_EQ(HVX_GetLastTokenError(), 0x30u);
  HVX_ErrorClear();
  EXPECT_EQ(HVX_ErrorCheck(), 0);
  EXPECT_EQ(HVX_GetLastError(), 0);
  EXPECT_EQ(HVX_GetLastTokenError(), 0u);
  EXPECT_EQ(ERR_get_last_error_token_type(), 0);
  // The handle interface's own setter records the code but no type: the type stays 0, unlike after
  // ERR_set_last_token_error above.
  HVX_SetLastTokenError(0xE0);
  EXPECT_EQ(HVX_GetLastTokenError(), 0xE0u);
  EXPECT_EQ(ERR_get_last_error_token_type(), 0);
  HVX_ErrorClear();
}

TEST(HvxFrame, EncodingsOneThreeFive) {
  // The symbol sets outlive this test, so the values found here are put back at the end. A return
  // before that point would leave later tests with changed encodings.
  int in = X509_NAME_get_insymset(), out = X509_NAME_get_outsymset();
  for (int code : {1, 3, 5}) {
    EXPECT_EQ(HVX_SetInputEncoding(code), 1);
    EXPECT_EQ(X509_NAME_get_insymset(), code);
    EXPECT_EQ(HVX_SetOutputEncoding(code), 1);
    EXPECT_EQ(X509_NAME_get_outsymset(), code);
  }
  // The neighbours of the accepted codes and a negative one. Queue and last error are reset in
  // each round, so what is checked comes from this round's two calls.
  for (int code : {0, 2, 4, 6, -1}) {
    codes();
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(HVX_SetInputEncoding(code), 0);
    EXPECT_EQ(HVX_GetLastError(), LAST_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(HVX_SetOutputEncoding(code), 0);
    EXPECT_EQ(codes(), (std::vector<test::Code>{hvx_code(HVX_F_SET_INPUT_ENCODING, ERR_R_INVALID_PARAMETER),
                                                hvx_code(HVX_F_SET_OUTPUT_ENCODING, ERR_R_INVALID_PARAMETER)}));
  }
  // The first loop ended with 5, and the refused codes must not have changed it.
  EXPECT_EQ(X509_NAME_get_outsymset(), 5);
  X509_NAME_set_insymset(in);
  X509_NAME_set_outsymset(out);
}

// libcrypto's own BIO_dump is the reference layout.
std::string libcrypto_dump(const Bytes& b) {
  ::BIO* m = ::BIO_new(::BIO_s_mem());
  ::BIO_dump(m, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
  char* p = nullptr;
  // BIO_CTRL_INFO returns the length of a memory BIO's data and points p at the BIO's own buffer.
  // The string therefore has to be copied out before the BIO is freed.
  long n = ::BIO_ctrl(m, BIO_CTRL_INFO, 0, &p);
  std::string s(p, static_cast<size_t>(n));
  ::BIO_free(m);
  return s;
}

TEST(HvxFrame, DumpIsHeaderAndBioDump) {
  // The dump prints 16 bytes a row, so the sizes cover a short row (1), exactly one row (16), two
  // rows and 8 bytes (40), and six rows and 4 bytes (100).
  for (size_t n : {1, 16, 40, 100}) {
    Bytes b = test::lcg_message(n);
    // The thread id is cast to long because the header shows it as a signed number. For 40 bytes
    // the header is the id followed by ": key (40):" and a newline.
    std::string want = std::to_string(static_cast<long>(CRYPTO_thread_id())) + ": key (" + std::to_string(n) +
                       "):\n" + libcrypto_dump(b);
    EXPECT_EQ(take_text(HVX_Dump("key", b.data(), static_cast<int>(n))), want) << n;
  }
  codes();
  EXPECT_EQ(HVX_Dump("x", nullptr, 3), nullptr);
  EXPECT_EQ(HVX_GetLastError(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_DUMP, ERR_R_PASSED_NULL_PARAMETER)});
}

// Counts calls of counting_malloc alone; the realloc and free versions pass through uncounted. The
// test sets it to 0 just before the allocation it measures.
int counted = 0;
void* counting_malloc(size_t n) {
  counted++;
  return std::malloc(n);
}
void* counting_realloc(void* p, size_t n) { return std::realloc(p, n); }
void counting_free(void* p) { std::free(p); }

TEST(HvxFrame, MemoryForwardersAllOrNothing) {
  CRYPTO_malloc_fn m0, lm0, m;
  CRYPTO_realloc_fn r0, r;
  CRYPTO_free_fn f0, lf0, f, lf;
  // The functions in force are saved first, because they serve the whole process and have to be
  // restored at the end.
  HVX_get_mem_functions(&m0, &r0, &f0);
  HVX_get_locked_mem_functions(&lm0, &lf0);
  HVX_get_mem_functions(nullptr, nullptr, nullptr);  // fills nothing, harms nothing
  // One null argument makes the whole call have no effect: the non-null functions given with it
  // must not be installed either, as the comparisons with the saved pointers show.
  HVX_set_mem_functions(counting_malloc, nullptr, counting_free);
  HVX_set_locked_mem_functions(counting_malloc, nullptr);
  HVX_get_mem_functions(&m, &r, &f);
  EXPECT_EQ(m, m0);
  EXPECT_EQ(r, r0);
  EXPECT_EQ(f, f0);
  HVX_get_locked_mem_functions(&m, &lf);
  EXPECT_EQ(m, lm0);
  EXPECT_EQ(lf, lf0);

  HVX_set_mem_functions(counting_malloc, counting_realloc, counting_free);
  HVX_get_locked_mem_functions(&m, &lf);
  EXPECT_EQ(m, counting_malloc);  // the locked pair follows
  EXPECT_EQ(lf, counting_free);
  counted = 0;
  // One allocation must reach the new function exactly once, which shows that the setter changed
  // what CRYPTO_malloc uses and not just what the getter reports.
  void* p = CRYPTO_malloc(10);
  CRYPTO_free(p);
  EXPECT_EQ(counted, 1);
  // The order matters: setting the three general functions replaces the locked pair as well, so
  // the saved locked pair has to be restored after them.
  HVX_set_mem_functions(m0, r0, f0);
  HVX_set_locked_mem_functions(lm0, lf0);
  HVX_set_memove_functions(nullptr, nullptr, nullptr);  // ignored
}

TEST(HvxFrame, RandomWithoutAndWithAGenerator) {
  {
    test::RandScope none(nullptr);
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A refused request must leave the caller's buffer as it was. The buffer is filled with 1 to 8
    // so that a partial write or a wipe would show.
    EXPECT_EQ(HVX_RandomBytes(buf, 8), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(HVX_RandomInited(), 0);
    EXPECT_EQ(HVX_RandomGetType(), 0);
    // Drops what the failed calls above may have queued, so that the comparison below sees the
    // entry of HVX_RandomClose alone.
    codes();
    EXPECT_EQ(HVX_RandomClose(), 0);
    EXPECT_EQ(HVX_GetLastError(), LAST_ERROR_BAD_STATE);
    EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_RANDOM_CLOSE, ERR_R_ILLEGAL_STATE)});
    EXPECT_EQ(HVX_RandomBytes(nullptr, 8), 0);
  }
  {
    test::RandScope os;  // a generator of no known type
    unsigned char buf[8] = {0};
    EXPECT_EQ(HVX_RandomBytes(buf, 8), 0);
    // A generator of type 0 runs: the key store is read to bring its own up.
    codes();
    EXPECT_EQ(HVX_RandomInit(nullptr), 0);
    auto q = codes();
    ASSERT_FALSE(q.empty());
    // The null store handle is refused by the type check, so that entry is the oldest. Entries of
    // outer functions may follow and are not compared.
    EXPECT_EQ(q[0], hvx_code(HVX_F_CHECK_TYPE, ERR_R_PASSED_NULL_PARAMETER));
    // Closing succeeds here because a generator is installed, in contrast to the refusal in the
    // block above, and none is left afterwards.
    EXPECT_EQ(HVX_RandomClose(), 1);
    EXPECT_EQ(HVX_RandomInited(), 0);
  }
}

TEST(HvxFrame, SelfTestVersionAndFileErase) {
  {
    // The vector run needs a generator: without one the full run is not tried.
    test::RandScope none(nullptr);
    codes();
    EXPECT_EQ(HVX_SelfTest(), 0);
    // The first element of a code is its library. No entry from the GOST library shows that the
    // self test gave up before it reached the vectors.
    for (const test::Code& c : codes()) EXPECT_NE(std::get<0>(c), ERR_LIB_GOSTS);
  }
  {
    test::RandScope os;
    // The two parts are asserted by themselves first, so that a failure in either of them is not
    // mistaken for a failure of HVX_SelfTest.
    ASSERT_EQ(HVXLIB_test_all(), 1);
    ASSERT_EQ(HVXLIB_check_environment(), 1);
    EXPECT_EQ(HVX_SelfTest(), 1);
    codes();
  }
  std::string v = HVX_GetVersion();
  EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 3) << v;
  EXPECT_EQ(v.rfind(HVXLIB_get_copyright(), 0), 0u);
  EXPECT_NE(v.find(HVXLIB_get_lastupdate()), std::string::npos);
  // mkstemp overwrites the six X characters with the name it picked, so the path has to be a
  // writable array. The file exists with six bytes in it before the erase.
  char path[] = "/tmp/hvx_eraseXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "secret", 6), 6);
  close(fd);
  EXPECT_EQ(HVX_FileErase(path), 1);
  EXPECT_NE(access(path, F_OK), 0);
  codes();
}

// Every operation on a NULL handle or a handle of another family fails
// through the type check, and a free of the wrong family frees nothing.
TEST(HvxFrame, TypeChecksOfEveryFamily) {
  Bytes kb(32, 7), buf(64, 0);
  test::Key key = test::key_of(kb);
  test::Cipher cipher(HVX_CipherNew(HVX_ALG_GOST28147, HVX_CIPHER_MAC));
  test::Digest digest(HVX_DigestNew(HVX_MD_STRIBOG_256));
  test::Hmac hmac(HVX_HMACNew(HVX_MD_STRIBOG_256));
  test::Derive derive(HVX_KeyDeriveNew(HVX_KD_TREE));
  // One call of the interface, wrapped so that all can run in one loop. The lambda knows the
  // refusal value of its function, which may be 0, -1 or a null pointer. The start of the name
  // selects the handle of a foreign family and so has to match the prefixes tested in other().
  struct Op {
    const char* name;
    std::function<bool(void*)> fails;  // true when the call failed as it should
  };
  int len = 64;
  unsigned char* b = buf.data();
  auto* k = key.get();
  const std::vector<Op> ops = {
      {"CipherFree", [](void* h) { return HVX_CipherFree(static_cast<HVX_CIPHER_CTX*>(h)) == 0; }},
      {"CipherCtrl", [](void* h) { return HVX_CipherCtrl(static_cast<HVX_CIPHER_CTX*>(h), 1, 0) == -1; }},
      {"CipherInit", [k](void* h) { return HVX_CipherInitMAC(static_cast<HVX_CIPHER_CTX*>(h), k, nullptr) == 0; }},
      {"CipherUpdate", [&](void* h) { return HVX_CipherUpdate(static_cast<HVX_CIPHER_CTX*>(h), b, &len, b, 8) == 0; }},
      {"CipherUpdateMAC", [&](void* h) { return HVX_CipherUpdateMAC(static_cast<HVX_CIPHER_CTX*>(h), b, 8) == 0; }},
      {"CipherFinal", [&](void* h) { return HVX_CipherFinal(static_cast<HVX_CIPHER_CTX*>(h), b, &len) == 0; }},
      {"CipherClone", [](void* h) { return HVX_CipherCloneMAC(static_cast<HVX_CIPHER_CTX*>(h)) == nullptr; }},
      {"CipherGetMode", [](void* h) { return HVX_CipherGetMode(static_cast<HVX_CIPHER_CTX*>(h)) == -1; }},
      {"DigestFree", [](void* h) { return HVX_DigestFree(static_cast<HVX_DIGEST_CTX*>(h)) == 0; }},
      {"DigestInit", [](void* h) { return HVX_DigestInit(static_cast<HVX_DIGEST_CTX*>(h)) == 0; }},
      {"DigestUpdate", [&](void* h) { return HVX_DigestUpdate(static_cast<HVX_DIGEST_CTX*>(h), b, 8) == 0; }},
      {"DigestFinal", [&](void* h) { return HVX_DigestFinal(static_cast<HVX_DIGEST_CTX*>(h), b, &len) == 0; }},
      {"DigestCtrl", [](void* h) { return HVX_DigestCtrl(static_cast<HVX_DIGEST_CTX*>(h), 1, 0) == -1; }},
      {"DigestClone", [](void* h) { return HVX_DigestClone(static_cast<HVX_DIGEST_CTX*>(h)) == nullptr; }},
      {"DigestLength", [](void* h) { return HVX_DigestGetDigestLength(static_cast<HVX_DIGEST_CTX*>(h)) == -1; }},
      {"HMACFree", [](void* h) { return HVX_HMACFree(static_cast<HVX_HMAC_CTX*>(h)) == 0; }},
      {"HMACInit", [k](void* h) { return HVX_HMACInit(static_cast<HVX_HMAC_CTX*>(h), k) == 0; }},
      {"HMACUpdate", [&](void* h) { return HVX_HMACUpdate(static_cast<HVX_HMAC_CTX*>(h), b, 8) == 0; }},
      {"HMACFinal", [&](void* h) { return HVX_HMACFinal(static_cast<HVX_HMAC_CTX*>(h), b, &len) == 0; }},
      {"HMACClone", [](void* h) { return HVX_HMACClone(static_cast<HVX_HMAC_CTX*>(h)) == nullptr; }},
      {"HMACLength", [](void* h) { return HVX_HMACGetHMACLength(static_cast<HVX_HMAC_CTX*>(h)) == -1; }},
      {"SecretKeyFree", [](void* h) { return HVX_SecretKeyFree(static_cast<HVX_SECRET_KEY*>(h)) == 0; }},
      {"SecretKeyRead", [](void* h) { return HVX_SECRET_KEY_get(static_cast<HVX_SECRET_KEY*>(h)) == nullptr; }},
      {"SecretKeyLength", [](void* h) { return HVX_SecretKeyGetLength(static_cast<HVX_SECRET_KEY*>(h)) == 0; }},
      {"KeyDeriveFree", [](void* h) { return HVX_KeyDeriveFree(static_cast<HVX_KEYDERIVE_CTX*>(h)) == 0; }},
      {"KeyDeriveCtrl", [](void* h) { return HVX_KeyDeriveCtrl(static_cast<HVX_KEYDERIVE_CTX*>(h), 1, 2, nullptr) == -1; }},
      {"KeyDerive", [&](void* h) { return HVX_KeyDerive(static_cast<HVX_KEYDERIVE_CTX*>(h), k, 32, b, 8) == 0; }},
      {"KeyDeriveGet", [](void* h) { return HVX_KeyDeriveGetSecretKey(static_cast<HVX_KEYDERIVE_CTX*>(h), 0) == nullptr; }},
      {"KeyDeriveIV", [&](void* h) { return HVX_KeyDeriveGetIV(static_cast<HVX_KEYDERIVE_CTX*>(h), b, 8) == 0; }},
  };
  // A handle of another family for each operation's family (by name prefix).
  auto other = [&](const std::string& name) -> void* {
    // Each family gets the handle of a different one: cipher calls a digest, digest calls an HMAC,
    // HMAC calls a derivation, secret-key calls a cipher. The KeyDerive names match no prefix and
    // get the secret key.
    if (name.rfind("Cipher", 0) == 0) return digest.get();
    if (name.rfind("Digest", 0) == 0) return hmac.get();
    if (name.rfind("HMAC", 0) == 0) return derive.get();
    if (name.rfind("SecretKey", 0) == 0) return cipher.get();
    return key.get();
  };
  for (const Op& op : ops) {
    for (bool null : {true, false}) {
      codes();
      ERR_set_last_error(LAST_ERROR_NONE);
      EXPECT_TRUE(op.fails(null ? nullptr : other(op.name))) << op.name << (null ? " NULL" : " other");
      // Secret-key reads report every refusal with last error 12.
      EXPECT_EQ(HVX_GetLastError(), std::string(op.name) == "SecretKeyRead" ? LAST_ERROR_INTERNAL : LAST_ERROR_BAD_ARGUMENT)
          << op.name;
      auto q = codes();
      ASSERT_FALSE(q.empty()) << op.name;
      // Just the oldest entry is compared, since the called function may add its own after that of
      // the type check.
      EXPECT_EQ(q[0], hvx_code(HVX_F_CHECK_TYPE, null ? ERR_R_PASSED_NULL_PARAMETER : ERR_R_INVALID_PARAMETER_TYPE))
          << op.name;
    }
  }
  // Everything is still alive and of its kind.
  EXPECT_EQ(HVX_CipherGetMode(cipher.get()), HVX_CIPHER_MAC);
  EXPECT_EQ(HVX_DigestGetDigestLength(digest.get()), 32);
  EXPECT_EQ(HVX_HMACGetHMACLength(hmac.get()), 32);
  EXPECT_EQ(HVX_SecretKeyGetLength(key.get()), 32);
  // The control answers with the value it was given, 2, where the refused calls in the table got
  // -1.
  EXPECT_EQ(HVX_KeyDeriveCtrl(derive.get(), 1, 2, nullptr), 2);
}

TEST(HvxFrame, ReleasesWipeTagsAndKeys) {
  Bytes kb(32, 0x6B);
  // Put in place before the first handle is made, so that the blocks of all five objects are seen
  // when they are released.
  test::WipeAllocator wa;
  HVX_SECRET_KEY* key = HVX_SECRET_KEY_init(kb.data(), 32);
  HVX_CIPHER_CTX* c = HVX_CipherNew(HVX_ALG_GOST28147, HVX_CIPHER_CFB);
  HVX_DIGEST_CTX* d = HVX_DigestNew(HVX_MD_GOSTR3411_94_CP);
  HVX_HMAC_CTX* h = HVX_HMACNew(HVX_MD_STRIBOG_512);
  HVX_KEYDERIVE_CTX* kd = HVX_KeyDeriveNew(HVX_KD_COPY);
  Bytes iv(8, 1), data(100, 2);
  ASSERT_EQ(HVX_CipherInitEncrypt(c, key, iv.data()), 1);
  ASSERT_EQ(HVX_DigestInit(d), 1);
  ASSERT_EQ(HVX_HMACInit(h, key), 1);
  ASSERT_EQ(HVX_HMACUpdate(h, data.data(), 100), 1);
  // The derivation gets a duplicate of the key. Both keys belong to this test, and each is freed
  // separately below.
  HVX_SECRET_KEY* in = HVX_SECRET_KEY_dup(key);
  ASSERT_EQ(HVX_KeyDerive(kd, in, 0, nullptr, 0), 1);
  EXPECT_EQ(HVX_CipherFree(c), 1);
  EXPECT_EQ(HVX_DigestFree(d), 1);
  EXPECT_EQ(HVX_HMACFree(h), 1);
  EXPECT_EQ(HVX_KeyDeriveFree(kd), 1);
  EXPECT_EQ(HVX_SecretKeyFree(in), 1);
  EXPECT_EQ(HVX_SecretKeyFree(key), 1);
  // Each handle starts out marked with its family's 8-byte tag. Finding one in a released block
  // would mean that the block went back without being wiped, and a stale pointer could then still
  // pass the type check.
  for (uint64_t tag : {HVX_CIPHER_CTX_TAG, HVX_DIGEST_CTX_TAG, HVX_HMAC_CTX_TAG, HVX_KEYDERIVE_CTX_TAG,
                       HVX_SECRET_KEY_TAG})
    EXPECT_EQ(wa.released_containing(&tag, sizeof tag), 0u) << std::hex << tag;
  // All bytes of the key are 0x6B, so a run of 16 is found wherever half a key was left behind.
  EXPECT_EQ(wa.released_containing(kb.data(), 16), 0u);
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(HvxFrame, FunctionTextsOfLibrary89) {
  ERR_load_HVX_strings();
  int rows = 0;
  // The function part of a code has 12 bits, so 4095 is the largest value. The total below has to
  // be changed whenever a function text is added or removed.
  for (int f = 1; f < 4096; f++)  // 0 is the library name
    if (ERR_func_error_string(ERR_PACK(ERR_LIB_HVX, f, 0)) != nullptr) rows++;
  EXPECT_EQ(rows, 116);
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(ERR_LIB_HVX, 0, 0)), "HVX routines");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_HVX, 258, 0)), "KDF_TREE");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_HVX, 275, 0)), "HVX_SetOutputEncoding");
  // A code without a text shows by its number.
  EXPECT_EQ(ERR_func_error_string(ERR_PACK(ERR_LIB_HVX, 178, 0)), nullptr);
  EXPECT_NE(std::string(ERR_error_string(ERR_PACK(ERR_LIB_HVX, 178, 12), nullptr)).find("func(178)"),
            std::string::npos);
}

TEST(HvxFrame, ErrorCheckAndTextUnderLock1) {
  codes();
  // The lock must be taken with an empty queue as well as with one entry in it.
  for (int with_entry : {0, 1}) {
    if (with_entry) HVX_check_type(nullptr, HVX_HMAC_CTX_TAG);
    // The recorder starts after the entry has been queued, so the lock it sees was taken by the
    // reads below and not by the queuing.
    test::LockRecorder rec;
    char* s = HVX_ErrorGetString();
    EXPECT_EQ(s != nullptr, with_entry == 1);
    HVX_Free(s);
    HVX_ErrorCheck();
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_ERR));
    EXPECT_TRUE(rec.balanced());
  }
}

}  // namespace
}  // namespace vorna
