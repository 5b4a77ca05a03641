// The engine-made fixture of the PSE random state and a PSE keyed from it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "core/err.hpp"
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

// A test with the fixture and a PSE keyed from it.
class PseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = pse_fixture();
    ASSERT_EQ(fx_["blob"].size(), 36u);
    pse_ = make_pse(fx_["kek"]);
    ASSERT_NE(pse_, nullptr);
    ERR_clear_error();
  }
  void TearDown() override {
    PSE_free(pse_);
    ERR_clear_error();
  }
  // Opens a blob with the PSE, or an empty vector.
  Bytes open(const Bytes& blob) {
    Bytes out(32);
    if (PSE_read_opaque(pse_, blob.data(), out.data()) == nullptr) return {};
    return out;
  }
  std::map<std::string, Bytes> fx_;
  PSE* pse_ = nullptr;
};

}  // namespace vorna::test
