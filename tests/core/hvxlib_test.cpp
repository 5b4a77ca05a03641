/*
 * Covers the small helpers around library handles: the tag check, in-place byte reversal, the
 * printers for byte arrays, the version texts and the product name in a chosen character set.
 * Failures are read back from the error queue with drain_queue, and printed output is captured and
 * compared byte for byte.
 */
#include "core/hvxlib.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/core/queue_entries.hpp"
#include "core/lock.hpp"
#include "core/charset.hpp"
#include <string>

namespace vorna {

namespace {
class Hvxlib : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }
};
}  // namespace

TEST_F(Hvxlib, CheckTypeAcceptsOnlyItsTag) {
  // The check reads the first 8 bytes of a handle, so the tag has to be the first member.
  struct Handle {
    uint64_t tag;
    int payload;
  } h{0x3B790909, 7};
  EXPECT_EQ(HVX_check_type(&h, 0x3B790909), 1);
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);
}

TEST_F(Hvxlib, CheckTypeFailures) {
  // Bit 40 lies above the low 32 bits, so a comparison cut down to 32 bits would wrongly accept
  // this tag.
  uint64_t off_by_one_bit = 0x3B790909 ^ (1ULL << 40);
  struct Case {
    const void* handle;
    int reason;
    int line;
  } cases[] = {{&off_by_one_bit, 17, 119}, {nullptr, 35, 113}};
  for (const Case& c : cases) {
    // The last error stays set after the queue is drained, so it is cleared for the next case.
    CADB_clear_error();
    EXPECT_EQ(HVX_check_type(c.handle, 0x3B790909), 0);
    EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{89, 270, c.reason, "hvx_lib", c.line}}));
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  }
}

TEST_F(Hvxlib, Invert) {
  struct Case {
    std::vector<unsigned char> in, want;
  } cases[] = {
      {{1, 2, 3}, {3, 2, 1}}, {{1, 2, 3, 4}, {4, 3, 2, 1}}, {{9}, {9}}, {{}, {}},
  };
  // Taken by reference and not const, because the bytes are reversed in place inside the case
  // itself.
  for (Case& c : cases) {
    unsigned char* p = c.in.data();
    EXPECT_EQ(HVXLIB_invert(p, static_cast<int>(c.in.size())), p);
    EXPECT_EQ(c.in, c.want);
  }
  unsigned char two[2] = {1, 2};
  // A negative length leaves the bytes alone, and a null pointer comes back as null.
  HVXLIB_invert(two, -5);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(HVXLIB_invert(nullptr, 4), nullptr);
}

// Eight values go on a line, so the ninth opens a second one. The last value keeps its comma.
// Length 0 or a null pointer prints nothing at all, not even the frame, so the second capture
// holds the output of one call out of three.
TEST_F(Hvxlib, ArrayPrinters) {
  const unsigned char nine[9] = {0, 1, 2, 3, 4, 5, 6, 7, 0xAB};
  ::testing::internal::CaptureStdout();
  HVXLIB_display_c("k", nine, 9);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "unsigned char k[9] = {\n\t0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,\n\t0xab,\n};\n");
  ::testing::internal::CaptureStdout();
  HVXLIB_display_byte("k", nine, 2);
  HVXLIB_display_byte("k", nine, 0);
  HVXLIB_display_c("k", nullptr, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "byte[] k= {\n\t(byte)0x00,(byte)0x01,\n};\n");
}

TEST_F(Hvxlib, Display) {
  const unsigned char b[3] = {0xde, 0xad, 0x01};
  ::testing::internal::CaptureStdout();
  HVXLIB_display("lbl", b, 3);
  // The id is printed as a signed long, so the expectation needs the same cast for ids with the
  // top bit set.
  std::string want = std::to_string(static_cast<long>(CRYPTO_thread_id())) + ": lbl (3): dead01\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), want);
}

TEST_F(Hvxlib, VersionTexts) {
  // The compiler's form: "Mmm dd yyyy hh:mm:ss".
  EXPECT_EQ(std::strlen(HVXLIB_get_lastupdate()), 20u);
  EXPECT_EQ(HVXLIB_get_lastupdate()[11], ' ');
  EXPECT_STREQ(HVXLIB_get_copyright(), "Halvex 3.3");
}

}  // namespace vorna

namespace vorna {

TEST_F(Hvxlib, SubjectSignTool) {
  // The character set is a process-wide setting. The checks below do not end the test early, so
  // the last line still restores it after a failure.
  const int saved = X509_NAME_get_insymset();
  const std::string cp1251 = "\xD1\xCA\xC7\xC8\x20\x22\x48\x61\x6C\x76\x65\x78\x20\x33\x2E\x33\x22";
  X509_NAME_set_insymset(1);
  int len = 0;
  // A null buffer asks for the size only: 17 bytes in this character set plus the terminating 0.
  EXPECT_EQ(HVXLIB_get_subjectSignTool(nullptr, &len), 1);
  EXPECT_EQ(len, 18);
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  len = 18;
  EXPECT_EQ(HVXLIB_get_subjectSignTool(buf, &len), 1);
  EXPECT_EQ(std::string(buf, 18), cp1251 + std::string(1, '\0'));

  X509_NAME_set_insymset(5);
  len = 0;
  EXPECT_EQ(HVXLIB_get_subjectSignTool(nullptr, &len), 1);
  // The four Cyrillic letters take two bytes each here, so 8 + 13 = 21.
  EXPECT_EQ(len, 22);  // 21 UTF-8 bytes and the 0 byte
  std::memset(buf, 'x', sizeof buf);
  len = 21;  // one short: nothing written, the needed size returned
  EXPECT_EQ(HVXLIB_get_subjectSignTool(buf, &len), 0);
  EXPECT_EQ(len, 22);
  EXPECT_EQ(buf[0], 'x');
  // The refused call left 22 in len, so the same arguments now succeed.
  EXPECT_EQ(HVXLIB_get_subjectSignTool(buf, &len), 1);
  EXPECT_STREQ(buf, "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98 \"Halvex 3.3\"");

  EXPECT_EQ(HVXLIB_get_subjectSignTool(buf, nullptr), 0);
  // With character set 0 the call fails although 64 bytes would be ample.
  X509_NAME_set_insymset(0);
  len = 64;
  EXPECT_EQ(HVXLIB_get_subjectSignTool(buf, &len), 0);
  X509_NAME_set_insymset(saved);
}

}  // namespace vorna

namespace vorna {

// A row holds 16 bytes with a dash after the eighth. In the short second row the 14 missing bytes
// are padded with three columns each, so the text column stays aligned: 1 + 14 * 3 + 2 = 45
// spaces. Bytes 0x00 and 0x7f show as dots. Null data or length 0 prints no heading either.
TEST_F(Hvxlib, Dump) {
  const unsigned char b[18] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 0x00, 0x7F};
  ::testing::internal::CaptureStdout();
  HVXLIB_dump("key", b, 18);
  HVXLIB_dump("none", nullptr, 4);
  HVXLIB_dump("zero", b, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            std::string("key (18):\n") +
                "0000 - 30 31 32 33 34 35 36 37-38 39 61 62 63 64 65 66   0123456789abcdef\n" + "0010 - 00 7f" +
                std::string(1 + 14 * 3 + 2, ' ') + "..\n");
}

}  // namespace vorna
