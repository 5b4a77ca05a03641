// The time-stamp interface's own behaviour: the default formats and their
// checks, character sets, the version text, the error text, the hex dump,
// the verification flags, the certificate encodings, the key-pair check and
// the random generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "appservices/tsp_evp.hpp"
#include "certmodel/x509.hpp"
#include "core/bio.hpp"
#include "core/charset.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"
#include "core/rand.hpp"
#include "keystore/pse_rand.hpp"
#include "keystore/pse_rand31.hpp"
#include "symmetric/rand_entropy.hpp"
#include "tests/appservices/tsp_support.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using CertCtx = test::Ptr<CERT_CTX, CERT_CTX_free>;
using KeyCtx = test::Ptr<PKEY_CTX, PKEY_CTX_free>;

// Restores the four process-wide formats to 0 after each test.
class TspFormats : public ::testing::Test {
 protected:
  // The formats outlive a test, so an out-of-range value such as 7 left behind would make default
  // getters refuse in the next one. The final codes() call is made only for its side effect: it
  // empties the error queue of entries left by refused formats.
  void TearDown() override {
    TSP_SetDefaultX509NameFormat(0);
    TSP_SetDefaultBigNumFormat(0);
    TSP_SetDefaultDateFormat(0);
    TSP_SetDefaultAlgorithmFormat(0);
    codes();
  }
};

// Pairs a format checker with the highest value it accepts; the accepted range is 0 to top.
struct FixRow {
  const char* name;
  int (*fix)(int);
  int top;
};
// Only big numbers have a format 3, so the same 3 that is valid for a serial number is refused for
// a date.
const FixRow kFix[] = {
    {"name", TSP_fix_x509_name_format, 2},
    {"bignum", TSP_fix_bignum_format, 3},
    {"date", TSP_fix_date_format, 2},
    {"algorithm", TSP_fix_algorithm_format, 2},
};

TEST_F(TspFormats, ChecksKeepTheRangeAndRefuseTheRest) {
  for (const FixRow& r : kFix) {
    // Here -1 is also the refusal value, so this check alone can't tell a refusal from a value
    // passed through. The INT_MIN check below can, since it must come back as -1.
    EXPECT_EQ(r.fix(-1), -1) << r.name;
    EXPECT_EQ(r.fix(0), 0) << r.name;
    EXPECT_EQ(r.fix(r.top), r.top) << r.name;
    EXPECT_EQ(r.fix(r.top + 1), -1) << r.name;
    EXPECT_EQ(r.fix(INT_MIN), -1) << r.name;
    EXPECT_EQ(r.fix(INT_MAX), -1) << r.name;
  }
}

TEST_F(TspFormats, StoredAsGivenThroughTheInternalAccessors) {
  EXPECT_EQ(TSP_GetDefaultBigNumFormat(), 0);
  // The setters don't check anything: -5, 7 and INT_MIN are read back as they were stored. A bad
  // default is refused only when a getter comes to use it, as the next test shows.
  TSP_SetDefaultX509NameFormat(-5);
  TSP_SetDefaultBigNumFormat(7);
  TSP_SetDefaultDateFormat(INT_MIN);
  TSP_SetDefaultAlgorithmFormat(2);
  EXPECT_EQ(TSP_get_default_x509_name_format(), -5);
  EXPECT_EQ(TSP_get_default_bignum_format(), 7);
  EXPECT_EQ(TSP_get_default_date_format(), INT_MIN);
  EXPECT_EQ(TSP_get_default_algorithm_format(), 2);
  // The directions are crossed here, internal setter to public getter, to show that both sets of
  // accessors work on the same stored value.
  TSP_set_default_date_format(1);
  EXPECT_EQ(TSP_GetDefaultDateFormat(), 1);
  EXPECT_EQ(TSP_GetDefaultX509NameFormat(), -5);
}

