// Helpers of the time-stamp tests: owning pointers, buffer-protocol reads,
// a private directory, and openssl runs with the GOST engine loaded from a
// configuration file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>

#include "appservices/tsp_sign.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace tsp {

using ReqPtr = Ptr<TIME_STAMP_REQ, TIME_STAMP_REQ_free>;
using RespPtr = Ptr<TIME_STAMP_RESP, TIME_STAMP_RESP_free>;
using MiPtr = Ptr<MESSAGE_IMPRINT, MESSAGE_IMPRINT_free>;
using TstPtr = Ptr<TST_INFO, TST_INFO_free>;
using TokenPtr = Ptr<TIME_STAMP_TOKEN, TIME_STAMP_TOKEN_free>;
using VctxPtr = Ptr<VERIFY_CTX, VERIFY_CTX_free>;

// Runs a buffer-protocol getter twice (size, then bytes); empty on failure.
template <class Obj, class B>
Bytes take(int (*get)(Obj, B*, int*), std::type_identity_t<Obj> o, bool* ok = nullptr) {
  int n = 0;
  bool good = get(o, nullptr, &n) == 1 && n >= 0;
  Bytes out(static_cast<size_t>(good ? n : 0) + 1);
  if (good) good = get(o, reinterpret_cast<B*>(out.data()), &n) == 1;
  if (ok != nullptr) *ok = good;
  out.resize(good ? static_cast<size_t>(n) : 0);
  return out;
}
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
inline void spill(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline const std::string& tsp_dir() {
  static const std::string d = [] {
    char t[] = "/tmp/vorna_tsp_XXXXXX";
    return ::mkdtemp(t) != nullptr ? std::string(t) : std::string("/tmp");
  }();
  return d;
}

// An openssl configuration loading the GOST engine, with a [tsa] section
// for `ts -reply` whose extra lines are given.
inline std::string engine_conf(const std::string& name, const std::string& tsa_lines = "") {
  const std::string path = tsp_dir() + "/" + name + ".cnf";
  std::ofstream f(path);
  f << "openssl_conf = oc\n[oc]\nengines = eng\n[eng]\ngost = g\n[g]\ndefault_algorithms = ALL\n"
    << "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\n" << tsa_lines;
  return path;
}

// Output (stderr joined) and exit status of a shell command.
inline int run_cmd(const std::string& cmd, std::string* out = nullptr) {
  std::string o;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
  const int rc = pclose(p);
  if (out != nullptr) *out = o;
  return rc;
}

}  // namespace tsp
}  // namespace vorna::test
