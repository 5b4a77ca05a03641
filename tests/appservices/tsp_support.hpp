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
#include "certmodel/cert_split.hpp"
#include "keystore/pkey.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/messages/pk7_fixtures.hpp"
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

// A file of the time-stamp fixtures.
inline std::string tsp_data_path(const std::string& name) { return std::string(VORNA_TEST_DATA) + "/tsp/" + name; }

// The fixtures' certificate <stem>.der and key <stem>.key.pem (the engine's
// PKCS#8 form, read in its INTEGER form).
inline CERT* tsp_load_cert(const std::string& stem) {
  const Bytes der = slurp(tsp_data_path(stem + ".der"));
  return CERT_read_buffer(1, der.data(), static_cast<int>(der.size()), 0);
}

inline PKEY* tsp_load_key(const std::string& stem) {
  const Bytes pem = slurp(tsp_data_path(stem + ".key.pem"));
  std::string b64;
  const std::string text(pem.begin(), pem.end());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(at, end - at);
    if (!l.empty() && l[0] != '-') b64 += l;
    at = end + 1;
  }
  Bytes der(b64.size());
  const int n = ::EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
  if (n <= 0) return nullptr;
  size_t pad = 0;
  while (pad < 2 && b64[b64.size() - 1 - pad] == '=') ++pad;
  der.resize(static_cast<size_t>(n) - pad);
  const Bytes p8 = engine_p8_to_integer_form(der);
  KeyPtr evp(EVP_PKEY_read_buffer(p8.data(), static_cast<int>(p8.size()), nullptr, nullptr, nullptr));
  return evp ? PKEY_split(evp.get(), nullptr, -1) : nullptr;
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