TEST_F(TspFormats, BigNumberSevenRefusedThreeLowerCasePairs) {
  test::TokenPtr t(TSP_TimeStampTokenNew());
  const unsigned char serial[] = {0x01, 0xA2, 0xFF};
  ASSERT_EQ(TSP_TimeStampTokenSetSerialNumber(t.get(), serial, 3), 1);
  TSP_SetDefaultBigNumFormat(7);
  int len = 0;
  // The bad default is refused even in a size query with no buffer, and the refusal leaves an
  // entry in the error queue.
  EXPECT_EQ(TSP_TimeStampTokenGetSerialNumber(t.get(), nullptr, &len), 0);
  EXPECT_FALSE(codes().empty());
  TSP_SetDefaultBigNumFormat(3);
  EXPECT_EQ(test::text_of(test::take(&TSP_TimeStampTokenGetSerialNumber, t.get())), "01:a2:ff");
  TSP_SetDefaultBigNumFormat(1);
  EXPECT_EQ(test::text_of(test::take(&TSP_TimeStampTokenGetSerialNumber, t.get())), "01A2FF");
  // The Ex form checks its own format and ignores the default.
  len = 0;
  // The default is 1 at this point, which is valid, so the refusal can only come from the argument
  // 4.
  EXPECT_EQ(TSP_TimeStampTokenGetSerialNumberEx(t.get(), nullptr, &len, 4), 0);
  EXPECT_EQ(TSP_TimeStampTokenGetSerialNumberEx(t.get(), nullptr, &len, 3), 1);
  // Three bytes give six hex digits and two colons, 8 in all; the length counts no terminator.
  EXPECT_EQ(len, 8);
}

TEST_F(TspFormats, DateOneIsTheCalendarRecord) {
  test::TokenPtr t(TSP_TimeStampTokenNew());
  ASSERT_EQ(TSP_TimeStampTokenSetGenTime(t.get(), "20260321174509Z"), 1);
  TSP_SetDefaultDateFormat(1);
  const Bytes b = test::take(&TSP_TimeStampTokenGetGenTime, t.get());
  // With date format 1 the output is the raw bytes of a struct tm, not text, so its size must
  // match exactly before the copy below.
  ASSERT_EQ(b.size(), sizeof(struct tm));
  struct tm got;
  std::memcpy(&got, b.data(), sizeof got);
  struct tm in = {};
  // Years count from 1900 and months from 0, so 2026 is 126 and March is 2.
  in.tm_year = 126;
  in.tm_mon = 2;
  in.tm_mday = 21;
  in.tm_hour = 17;
  in.tm_min = 45;
  in.tm_sec = 9;
  // The round trip through time_t fills in the fields not set above: 21 March 2026 gives weekday 6
  // (Saturday) and day of the year 79, counted from 0.
  const time_t at = timegm(&in);
  struct tm want;
  ASSERT_NE(gmtime_r(&at, &want), nullptr);
  // Fields are compared one by one because struct tm may hold padding and platform-specific
  // members, which a comparison of the whole memory would include.
  EXPECT_EQ(got.tm_year, want.tm_year);
  EXPECT_EQ(got.tm_mon, want.tm_mon);
  EXPECT_EQ(got.tm_mday, want.tm_mday);
  EXPECT_EQ(got.tm_hour, want.tm_hour);
  EXPECT_EQ(got.tm_min, want.tm_min);
  EXPECT_EQ(got.tm_sec, want.tm_sec);
  EXPECT_EQ(got.tm_wday, want.tm_wday);
  EXPECT_EQ(got.tm_yday, want.tm_yday);
  EXPECT_EQ(got.tm_isdst, want.tm_isdst);
  TSP_SetDefaultDateFormat(3);
  int len = 0;
  EXPECT_EQ(TSP_TimeStampTokenGetGenTime(t.get(), nullptr, &len), 0);
}

// Loads a DER test certificate into a new context. The buffer has to be set before the read that
// parses it; if either step fails the result is empty, which callers catch with ASSERT_TRUE.
CertCtx cert_ctx(const char* stem) {
  CertCtx c(TSP_CertNew());
  const Bytes der = test::slurp(test::tsp_data_path(std::string(stem) + ".der"));
  if (TSP_CertSetBuffer(c.get(), der.data(), static_cast<int>(der.size())) != 1 || TSP_CertRead(c.get()) != 1)
    c.reset();
  return c;
}

