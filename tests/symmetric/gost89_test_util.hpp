// Helpers of the GOST 28147-89 tests.
#pragma once

#include <fstream>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/openssl.hpp"
#include "tests/support/hex.hpp"
#include "symmetric/gost89.hpp"

namespace vorna::g89test {

using test::Bytes;

using test::hex;
using test::unhex;

// The GOST 28147-89 TestParamSet of RFC 4357: not one of the known sets.
inline const unsigned char* test_param_sbox() {
  // Decoded once on the first call and kept for the whole run, so callers may hold the returned
  // pointer.
  static const Bytes s = unhex(
      "c4ed83c99298fe6bffbe655ce52cb920895716b311f398063079c097a81a5dd52e01da3473d53be84bc2777edc64acaf6da602f107"
      "4fe14aba302f12568b448d");
  return s.data();
}

// Fixture set letters of gost89_engine.txt.
inline const unsigned char* sbox_of(const std::string& s) {
  if (s == "A") return CP_GOSTE_get_sbox_A();
  if (s == "B") return CP_GOSTE_get_sbox_B();
  if (s == "C") return CP_GOSTE_get_sbox_C();
  if (s == "D") return CP_GOSTE_get_sbox_D();
  if (s == "Z") return TC26_GOSTE_get_sbox_B();
  if (s == "T") return test_param_sbox();
  return nullptr;
}

struct Vector {
  std::string kind, set;
  Bytes key, iv, in, out;
};

inline std::vector<Vector> engine_vectors() {
  std::vector<Vector> v;
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/gost89_engine.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string k, s, key, iv, in, out;
    // A line with fewer than six fields, such as a blank one, is skipped, and an unreadable file
    // gives an empty vector, so a caller has to check the count itself.
    if (!(ss >> k >> s >> key >> iv >> in >> out)) continue;
    v.push_back({k, s, unhex(key), unhex(iv), unhex(in), unhex(out)});
  }
  return v;
}

// The packed codes of the calling thread's queue, oldest first; empties it.
inline std::vector<unsigned long> drain_errors() {
  std::vector<unsigned long> e;
  while (unsigned long c = ERR_get_error()) e.push_back(c);
  return e;
}

// Reads four bytes, least significant first: 01 02 03 04 gives 0x04030201. The casts come before
// the shifts so that p[3] << 24 cannot reach the sign bit of an int.
inline uint32_t gost89_load(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A fresh context that frees itself.
struct Ctx {
  GOSTE* c = GOSTE_new();
  ~Ctx() { GOSTE_free(c); }
  GOSTE* operator->() const { return c; }
  operator GOSTE*() const { return c; }
};

// The documented procedure for the toolkit's own sets (symmetric/gost89_sbox.cpp).
inline Bytes own_sbox(const std::string& name) {
  Bytes stream;
  size_t at = 0;
  uint32_t counter = 0;
  // Hands out the bytes of SHA-256(name || 0 || counter), with the counter as four big-endian
  // bytes, and hashes again with the next counter once 32 bytes are used up.
  auto next = [&]() -> int {
    if (at == stream.size()) {
      Bytes in(name.begin(), name.end());
      in.push_back(0);
      for (int i = 3; i >= 0; i--) in.push_back(static_cast<unsigned char>(counter >> (8 * i)));
      counter++;
      unsigned char md[32];
      ::SHA256(in.data(), in.size(), md);
      stream.insert(stream.end(), md, md + 32);
    }
    return stream[at++];
  };
  int k[8][16];
  for (auto& p : k) {
    for (int i = 0; i < 16; i++) p[i] = i;
    for (int i = 15; i >= 1; i--) {
      int n = i + 1, b;
      // Drops bytes that would favour small remainders: for n = 7 the limit is 256 - 4 = 252, so
      // 252 to 255 are drawn again.
      do b = next(); while (b >= 256 - 256 % n);
      std::swap(p[i], p[b % n]);
    }
  }
  Bytes out(64);
  // Byte 4 * kk + i packs two rows: out[13] takes k[2][3] as its low half and k[3][3] as its high
  // half.
  for (int kk = 0; kk < 16; kk++)
    for (int i = 0; i < 4; i++) out[4 * kk + i] = static_cast<unsigned char>(k[2 * i][kk] | k[2 * i + 1][kk] << 4);
  return out;
}

}  // namespace vorna::g89test
