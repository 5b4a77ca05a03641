// Helpers of the certificate tests: fixtures of tests/data/certs, encodings,
// the keys of the fixtures as EVP_PKEY records (GOST ones from the private
// value the engine printed, RSA ones by libcrypto's reader), and a run of the
// openssl command.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "certmodel/x509.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/publickey/ecgost_test_util.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace x509cert {

using X509Ptr = Ptr<X509, X509_free>;
using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;

inline std::string cert_path(const std::string& name) { return std::string(VORNA_TEST_DATA) + "/certs/" + name; }

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline Bytes cert_file(const std::string& name) { return read_file(cert_path(name)); }

inline void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes cert_der(X509* x) {
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  Bytes b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  EXPECT_EQ(i2d_X509(x, &p), n);
  EXPECT_EQ(p, b.data() + b.size());
  return b;
}

// Decodes the whole of der from an exactly sized heap copy.
inline X509* decode_cert(const Bytes& der) {
  HeapCopy buf(der);
  const unsigned char* p = buf.data();
  X509* x = d2i_X509(nullptr, &p, buf.size());
  if (x != nullptr) {
    EXPECT_EQ(p, buf.data() + buf.size());
  }
  return x;
}

struct KeySpec {
  const char* name;     // file stem: NAME.d.txt or NAME.key.der
  int type;             // key type NID (0: RSA from DER)
  const ECURVE_PARAMS* (*curve)();
};

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The fixture key NAME as a record holding the private and public parts.
inline EVP_PKEY* load_key(const KeySpec& k) {
  EVP_PKEY* key = EVP_PKEY_new();
  if (key == nullptr) return nullptr;
  if (k.type == NID_RSAEncryption) {
    Bytes der = cert_file(std::string(k.name) + ".key.der");
    const unsigned char* p = der.data();
    ::RSA* rsa = ::d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (rsa == nullptr || EVP_PKEY_assign(key, NID_RSAEncryption, rsa) != 1) {
      ::RSA_free(rsa);
      EVP_PKEY_free(key);
      return nullptr;
    }
    return key;
  }
  Bytes d = cert_file(std::string(k.name) + ".d.txt");
  KeyPtr ec = key_from_hex(k.curve(), trim(std::string(d.begin(), d.end())));
  if (!ec || EVP_PKEY_assign(key, k.type, ec.get()) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  ec.release();
  return key;
}

// Output and exit status of a shell command (stderr joined).
inline int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  const int rc = ::pclose(f);
  if (out != nullptr) *out = s;
  return rc;
}

// The Java checker (tests/certmodel/java/X509Check.java: JDK parsing and RSA
// checks, Bouncy Castle GOST checks), compiled once into a private
// directory; "" when javac or the Bouncy Castle jars are missing.
inline const char* kBcClassPath = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";

inline const std::string& java_dir() {
  static const std::string dir = [] {
    if (run("javac -version") != 0 ||
        run("test -r /usr/share/java/bcprov.jar -a -r /usr/share/java/bcpkix.jar -a -r /usr/share/java/bcutil.jar") != 0)
      return std::string();
    char tmpl[] = "/tmp/vorna_x509check_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string();
    const std::string cmd = std::string("javac -cp ") + kBcClassPath + " -d " + tmpl + " " VORNA_TEST_DATA
                            "/../certmodel/java/X509Check.java";
    return run(cmd) == 0 ? std::string(tmpl) : std::string();
  }();
  return dir;
}

// Runs the checker with the arguments; its exit status, the output in *out.
inline int java_check(const std::string& args, std::string* out) {
  return run("java -cp " + java_dir() + ":" + kBcClassPath + " X509Check " + args, out);
}

// A DER element: tag byte, definite length, content.
inline Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace x509cert
}  // namespace vorna::test