TEST_F(TspFormats, AlgorithmOneUnknownForAnUnnamedOid) {
  CertCtx c = cert_ctx("tsa256");
  ASSERT_TRUE(c);
  TSP_SetDefaultAlgorithmFormat(1);
  const std::string named = test::text_of(test::take(&TSP_CertGetSignatureAlgorithm, c.get()));
  EXPECT_FALSE(named.empty());
  EXPECT_NE(named, "Unknown");
  // The parsed certificate is changed in place. The old object is freed first because its pointer
  // is about to be overwritten. With an identifier that has no name, format 1 answers "Unknown"
  // while format 0 still gives the dotted numbers.
  X509_ALGOR* sig = CERT_CTX_get_cert(c.get())->x509->cert_info->signature;
  ASN1_OBJECT_free(sig->algorithm);
  sig->algorithm = OBJ_txt2obj("1.2.3.4.5", 1);
  EXPECT_EQ(test::text_of(test::take(&TSP_CertGetSignatureAlgorithm, c.get())), "Unknown");
  TSP_SetDefaultAlgorithmFormat(0);
  EXPECT_EQ(test::text_of(test::take(&TSP_CertGetSignatureAlgorithm, c.get())), "1.2.3.4.5");
}

// The four formats are shared without a lock: writers and readers in
// several threads (checked by the thread sanitizer run).
TEST_F(TspFormats, ThreadsSetAndReadWithoutRace) {
  std::vector<std::thread> th;
  for (int w = 0; w < 4; w++) {
    // w is captured by value, because the loop variable changes and goes out of scope while the
    // threads still run.
    th.emplace_back([w] {
      for (int i = 0; i < 2000; i++) {
        // The remainders keep stored values within range, 0 to 2 for names and 0 to 3 for big
        // numbers, so a checker returning -1 below means a value was read that no thread stored.
        // Adding w makes the threads write different values at the same step.
        TSP_SetDefaultX509NameFormat((i + w) % 3);
        TSP_SetDefaultBigNumFormat((i + w) % 4);
        const int d = TSP_fix_date_format(TSP_GetDefaultDateFormat());
        const int a = TSP_fix_algorithm_format(TSP_GetDefaultAlgorithmFormat());
        if (d < 0 || a < 0 || TSP_fix_bignum_format(TSP_GetDefaultBigNumFormat()) < 0) ADD_FAILURE();
      }
    });
  }
  // Joining comes before the last reads, and a thread still joinable when the vector is destroyed
  // would end the program.
  for (auto& t : th) t.join();
  EXPECT_GE(TSP_GetDefaultBigNumFormat(), 0);
  EXPECT_LE(TSP_GetDefaultBigNumFormat(), 3);
}

