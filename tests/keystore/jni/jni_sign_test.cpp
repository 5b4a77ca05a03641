// The signing work of nativeSign through the key cache, without a JVM: the
// hash size rule, a failed signature on a cached key (the call's reference
// dropped once, the entry gone), one thread at a time on a cached key with
// its own record, and signatures that the GOST engine verifies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "keystore/jni/jni_wrapper.hpp"
#include "keystore/jni/pkey_cache.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "tests/keystore/jni/jni_test_util.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;

// A cached key context holding a new software key of the type.
PKEY_CTX* software_key(int type, int param) {
  PKEY_CTX* c = PKEY_CTX_new();
  if (c != nullptr && PKEY_CTX_generate_key_pair(c, type, param) != 1) {
    PKEY_CTX_free(c);
    return nullptr;
  }
  return c;
}

// The finished hash the pass-through digest expects for a message: what the
// ordinary signing digest of the key type computes.
Bytes signing_hash(int type, const std::string& msg) {
  const EVP_MD* md = type == 389 ? EVP_tc26_gost3411_2012_512_invert()
                     : type == 388 ? EVP_tc26_gost3411_2012_256_invert()
                                   : EVP_cp_r3411_94();
  EVP_MD_CTX c;
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_DigestInit(&c, md) != 1 || EVP_DigestUpdate(&c, msg.data(), msg.size()) != 1 ||
      EVP_DigestFinal(&c, out.data(), &n) != 1)
    n = 0;
  out.resize(n);
  return out;
}

bool verifies(EVP_PKEY* key, const std::string& msg, const BUFFER* sig) {
  EVP_MD_CTX c;
  if (EVP_DigestInit(&c, test::sign_md(key->type)) != 1) return false;
  EVP_DigestUpdate(&c, msg.data(), msg.size());
  const bool ok = EVP_VerifyFinal(&c, sig->data, static_cast<unsigned int>(sig->length), key) == 1;
  EVP_MD_CTX_cleanup(&c);
  return ok;
}

class JniSign : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PKEY_CACHE_init(), 1);
    ERR_clear_error();
  }
  void TearDown() override {
    for (const char* p : {"mem:k256", "mem:k512", "mem:k01", "mem:fake", "mem:other"}) PKEY_CACHE_remove_pkey(p);
    ERR_clear_error();
    ERR_set_last_token_error(0, 0);
  }
  test::RandScope rnd_;
};

struct HashCase {
  int type, param, good;
  const char* name;
};

TEST_F(JniSign, HashOfAnotherSizeIsRefused) {
  for (const HashCase& k : {HashCase{388, 419, 32, "k256"}, HashCase{389, 407, 64, "k512"},
                            HashCase{271, 284, 32, "k01"}}) {
    SCOPED_TRACE(k.name);
    test::PkeyCtx ctx(software_key(k.type, k.param));
    ASSERT_NE(ctx, nullptr);
    const std::string path = std::string("mem:") + k.name;
    ASSERT_EQ(PKEY_CACHE_put_pkey(path.c_str(), ctx.get()), 1);
    for (int len : {0, 31, 33, 48, 63, 65, 32 + 64 - k.good}) {
      Bytes h(static_cast<size_t>(len), 0x11);
      BUFFER* sig = jni_sign(path.c_str(), h.data(), len, nullptr);
      EXPECT_EQ(sig, nullptr) << len;
      BUFFER_free(sig);
      EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_SIGN, ERR_R_INTERNAL_ERROR)) << len;
      ERR_clear_error();
    }
    const Bytes h = signing_hash(k.type, "abc");
    ASSERT_EQ(h.size(), static_cast<size_t>(k.good));
    BUFFER* sig = jni_sign(path.c_str(), h.data(), k.good, nullptr);
    ASSERT_NE(sig, nullptr);
    EXPECT_TRUE(verifies(PKEY_CTX_get_pkey(ctx.get())->key, "abc", sig));
    BUFFER_free(sig);
    EXPECT_EQ(ctx->references, 2);  // the cache's and ours: the call's own went once
  }
}

