// Helpers of the hash tests: hex texts, the generated messages of the engine
// fixtures and the fixture files themselves.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/hex.hpp"

namespace vorna::testing {

using test::hex;
using test::unhex;

inline std::string reversed_hex(const std::string& hex) {
  std::string s;
  for (size_t i = hex.size(); i >= 2; i -= 2) s += hex.substr(i - 2, 2);
  return s;
}

// Message n of tools/gen_hash_fixtures.sh.
inline std::vector<uint8_t> fixture_message(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// The "<length> <hex>" lines of a fixture in tests/data.
inline std::vector<std::pair<size_t, std::string>> read_fixture(const std::string& name) {
  std::vector<std::pair<size_t, std::string>> rows;
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/" + name);
  size_t n;
  std::string hex;
  while (in >> n >> hex) rows.emplace_back(n, hex);
  return rows;
}

}  // namespace vorna::testing