TEST(TspEncoding, OneToFourKeptOthersUtf8) {
  // The character sets are process-wide, so the values found here are put back at the end for the
  // tests that follow.
  const int in0 = X509_NAME_get_insymset();
  const int out0 = X509_NAME_get_outsymset();
  // Each row is the value given and the value expected back: 0, 6 and -1 fall back to 5, while 1
  // to 5 stay as they are.
  const int rows[][2] = {{0, 5}, {6, 5}, {-1, 5}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  for (const auto& r : rows) {
    TSP_SetInputEncoding(r[0]);
    TSP_SetOutputEncoding(r[0]);
    EXPECT_EQ(X509_NAME_get_insymset(), r[1]) << r[0];
    EXPECT_EQ(X509_NAME_get_outsymset(), r[1]) << r[0];
  }
  X509_NAME_set_insymset(in0);
  X509_NAME_set_outsymset(out0);
}

TEST(TspVersion, ThreeLines) {
  const std::string v = TSP_GetVersion();
  std::vector<std::string> lines;
  for (size_t at = 0; at < v.size();) {
    const size_t nl = v.find('\n', at);
    // This must stop the test on a missing line feed: npos + 1 wraps to 0, and the loop would
    // start again from the beginning without end.
    ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
    lines.push_back(v.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Tidemark 2.1.0.1");
  // "Release: " and the build's "Mmm dd yyyy hh:mm:ss".
  EXPECT_EQ(lines[1].rfind("Release: ", 0), 0u);
  // Only the length is compared, 9 + 11 + 1 + 8 = 29 characters, since the library and this test
  // may be compiled at different times.
  EXPECT_EQ(lines[1].size(), std::strlen("Release: ") + std::strlen(__DATE__) + 1 + std::strlen(__TIME__));
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3, 1), ":");
  EXPECT_FALSE(lines[2].empty());
}

// ---- errors ----

void queue(int n) {
  // The reasons cycle through twenty consecutive codes, so neighbouring entries differ from each
  // other.
  for (int i = 0; i < n; i++) TSP_ERR(TSP_F_TIME_STAMP_TOKEN_VERIFY, TSP_R_MISSING_PARAMETER + (i % 20));
}

// Fetches the whole queue as text in two calls, first for the size and then for the delivery,
// which empties the queue. The length includes the closing NUL, but an empty queue gives length 0,
// hence the check before pop_back.
std::string error_text(int* rc = nullptr) {
  int len = 0;
  if (TSP_GetErrorString(nullptr, &len) != 1) return "<no size>";
  std::string s(static_cast<size_t>(len), '\0');
  const int r = TSP_GetErrorString(s.data(), &len);
  if (rc != nullptr) *rc = r;
  if (!s.empty()) s.pop_back();  // the NUL
  return s;
}

TEST(TspErrors, SizeQueryConsumesNothingDeliveryEmpties) {
  TSP_ClearError();
  // The search for "missing parameter" below needs the reason texts to be loaded.
  ERR_load_TSP_strings();
  queue(2);
  // The data belongs to the newest entry, so it is expected at the end of the last line.
  ERR_add_error_data(1, "extra");
  int need = 0;
  ASSERT_EQ(TSP_GetErrorString(nullptr, &need), 1);
  EXPECT_EQ(TSP_HaveError(), 1);
  // Filling with 'x' makes sure that the NUL found at the end was written by the call.
  std::string buf(static_cast<size_t>(need), 'x');
  int len = need;
  ASSERT_EQ(TSP_GetErrorString(buf.data(), &len), 1);
  EXPECT_EQ(len, need);
  EXPECT_EQ(buf.back(), '\0');
  EXPECT_EQ(TSP_HaveError(), 0);
  // Each line: thread, entry text, file, line, data.
  const std::string text = buf.substr(0, buf.size() - 1);
  const std::string tid = std::to_string(CRYPTO_thread_id()) + ":";
  char e[256];
  ERR_error_string(ERR_PACK(ERR_LIB_TSP, TSP_F_TIME_STAMP_TOKEN_VERIFY, TSP_R_MISSING_PARAMETER), e);
  EXPECT_EQ(text.rfind(tid + e + ":", 0), 0u) << text;
  EXPECT_NE(text.find("missing parameter"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 7), ":extra\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(TspErrors, WrappedRingComesBackUnchanged) {
  TSP_ClearError();
  queue(20);  // the ring keeps the newest 15
  TSP_SetLastError(LAST_ERROR_VERIFICATION);
  ERR_STATE* es = ERR_get_state();
  // A copy by value of the live state, taken before the size query, so that the ring's positions
  // and codes can be compared afterwards.
  const ERR_STATE before = *es;
  int len = 0;
  ASSERT_EQ(TSP_GetErrorString(nullptr, &len), 1);
  EXPECT_EQ(es->top, before.top);
  EXPECT_EQ(es->bottom, before.bottom);
  EXPECT_EQ(std::memcmp(es->err_buffer, before.err_buffer, sizeof before.err_buffer), 0);
  EXPECT_EQ(TSP_GetLastError(), LAST_ERROR_VERIFICATION);
  const std::string first = error_text();
  // One slot of the ring stays unused, so the 20 queued entries leave one line for each of the
  // newest ERR_NUM_ERRORS - 1.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), ERR_NUM_ERRORS - 1);
  EXPECT_EQ(TSP_HaveError(), 0);
}

TEST(TspErrors, ShortBufferGivesZeroAndKeepsTheQueue) {
  TSP_ClearError();
  queue(3);
  int need = 0;
  ASSERT_EQ(TSP_GetErrorString(nullptr, &need), 1);
  std::string buf(static_cast<size_t>(need), 'x');
  // One byte too few must fail as a whole: the call returns 0, reports the full size in len and
  // writes no partial text. As the queue stays, a caller can try again with a larger buffer.
  int len = need - 1;
  EXPECT_EQ(TSP_GetErrorString(buf.data(), &len), 0);
  EXPECT_EQ(len, need);
  EXPECT_EQ(buf, std::string(static_cast<size_t>(need), 'x'));  // nothing written
  EXPECT_EQ(codes().size(), 3u);                                 // the queue stayed
}

TEST(TspErrors, EmptyQueueAndMissingLength) {
  TSP_ClearError();
  // Starting from 77 shows that the call really sets the length to 0. The missing length pointer
  // further down is refused without queuing an error.
  int len = 77;
  EXPECT_EQ(TSP_GetErrorString(nullptr, &len), 1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(TSP_GetErrorString(nullptr, nullptr), 0);
  EXPECT_EQ(TSP_HaveError(), 0);
  queue(1);
  TSP_SetLastError(LAST_ERROR_BAD_ARGUMENT);
  TSP_ClearError();
  EXPECT_EQ(TSP_HaveError(), 0);
  EXPECT_EQ(TSP_GetLastError(), LAST_ERROR_NONE);  // the last error went with the state
}

// ---- dump and memory ----

std::string libcrypto_dump(const Bytes& b) {
  ::BIO* m = ::BIO_new(::BIO_s_mem());
  ::BIO_dump(m, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
  // p is pointed at memory that belongs to the BIO, so the text must be copied before BIO_free.
  char* p = nullptr;
  const long n = ::BIO_ctrl(m, BIO_CTRL_INFO, 0, &p);
  std::string s(p, static_cast<size_t>(n));
  ::BIO_free(m);
  return s;
}

TEST(TspDump, HeaderThenBioDump) {
  // The dump prints 16 bytes to a row, so 15, 16 and 17 sit around a row's end, and 100 gives six
  // full rows and one of 4 bytes.
  for (size_t n : {1, 15, 16, 17, 64, 100}) {
    Bytes b(n);
    // Mixes printable and unprintable bytes, starting 5, 42, 79, 116, 153, so that the text column
    // is tested with both.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i * 37 + 5);
    char* d = TSP_Dump("nonce", b.data(), static_cast<int>(n));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d), std::to_string(static_cast<long>(CRYPTO_thread_id())) + ": nonce (" +
                                  std::to_string(n) + "):\n" + libcrypto_dump(b))
        << n;
    TSP_Free(d);
  }
  EXPECT_EQ(TSP_Dump("x", nullptr, 3), nullptr);
  // Empty data behind a valid pointer still gives the header line, whereas a null pointer with a
  // length gives no dump at all.
  char* d = TSP_Dump("empty", reinterpret_cast<const unsigned char*>(""), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d), std::to_string(static_cast<long>(CRYPTO_thread_id())) + ": empty (0):\n");
  TSP_ClearFree(d, static_cast<int>(std::strlen(d)));
  TSP_ClearFree(nullptr, 10);
  TSP_Free(nullptr);
}

// ---- conversions of the forwarders ----

TEST(TspVerifyFlags, MappedOntoTheIgnoreMask) {
  test::VctxPtr ctx(TSP_VerifyCtxNew());
  // Bit 0 becomes 0x8 and bit 1 becomes 0x1000, so 3 gives 0x1008; other bits are dropped, as 0xFF
  // shows. Each call replaces the earlier flags: the 0 after 0x1000 reads back as 0.
  const uint64_t rows[][2] = {{3, 0x1008}, {1, 0x8}, {2, 0x1000}, {0, 0}, {0xFFFFFFFC, 0}, {0xFF, 0x1008}};
  for (const auto& r : rows) {
    ASSERT_EQ(TSP_VerifyCtxSetFlags(ctx.get(), r[0]), 1);
    EXPECT_EQ(VERIFY_CTX_get_flags(ctx.get()), r[1]) << r[0];
    EXPECT_EQ(TSP_VerifyCtxGetFlags(ctx.get()), r[1]) << r[0];  // not mapped back
  }
  // Empties the queue so that the comparison below sees just the entry from the null context.
  codes();
  EXPECT_EQ(TSP_VerifyCtxSetFlags(nullptr, 1), 0);
  EXPECT_EQ(codes(), std::vector<Code>{Code(ERR_LIB_TSP, TSP_F_VERIFY_CTX_SET_FLAGS, TSP_R_MISSING_PARAMETER)});
}

std::string cert_text(const CERT* c, int format) {
  BUFFER* b = CERT_get(c, format);
  std::string s = b != nullptr ? std::string(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->length)) : "";
  BUFFER_free(b);
  return s;
}

