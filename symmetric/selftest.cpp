// Known-answer self-tests of GOST 28147-89 and GOST R 34.11-94, and the
// integrity check of the S-box tables.
#include "symmetric/selftest.hpp"

#include <atomic>
#include <cstring>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "symmetric/gosth.hpp"

namespace vorna {
namespace {

enum CipherMode { kEcb, kCbc, kGamma, kGammaFb, kMac };

struct CipherVector {
  CipherMode mode;
  const char* key;
  const char* iv;
  const char* in;
  size_t in_len;
  const char* out;
  size_t out_len;
};

#include "symmetric/selftest_vectors.inc"

// GOST R 34.11-94 default variant of the empty message under the test S-box.
// libgcrypt and nettle hash the empty message in the CryptoPro variant only; this
// value was computed by an independent model of the standard's algorithm.
constexpr char kHashVector5[] = "bd298bcfcafb398d76e3fc8fa0951679d6b57bd782ac7bf13c03c6848a351d89";

// The S-box of RFC 4357 id-Gost28147-89-TestParamSet, packed (byte 4k + i:
// K(2i+1)[k] in the low nibble, K(2i+2)[k] in the high nibble).
constexpr unsigned char kCipherTestSbox[64] = {
    0xc4, 0xed, 0x83, 0xc9, 0x92, 0x98, 0xfe, 0x6b, 0xff, 0xbe, 0x65, 0x5c, 0xe5, 0x2c, 0xb9, 0x20,
    0x89, 0x57, 0x16, 0xb3, 0x11, 0xf3, 0x98, 0x06, 0x30, 0x79, 0xc0, 0x97, 0xa8, 0x1a, 0x5d, 0xd5,
    0x2e, 0x01, 0xda, 0x34, 0x73, 0xd5, 0x3b, 0xe8, 0x4b, 0xc2, 0x77, 0x7e, 0xdc, 0x64, 0xac, 0xaf,
    0x6d, 0xa6, 0x02, 0xf1, 0x07, 0x4f, 0xe1, 0x4a, 0xba, 0x30, 0x2f, 0x12, 0x56, 0x8b, 0x44, 0x8d};

time_t system_clock() { return std::time(nullptr); }

// Outcome of the last run of each entry-point test, under lock 33.
enum Outcome : int { kNone = 0, kPassed = 1, kFailed = 2 };
struct KatState {
  time_t started;
  Outcome outcome;
};
KatState g_kat[selftest::kNumKats];
time_t (*g_clock)() = system_clock;
std::atomic<bool> g_corrupt[selftest::kNumKats];
std::atomic<unsigned> g_runs[selftest::kNumKats];

// Tests running on this thread: a call from inside a test passes at once.
thread_local bool t_running[selftest::kNumKats];

// Failure entries (library, function) of the tests of this file.
struct KatEntry {
  int lib;
  int func;
};
constexpr KatEntry kEntries[selftest::kR3410Verify] = {
    {ERR_LIB_GOSTE, GOSTE_F_SS_CHECK},
    {ERR_LIB_GOSTE, GOSTE_F_GAMMA_CHECK},
    {ERR_LIB_GOSTE, GOSTE_F_GAMMA_FB_CHECK},
    {ERR_LIB_GOSTE, GOSTE_F_MAC_CHECK},
    {ERR_LIB_GOSTH, GOSTE_F_GOSTH_CHECK},
};

int fail(selftest::Kat kat) {
  ERR_put_error(kEntries[kat].lib, kEntries[kat].func, ERR_R_SELF_TEST, __FILE__, __LINE__);
  ERR_set_last_error(LAST_ERROR_INTERNAL);
  return 0;
}

// Compares n result bytes with the expected ones (one bit flipped when the
// test hook asks for it).
bool matches(selftest::Kat kat, const unsigned char* got, const void* want, size_t n) {
  unsigned char w[64];
  if (n == 0 || n > sizeof w) return false;
  std::memcpy(w, want, n);
  if (g_corrupt[kat]) w[0] ^= 1;
  return std::memcmp(got, w, n) == 0;
}

// The once-per-second rule. Returns 1 or 0 when the outcome is known without
// running, -1 when the caller must run the test (its start time is stored).
// Lock 33 is held only here and in record(): the test itself runs outside it.
int rate_limit(selftest::Kat kat) {
  if (t_running[kat]) return 1;
  LockGuard g(CRYPTO_LOCK_CHECK, __FILE__, __LINE__);
  const time_t now = g_clock();
  KatState& st = g_kat[kat];
  // A clock set back before the stored time runs the test again.
  if (st.outcome != kNone && now >= st.started && now - st.started < 1) return st.outcome == kPassed ? 1 : 0;
  st.started = now;
  st.outcome = kNone;
  return -1;
}

void record(selftest::Kat kat, bool passed) {
  LockGuard g(CRYPTO_LOCK_CHECK, __FILE__, __LINE__);
  g_kat[kat].outcome = passed ? kPassed : kFailed;
}

// The tests of this file run the S-box check first.
template <bool (*Body)()>
bool with_sbox_check() {
  return GOSTE_check_data_integrity() == 1 && Body();
}

// Runs one test of this file; a failure queues its entry.
int run_kat(selftest::Kat kat, bool (*body)()) { return selftest::scheduled(kat, body) == 1 ? 1 : fail(kat); }

// A zeroed context carrying a test's tag, cleaned on every path.
struct TestCipher {
  GOSTE ctx;
  explicit TestCipher(uint64_t tag) {
    std::memset(&ctx, 0, sizeof ctx);
    ctx.selftest_marker = tag;
  }
  ~TestCipher() { GOSTE_clean(&ctx); }
};

bool ss_body() {
  TestCipher c(GOSTE_SS_CHECK_TAG);
  unsigned char buf[8];
  std::memcpy(buf, kSsIn, sizeof buf);
  return GOSTE_simple_subst_init(&c.ctx, 1, kTestKey, GOSTH_get_test_sbox()) == 1 &&
         GOSTE_simple_subst_update(&c.ctx, buf, nullptr, 1) == 1 &&
         matches(selftest::kSimpleSubst, buf, kSsOut, sizeof kSsOut);
}

bool gamma_body() {
  TestCipher c(GOSTE_GAMMA_CHECK_TAG);
  unsigned char buf[13];
  std::memcpy(buf, kGammaIn, sizeof buf);
  return GOSTE_gamma_init(&c.ctx, kTestKey, kTestIv, GOSTH_get_test_sbox()) == 1 &&
         GOSTE_gamma_update(&c.ctx, buf, nullptr, 3) == 3 && GOSTE_gamma_update(&c.ctx, buf + 3, nullptr, 10) == 10 &&
         matches(selftest::kGamma, buf, kGammaOut, sizeof kGammaOut);
}

bool gamma_fb_body() {
  TestCipher c(GOSTE_GAMMA_FB_CHECK_TAG);
  unsigned char buf[13];
  std::memcpy(buf, kGammaFbIn, sizeof buf);
  return GOSTE_gamma_fb_init(&c.ctx, kTestKey, kTestIv, GOSTH_get_test_sbox()) == 1 &&
         GOSTE_gamma_fb_encrypt(&c.ctx, buf, nullptr, 13) == 13 &&
         matches(selftest::kGammaFb, buf, kGammaFbOut, sizeof kGammaFbOut);
}

bool mac_body() {
  TestCipher c(GOSTE_MAC_CHECK_TAG);
  unsigned char mac[4];
  return GOSTE_mac_init(&c.ctx, kTestKey, GOSTH_get_test_sbox()) == 1 &&
         GOSTE_mac_update(&c.ctx, kMacIn, static_cast<int>(sizeof kMacIn)) == static_cast<int>(sizeof kMacIn) &&
         GOSTE_mac_final(&c.ctx, mac, 32) == 4 && matches(selftest::kMac, mac, kMacOut, sizeof kMacOut);
}

bool hash_body() {
  GOSTH_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.selftest_marker = GOSTH_CHECK_TAG;
  unsigned char digest[32];
  const bool ok = GOSTH_init(&ctx, nullptr, GOSTH_get_test_sbox()) == 1 && GOSTH_update(&ctx, kHashIn, 1) == 1 &&
                  GOSTH_update(&ctx, kHashIn + 1, 34) == 34 && GOSTH_final(&ctx, digest) == 32 &&
                  matches(selftest::kHash, digest, kHashOut, sizeof kHashOut);
  GOSTH_clean(&ctx);
  return ok;
}

// The stored digest of the S-box tables, under lock 33.
bool g_sbox_digest_stored = false;
unsigned char g_sbox_digest[32];

void to_hex(const unsigned char* p, size_t n, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  out[2 * n] = '\0';
}

}  // namespace

int GOSTE_simple_subst_check(GOSTE* ctx) {
  if (ctx != nullptr &&
      (ctx->selftest_marker == GOSTE_SS_CHECK_TAG || (ctx->test_flags & GOSTE_TEST_FLAG_NO_SS_CHECK) != 0)) {
    return 1;
  }
  return run_kat(selftest::kSimpleSubst, with_sbox_check<ss_body>);
}

int GOSTE_gamma_check(GOSTE* ctx) {
  if (ctx != nullptr && ctx->selftest_marker == GOSTE_GAMMA_CHECK_TAG) return 1;
  return run_kat(selftest::kGamma, with_sbox_check<gamma_body>);
}

int GOSTE_gamma_fb_check(GOSTE* ctx) {
  if (ctx != nullptr && ctx->selftest_marker == GOSTE_GAMMA_FB_CHECK_TAG) return 1;
  return run_kat(selftest::kGammaFb, with_sbox_check<gamma_fb_body>);
}

int GOSTE_check(GOSTE* ctx) { return GOSTE_gamma_fb_check(ctx); }

int GOSTE_mac_check(GOSTE* ctx) {
  if (ctx != nullptr && ctx->selftest_marker == GOSTE_MAC_CHECK_TAG) return 1;
  return run_kat(selftest::kMac, with_sbox_check<mac_body>);
}

int GOSTH_check(GOSTH_CTX* ctx) {
  if (ctx != nullptr && ctx->selftest_marker == GOSTH_CHECK_TAG) return 1;
  return run_kat(selftest::kHash, with_sbox_check<hash_body>);
}

int GOSTE_check_data_integrity() {
  const unsigned char* sets[13] = {
      GOSTE_get_sbox(),        GOSTH_get_sbox(),        CP_GOSTH_get_sbox(),     CP_GOSTE_get_sbox_A(),
      CP_GOSTE_get_sbox_B(),   CP_GOSTE_get_sbox_C(),   CP_GOSTE_get_sbox_D(),   TC26_GOSTE_get_sbox_A(),
      TC26_GOSTE_get_sbox_B(), TC26_GOSTE_get_sbox_C(), TC26_GOSTE_get_sbox_D(), TC26_GOSTE_get_sbox_E(),
      TC26_GOSTE_get_sbox_F(),
  };
  // Every static table is formed (once, under lock 29) before it is digested.
  GOST_STATIC_TABLE* records[13];
  bool ok = true;
  for (int i = 0; i < 13; ++i) {
    records[i] = GOSTE_static_table(sets[i], 1);
    if (records[i] == nullptr) ok = false;
  }
  unsigned char digest[32];
  if (ok) {
    GOSTH_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ok = GOSTH_init(&ctx, nullptr, nullptr) == 1;
    for (int i = 0; ok && i < 13; ++i) ok = GOSTH_update(&ctx, sets[i], 64) == 64;
    for (int i = 0; ok && i < 13; ++i) {
      const int n = static_cast<int>(sizeof(GOST_STATIC_TABLE));
      ok = GOSTH_update(&ctx, records[i], n) == n;
    }
    ok = ok && GOSTH_final(&ctx, digest) == 32;
    GOSTH_clean(&ctx);
  }
  if (ok) {
    LockGuard g(CRYPTO_LOCK_CHECK, __FILE__, __LINE__);
    if (!g_sbox_digest_stored) {
      std::memcpy(g_sbox_digest, digest, sizeof digest);
      g_sbox_digest_stored = true;
    } else {
      ok = std::memcmp(g_sbox_digest, digest, sizeof digest) == 0;
    }
  }
  if (!ok) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_DATA_INTEGRITY, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

int GOSTH_test() {
  static const char* const texts[2] = {"This is message, length=32 bytes",
                                       "Suppose the original message has length = 50 bytes"};
  static const char* const expected[5] = {kHashVector1, kHashVector2, kHashVector3, kHashVector4, kHashVector5};
  bool ok = true;
  for (int v = 0; ok && v < 5; ++v) {
    unsigned char digest[32];
    GOSTH_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    if (v == 2) {
      const char* abc = "abcdefghijklmnopqrstuvwxyz";
      ok = GOSTH(abc, static_cast<uint32_t>(std::strlen(abc)), nullptr, GOSTH_get_test_sbox(), digest) == digest;
    } else {
      ok = GOSTH_init(&ctx, nullptr, GOSTH_get_test_sbox()) == 1;
      if (v == 0) {
        for (size_t i = 0; ok && i < std::strlen(texts[0]); ++i) ok = GOSTH_update(&ctx, texts[0] + i, 1) == 1;
      } else if (v == 1) {
        const int n = static_cast<int>(std::strlen(texts[1]));
        ok = ok && GOSTH_update(&ctx, texts[1], n) == n;
      } else if (v == 3) {
        for (int i = 0; ok && i < 10000; ++i) ok = GOSTH_update(&ctx, "a", 1) == 1;
      } else {
        ok = ok && GOSTH_update(&ctx, "", 0) == 0;
      }
      ok = ok && GOSTH_final(&ctx, digest) == 32;
    }
    GOSTH_clean(&ctx);
    char hex[65];
    if (ok) to_hex(digest, sizeof digest, hex);
    ok = ok && std::strcmp(hex, expected[v]) == 0;
  }
  return ok ? 1 : 0;
}

int GOSTE_test() {
  GOSTE ctx;
  std::memset(&ctx, 0, sizeof ctx);
  bool ok = true;
  for (const CipherVector& v : kCipherVectors) {
    GOSTE_clean(&ctx);
    const auto* key = reinterpret_cast<const unsigned char*>(v.key);
    const auto* iv = reinterpret_cast<const unsigned char*>(v.iv);
    unsigned char buf[64];
    if (v.in_len > sizeof buf || v.out_len > sizeof buf) {
      ok = false;
      break;
    }
    std::memcpy(buf, v.in, v.in_len);
    const int n = static_cast<int>(v.in_len);
    switch (v.mode) {
      case kEcb:
        ok = GOSTE_simple_subst_init(&ctx, 1, key, kCipherTestSbox) == 1 &&
             GOSTE_simple_subst_update(&ctx, buf, nullptr, n / 8) == n / 8;
        break;
      case kCbc:
        ok = GOSTE_cbc_init(&ctx, 1, key, iv, kCipherTestSbox) == 1 && GOSTE_cbc_update(&ctx, buf, nullptr, n / 8) == n / 8;
        break;
      case kGamma:
        ok = GOSTE_gamma_init(&ctx, key, iv, kCipherTestSbox) == 1 && GOSTE_gamma_update(&ctx, buf, nullptr, n) == n;
        break;
      case kGammaFb:
        ok = GOSTE_gamma_fb_init(&ctx, key, iv, kCipherTestSbox) == 1 &&
             GOSTE_gamma_fb_encrypt(&ctx, buf, nullptr, n) == n;
        break;
      case kMac:
        // The update only reads buf; the final then writes the MAC over it.
        ok = GOSTE_mac_init(&ctx, key, kCipherTestSbox) == 1 && GOSTE_mac_update(&ctx, buf, n) == n &&
             GOSTE_mac_final(&ctx, buf, static_cast<int>(v.out_len) * 8) > 0;
        break;
    }
    ok = ok && std::memcmp(buf, v.out, v.out_len) == 0;
    secure_zero(buf, sizeof buf);
    if (!ok) break;
  }
  GOSTE_clean(&ctx);
  return ok ? 1 : 0;
}

namespace selftest {

int scheduled(Kat kat, bool (*body)()) {
  if (kat < 0 || kat >= kNumKats || body == nullptr) return 0;
  const int known = rate_limit(kat);
  if (known >= 0) return known;
  g_runs[kat].fetch_add(1, std::memory_order_relaxed);
  t_running[kat] = true;
  const bool passed = body();
  t_running[kat] = false;
  record(kat, passed);
  return passed ? 1 : 0;
}

bool corrupted(Kat kat) { return kat >= 0 && kat < kNumKats && g_corrupt[kat].load(); }

unsigned runs(Kat kat) { return kat >= 0 && kat < kNumKats ? g_runs[kat].load() : 0; }

void set_clock(time_t (*clock)()) {
  LockGuard g(CRYPTO_LOCK_CHECK, __FILE__, __LINE__);
  g_clock = clock != nullptr ? clock : system_clock;
}

void corrupt_expected(Kat kat, bool on) {
  if (kat >= 0 && kat < kNumKats) g_corrupt[kat] = on;
}

void reset() {
  LockGuard g(CRYPTO_LOCK_CHECK, __FILE__, __LINE__);
  for (auto& st : g_kat) st = KatState{};
}

}  // namespace selftest
}  // namespace vorna
