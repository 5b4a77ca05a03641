// The CP1251 table paths give glibc iconv's results: every byte, every
// UCS-2 code point and malformed UTF-8.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/charset.hpp"
#include "core/err.hpp"

namespace vorna {
namespace {

// iconv's conversion, or "<fail>".
std::string by_iconv(const std::string& s, const char* from, const char* to) {
  char* out = nullptr;
  int n = 0;
  if (convert_encoding(s.data(), static_cast<int>(s.size()), from, &out, &n, to) < 0) {
    // Many inputs are meant to fail, so the queue is cleared to keep these expected errors from
    // piling up.
    ERR_clear_error();
    return "<fail>";
  }
  // The length is passed explicitly because UCS-2 output holds zero bytes, for example 00 61 for
  // "a".
  std::string r(out, static_cast<size_t>(n));
  std::free(out);
  return r;
}

using Conv = char* (*)(const char*, int, int*);
std::string by_table(Conv f, const std::string& s) {
  int n = -1;
  char* out = f(s.data(), static_cast<int>(s.size()), &n);
  // Failure gives the same marker as in by_iconv, so two refusals compare equal and a refusal on
  // one side alone shows as a mismatch.
  if (out == nullptr) {
    ERR_clear_error();
    return "<fail>";
  }
  std::string r(out, static_cast<size_t>(n));
  std::free(out);
  return r;
}

// Encodes a code point up to 0xFFFF; 0x410 becomes D0 90. Surrogates are not excluded: 0xD800
// becomes ED A0 80, which is not valid UTF-8, and that lets the loop below compare how both sides
// treat it.
std::string utf8_of(unsigned cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(CharsetCp1251, EveryByteAsIconv) {
  for (int b = 0; b < 256; ++b) {
    // The neighbours show that the conversion goes on correctly after the tested byte.
    const std::string s = std::string("a") + static_cast<char>(b) + "z";
    EXPECT_EQ(by_table(ansi2utf8, s), by_iconv(s, "CP1251", "UTF-8")) << b;
    EXPECT_EQ(by_table(ansi2unicode, s), by_iconv(s, "CP1251", "UCS-2BE")) << b;
  }
}

TEST(CharsetCp1251, EveryCodePointAsIconv) {
  for (unsigned cp = 0; cp < 0x10000; ++cp) {
    const std::string u = utf8_of(cp);
    ASSERT_EQ(by_table(utf82ansi, u), by_iconv(u, "UTF-8", "CP1251")) << std::hex << cp;
    // High byte first, as UCS-2BE requires: 0x0410 is 04 10.
    const std::string w{static_cast<char>(cp >> 8), static_cast<char>(cp & 0xFF)};
    ASSERT_EQ(by_table(unicode2ansi, w), by_iconv(w, "UCS-2BE", "CP1251")) << std::hex << cp;
  }
}

TEST(CharsetCp1251, MalformedInputFailsAsIconv) {
  // Overlong forms come first, then a cut-off lead byte, a stray continuation byte and a lead byte
  // followed by ASCII. Next are a surrogate, sequences of four and five bytes, and a good
  // character followed by half of one. "ok" is the control that must succeed.
  const char* kCases[] = {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xD0", "\x80", "\xD0\x41",
                          "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
                          "\xD0\x90\xD0", "ok"};
  for (const char* c : kCases) EXPECT_EQ(by_table(utf82ansi, c), by_iconv(c, "UTF-8", "CP1251")) << c;
  // One whole UCS-2 unit and half of another: the complete first character must not be returned as
  // a partial result.
  EXPECT_EQ(by_table(unicode2ansi, std::string("\x04\x10\x04", 3)), "<fail>");
  EXPECT_EQ(by_iconv(std::string("\x04\x10\x04", 3), "UCS-2BE", "CP1251"), "<fail>");
  EXPECT_EQ(by_table(utf82ansi, ""), "");
}

}  // namespace
}  // namespace vorna