// Asks for the size, then for the data, and trims to the length the second call reports. A failure
// gives an empty vector, which can't match a real encoding.
Bytes encoded_ex(const CERT_CTX* c, int encoding) {
  int len = 0;
  if (TSP_CertGetEncodedEx(c, nullptr, &len, encoding) != 1) return {};
  Bytes b(static_cast<size_t>(len));
  if (TSP_CertGetEncodedEx(c, b.data(), &len, encoding) != 1) return {};
  b.resize(static_cast<size_t>(len));
  return b;
}

TEST(TspCertEncoded, OnePemTwoTextElseDer) {
  CertCtx c = cert_ctx("tsa256");
  ASSERT_TRUE(c);
  const Bytes der = test::slurp(test::tsp_data_path("tsa256.der"));
  EXPECT_EQ(test::take(&TSP_CertGetEncoded, c.get()), der);
  for (int enc : {0, 3, 9, -1}) EXPECT_EQ(encoded_ex(c.get(), enc), der) << enc;
  const CERT* view = CERT_CTX_get_cert(c.get());
  // The interface's numbers differ from those of CERT_get: encoding 1 matches its format 2, and
  // encoding 2 its format 5.
  EXPECT_EQ(test::text_of(encoded_ex(c.get(), 1)), cert_text(view, 2));
  EXPECT_EQ(test::text_of(encoded_ex(c.get(), 1)).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(test::text_of(encoded_ex(c.get(), 2)), cert_text(view, 5));
  EXPECT_NE(test::text_of(encoded_ex(c.get(), 2)).find("Certificate:"), std::string::npos);
}

// Puts a test key straight into the context's pkey field. The result is empty if the key can't be
// loaded.
KeyCtx key_ctx(const char* stem) {
  KeyCtx k(TSP_PrivateKeyNew());
  PKEY* p = test::tsp_load_key(stem);
  if (!k || p == nullptr) return KeyCtx();
  k->pkey = p;
  return k;
}

TEST(TspCertKeyPair, PairOtherAndMissing) {
  CertCtx c = cert_ctx("tsa256");
  KeyCtx same = key_ctx("tsa256");
  KeyCtx other = key_ctx("tsa512");
  ASSERT_TRUE(c && same && other);
  // The queue must be empty here, because the last error expected after a mismatch depends on
  // whether the check itself queued an entry.
  codes();
  TSP_SetLastError(LAST_ERROR_NONE);
  EXPECT_EQ(TSP_CertPrivateKeyPair(c.get(), same.get()), 1);
  EXPECT_EQ(TSP_GetLastError(), LAST_ERROR_NONE);
  EXPECT_EQ(TSP_CertPrivateKeyPair(c.get(), other.get()), 0);
  // The soft rule: an entry the check queued turns the code into "internal".
  EXPECT_EQ(TSP_GetLastError(), ERR_peek_error() != 0 ? LAST_ERROR_INTERNAL : LAST_ERROR_DOMAIN_MISMATCH);
  codes();
  // Soft: an earlier last error stays.
  TSP_SetLastError(LAST_ERROR_FILE_READ);
  EXPECT_EQ(TSP_CertPrivateKeyPair(c.get(), other.get()), 0);
  EXPECT_EQ(TSP_GetLastError(), LAST_ERROR_FILE_READ);
  // These two contexts exist but hold no certificate and no key; the pair check treats them like
  // null pointers.
  CertCtx unread(TSP_CertNew());
  KeyCtx empty(TSP_PrivateKeyNew());
  const std::pair<CERT_CTX*, PKEY_CTX*> missing[] = {
      {nullptr, same.get()}, {c.get(), nullptr}, {unread.get(), same.get()}, {c.get(), empty.get()}};
  for (const auto& m : missing) {
    // Reset for each row, so that the code read afterwards can't be left over from the row before.
    TSP_SetLastError(LAST_ERROR_NONE);
    EXPECT_EQ(TSP_CertPrivateKeyPair(m.first, m.second), 0);
    EXPECT_EQ(TSP_GetLastError(), LAST_ERROR_BAD_ARGUMENT);
  }
  codes();
}

TEST(TspVersionGetters, NullOutGivesZero) {
  CertCtx c = cert_ctx("tsa256");
  ASSERT_TRUE(c);
  EXPECT_EQ(TSP_CertGetVersion(c.get(), nullptr), 0);
  int v = -7;
  EXPECT_EQ(TSP_CertGetVersion(c.get(), &v), 1);
  EXPECT_EQ(v, CERT_CTX_get_version(c.get()));
  test::Ptr<CRL_CTX, CRL_CTX_free> crl(TSP_CrlNew());
  EXPECT_EQ(TSP_CrlGetVersion(crl.get(), nullptr), 0);
  // The -7 shows that a failed call leaves the output untouched.
  v = -7;
  EXPECT_EQ(TSP_CrlGetVersion(crl.get(), &v), 0);  // nothing read
  EXPECT_EQ(v, -7);
  codes();
}

// ---- random generator ----

int busy_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  // Keeps calling update until it reports success; the limit makes a pool that never fills end in
  // a failure instead of a hang.
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}