// A signature on a cached key after its first: lock 10 for the table and the
// counts, 17 for the random draw, 1, 26 and 33 for the thread's error state,
// the key masks and the self-test state, each released again; the base
// point's built tables and their counts need no lock 27.
TEST_F(JniSign, CachedSignatureTakesOnlyShortLocks) {
  const std::set<int> allowed = {CRYPTO_LOCK_ERR, CRYPTO_LOCK_EVP_PKEY, CRYPTO_LOCK_RAND, CRYPTO_LOCK_MASK,
                                 CRYPTO_LOCK_CHECK};
  for (const HashCase& k : {HashCase{388, 419, 32, "k256"}, HashCase{389, 407, 64, "k512"}}) {
    SCOPED_TRACE(k.name);
    test::PkeyCtx ctx(software_key(k.type, k.param));
    ASSERT_NE(ctx, nullptr);
    const std::string path = std::string("mem:") + k.name;
    ASSERT_EQ(PKEY_CACHE_put_pkey(path.c_str(), ctx.get()), 1);
    const Bytes h = signing_hash(k.type, "abc");
    BUFFER_free(jni_sign(path.c_str(), h.data(), k.good, nullptr));
    BUFFER* sig = nullptr;
    std::set<int> taken;
    bool balanced = false;
    {
      test::LockRecorder rec;
      sig = jni_sign(path.c_str(), h.data(), k.good, nullptr);
      taken = rec.ids_taken();
      balanced = rec.balanced();
    }
    ASSERT_NE(sig, nullptr);
    EXPECT_TRUE(verifies(PKEY_CTX_get_pkey(ctx.get())->key, "abc", sig));
    BUFFER_free(sig);
    EXPECT_EQ(taken.count(CRYPTO_LOCK_EVP_PKEY), 1u);
    for (int id : taken) EXPECT_EQ(allowed.count(id), 1u) << "lock " << id;
    EXPECT_TRUE(balanced);
  }
}

// A token method whose signature fails, or which checks that it is never
// entered by two threads and that the key's token object carries the
// calling thread's record.
std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
std::atomic<int> wrong_record{0};
std::atomic<bool> sign_fails{false};
thread_local void* my_record = nullptr;

int fake_sign(int, const unsigned char*, unsigned int, unsigned char* sig, unsigned int* siglen, EVP_PKEY* key) {
  if (inside.fetch_add(1) != 0) overlaps++;
  if (key->token_object == nullptr || key->token_object->user_data != my_record) wrong_record++;
  std::this_thread::yield();
  inside.fetch_sub(1);
  if (sign_fails) return 0;
  std::memset(sig, 0x5A, 64);
  *siglen = 64;
  return 1;
}

const EVP_PKEY_METHOD kFake = {"fake token", fake_sign, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A cached software key dressed as a token key.
class FakeTokenKey {
 public:
  FakeTokenKey() : ctx_(software_key(388, 419)) {
    if (ctx_ == nullptr) return;
    key_ = PKEY_CTX_get_pkey(ctx_)->key;
    key_->token_method = &kFake;
    key_->token_object = PKCS11_OBJECT_new();
  }
  ~FakeTokenKey() {
    if (key_ != nullptr) {
      PKCS11_OBJECT_free(key_->token_object);
      key_->token_object = nullptr;
      key_->token_method = nullptr;
    }
    PKEY_CTX_free(ctx_);
  }
  PKEY_CTX* ctx() const { return ctx_; }

 private:
  PKEY_CTX* ctx_;
  EVP_PKEY* key_ = nullptr;
};

TEST_F(JniSign, FailedSignatureOnACachedKeyDropsItsReferencesOnce) {
  FakeTokenKey k;
  ASSERT_NE(k.ctx(), nullptr);
  ASSERT_EQ(PKEY_CACHE_put_pkey("mem:fake", k.ctx()), 1);
  ASSERT_EQ(k.ctx()->references, 2);
  sign_fails = true;
  const Bytes h(32, 0x22);
  EXPECT_EQ(jni_sign("mem:fake", h.data(), 32, nullptr), nullptr);
  sign_fails = false;
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_SIGN, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(PKEY_CACHE_get_pkey("mem:fake"), nullptr);
  EXPECT_EQ(k.ctx()->references, 1);  // ours alone: neither freed nor leaked
}

TEST_F(JniSign, KeyWithoutASigningDigestFailsWithReason16) {
  test::PkeyCtx ctx(software_key(388, 419));
  ASSERT_NE(ctx, nullptr);
  PKEY* k = PKEY_CTX_get_pkey(ctx.get());
  const int type = k->type;
  k->type = 19;  // as an RSA record would say
  ASSERT_EQ(PKEY_CACHE_put_pkey("mem:other", ctx.get()), 1);
  const Bytes h(32, 0x22);
  EXPECT_EQ(jni_sign("mem:other", h.data(), 32, nullptr), nullptr);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_SIGN, ERR_R_UNKNOWN_ALGORITHM));
  k->type = type;
}

