// Shared pieces of the master-key and KEK tests: a generator for keys (the
// operating system's source, not a pseudo one), the engine-made PSE fixture,
// memory streams and temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "keystore/pse_rand.hpp"
#include "keystore/pse_record.hpp"
#include "tests/support/hex.hpp"

namespace vorna::test {

inline int os_bytes(unsigned char* buf, int num) { return os_random_bytes(buf, static_cast<size_t>(num)) ? num : 0; }
inline const RAND_METHOD os_rand_meth = {nullptr, os_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

using PsePtr = std::unique_ptr<PSE, decltype(&PSE_free)>;
inline PsePtr own(PSE* p) { return PsePtr(p, PSE_free); }
using BioPtr = std::unique_ptr<::BIO, decltype(&::BIO_free)>;
inline BioPtr mem_bio(const Bytes& in = {}) {
  BioPtr b(::BIO_new(BIO_s_mem()), ::BIO_free);
  if (!in.empty()) ::BIO_write(b.get(), in.data(), static_cast<int>(in.size()));
  return b;
}
inline Bytes bio_bytes(::BIO* b) {
  char* p = nullptr;
  long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  return n > 0 ? Bytes(p, p + n) : Bytes();
}

inline std::string data_path(const std::string& name) { return std::string(VORNA_TEST_DATA) + "/" + name; }
inline Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
inline void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The engine-made PSE of tests/data/pse_mkey (S-box id 32).
struct MkeyFixture {
  Bytes mk, masks, kek_opq;
  std::map<std::string, Bytes> v;  // mkey, kek, secret, wrap
  MkeyFixture() {
    mk = read_bytes(data_path("pse_mkey/mk.db3"));
    masks = read_bytes(data_path("pse_mkey/masks.db3"));
    kek_opq = read_bytes(data_path("pse_mkey/kek.opq"));
    std::ifstream f(data_path("pse_mkey/vectors.txt"));
    std::string line;
    while (std::getline(f, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = unhex(line.substr(eq + 1));
    }
  }
};

// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/vorna_pse_XXXXXX";
    if (::mkdtemp(t) != nullptr) path_ = t;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf " + path_).c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Tests that draw keys: the operating system's generator installed, nothing
// queued.
class KeyedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PSE_rand_close();
    RAND_set_rand_method(&os_rand_meth);
    ERR_clear_error();
  }
  void TearDown() override {
    RAND_set_rand_method(nullptr);
    ERR_clear_error();
  }
  MkeyFixture fx_;
};

}  // namespace vorna::test