TEST(TspRand, InitReadsThePseWhenNoGeneratorRuns) {
  // Tests in the same process may have left a generator running, and everything below depends on
  // starting without one.
  PSE_rand_close();
  RAND_set_rand_method(nullptr);
  RAND_set_entropy_gathering_cb(busy_gatherer);
  // mkdtemp writes the final name into this array, so it must be writable; the clean-up at the end
  // uses the same array.
  char tmpl[] = "/tmp/tsp_pseXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/pse";
  using Pse = test::Ptr<PSE_CTX, PSE_CTX_free>;
  {
    // The PSE is written by a context that is gone when the block ends, so the later read through
    // a fresh context has to come from disk.
    Pse w(TSP_PseNew());
    ASSERT_EQ(TSP_PseSetPath(w.get(), dir.c_str()), 1);
    ASSERT_EQ(TSP_PseGenerate(w.get()), 1);
    ASSERT_EQ(TSP_PseWrite(w.get()), 1);
  }
  // Any generator started while the PSE was made is shut down here; with one running, TSP_RandInit
  // would return 1 without reading the PSE.
  PSE_rand_close();
  RAND_set_rand_method(nullptr);
  EXPECT_EQ(TSP_RandInited(), 0);
  // With no generator running, the type still reports what PSE31_rand_type() gives, while
  // TSP_RandInited() gives 0.
  EXPECT_EQ(TSP_RandType(), PSE31_rand_type());
  EXPECT_EQ(TSP_RandInit(nullptr), 0);
  Pse r(TSP_PseNew());
  ASSERT_EQ(TSP_PseSetPath(r.get(), dir.c_str()), 1);
  ASSERT_EQ(TSP_RandInit(r.get()), 1);
  ASSERT_NE(PSE_CTX_get_pse(r.get()), nullptr);  // the PSE was read
  EXPECT_EQ(TSP_RandInited(), PSE_RAND_TYPE_GAMMA);
  EXPECT_EQ(TSP_RandType(), PSE_RAND_TYPE_GAMMA);
  // Running: nothing is read, not even a context without a path.
  Pse none(TSP_PseNew());
  EXPECT_EQ(TSP_RandInit(none.get()), 1);
  EXPECT_EQ(TSP_RandInit(nullptr), 1);
  // The key context takes the PSE the context holds.
  KeyCtx k(TSP_PrivateKeyNew());
  EXPECT_EQ(TSP_PrivateKeySetPse(k.get(), r.get()), 1);
  // The pointers are equal, so the key context refers to the same PSE object and not to a copy;
  // passing null below clears the field again.
  EXPECT_EQ(k->pse, PSE_CTX_get_pse(r.get()));
  EXPECT_EQ(TSP_PrivateKeySetPse(k.get(), nullptr), 1);
  EXPECT_EQ(k->pse, nullptr);
  k.reset();
  // Generator, method and gathering callback are process-wide, so they are cleared to keep
  // busy_gatherer from serving later tests.
  PSE_rand_close();
  RAND_set_rand_method(nullptr);
  RAND_set_entropy_gathering_cb(nullptr);
  std::filesystem::remove_all(tmpl);
  codes();
}

}  // namespace
}  // namespace vorna