// Eight threads sign with one cached token key, each with its own record:
// the key is never used by two at once, and each use sees its own record.
TEST_F(JniSign, ThreadsOnOneCachedKeyTakeTurnsWithTheirOwnRecord) {
  FakeTokenKey k;
  ASSERT_NE(k.ctx(), nullptr);
  ASSERT_EQ(PKEY_CACHE_put_pkey("mem:fake", k.ctx()), 1);
  overlaps = wrong_record = 0;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      JNI_CALLBACK_DATA rec{};
      my_record = &rec;
      const Bytes h(32, 0x33);
      for (int i = 0; i < 200; ++i) {
        BUFFER* sig = jni_sign("mem:fake", h.data(), 32, &rec);
        if (sig != nullptr && sig->length == 64) good++;
        BUFFER_free(sig);
      }
      ERR_clear_error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 1600);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wrong_record.load(), 0);
  EXPECT_EQ(k.ctx()->references, 2);
}

// Software keys on several paths, several threads per path: every signature
// verifies (a key's nonce state is never shared between two signers).
TEST_F(JniSign, ThreadsOnSoftwareKeysAllVerify) {
  test::PkeyCtx a(software_key(388, 419)), b(software_key(389, 407));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(PKEY_CACHE_put_pkey("mem:k256", a.get()), 1);
  ASSERT_EQ(PKEY_CACHE_put_pkey("mem:k512", b.get()), 1);
  const Bytes h256 = signing_hash(388, "threads"), h512 = signing_hash(389, "threads");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const bool big = t % 2 == 1;
      const char* path = big ? "mem:k512" : "mem:k256";
      const Bytes& h = big ? h512 : h256;
      EVP_PKEY* key = PKEY_CTX_get_pkey(big ? b.get() : a.get())->key;
      for (int i = 0; i < 25; ++i) {
        BUFFER* sig = jni_sign(path, h.data(), static_cast<int>(h.size()), nullptr);
        if (sig != nullptr && verifies(key, "threads", sig)) good++;
        BUFFER_free(sig);
      }
      ERR_clear_error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

// Our signature of the finished hash verifies with the GOST engine over the
// message.
TEST_F(JniSign, EngineVerifiesTheSignature) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string dir = test::temp_dir("jni_sign");
  for (const HashCase& k : {HashCase{388, 419, 32, "k256"}, HashCase{389, 407, 64, "k512"}}) {
    SCOPED_TRACE(k.name);
    test::PkeyCtx ctx(software_key(k.type, k.param));
    ASSERT_NE(ctx, nullptr);
    const std::string path = std::string("mem:") + k.name;
    ASSERT_EQ(PKEY_CACHE_put_pkey(path.c_str(), ctx.get()), 1);
    const Bytes h = signing_hash(k.type, "abc");
    BUFFER* sig = jni_sign(path.c_str(), h.data(), static_cast<int>(h.size()), nullptr);
    ASSERT_NE(sig, nullptr);
    const Bytes spki = test::spki_of(PKEY_CTX_get_pkey(ctx.get())->key);
    std::ofstream(dir + "/pub.der", std::ios::binary).write(reinterpret_cast<const char*>(spki.data()), spki.size());
    std::ofstream(dir + "/sig", std::ios::binary).write(reinterpret_cast<const char*>(sig->data), sig->length);
    std::ofstream(dir + "/msg", std::ios::binary) << "abc";
    BUFFER_free(sig);
    const std::string md = k.type == 388 ? "-md_gost12_256" : "-md_gost12_512";
    ASSERT_EQ(std::system(("openssl pkey -engine gost -pubin -inform DER -in " + dir + "/pub.der -out " + dir +
                           "/pub.pem 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(std::system(("openssl dgst -engine gost " + md + " -verify " + dir + "/pub.pem -signature " + dir +
                           "/sig " + dir + "/msg >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorna
