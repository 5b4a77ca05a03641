// The engine-made fixture of the PSE random state and a PSE keyed from it.
#pragma once

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "keystore/pse_record.hpp"
#include "symmetric/gost89.hpp"
#include "tests/support/hex.hpp"

namespace vorna::test {

// The name=hex lines of tests/data/pse_rand_opq.txt.
inline std::map<std::string, Bytes> pse_fixture() {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/pse_rand_opq.txt");
  std::map<std::string, Bytes> m;
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = unhex(line.substr(eq + 1));
  }
  return m;
}

// A PSE whose key-encryption key is the fixture's, with the CryptoPro A S-box.
inline PSE* make_pse(const Bytes& kek) {
  PSE* p = PSE_new();
  if (p == nullptr) return nullptr;
  std::memcpy(p->sbox, CP_GOSTE_get_sbox_A(), 64);
  if (!GOSTE_KEY_init(&p->kek, kek.data())) {
    PSE_free(p);
    return nullptr;
  }
  return p;
}

}  // namespace vorna::test
