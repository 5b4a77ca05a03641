// Hex texts of the tests: parsing expected values and printing results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna::test {

using Bytes = std::vector<unsigned char>;

// Parses pairs of hex digits; spaces are skipped and "-" stands for no bytes.
inline Bytes unhex(std::string_view h) {
  Bytes b;
  if (h == "-") return b;
  std::string d;
  for (char c : h)
    if (c != ' ') d += c;
  for (size_t i = 0; i + 1 < d.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(d.substr(i, 2), nullptr, 16)));
  return b;
}

// Lower-case hex of n bytes.
inline std::string hex(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

}  // namespace vorna::test
