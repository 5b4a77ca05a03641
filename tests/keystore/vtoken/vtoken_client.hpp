// Test side of the vtoken module: loads libvtoken.so by path, drives it
// through its C_GetFunctionList and vtoken_control, and runs the openssl
// command with the GOST engine as the independent peer.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "vtoken.h"

namespace vtoken_test {

using Bytes = std::vector<unsigned char>;
using vorna::test::hex;
using vorna::test::unhex;

constexpr CK_SLOT_ID kSlot0 = VTOKEN_SLOT_BASE;

// f is null when the library does not load or C_GetFunctionList is absent or fails, so a null
// p11() is the sign SetUp looks for before it touches the module.
struct Module {
  void* handle = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  CK_RV (*control)(const char*, char*, size_t) = nullptr;

  static Module& get() {
    // The lambda runs once, on the first call; a failed load is kept and not retried. The handle
    // is not closed here, so the function pointers stay valid.
    static Module m = [] {
      Module x;
      x.handle = ::dlopen(VTOKEN_MODULE, RTLD_NOW);
      if (x.handle == nullptr) return x;
      x.control = reinterpret_cast<CK_RV (*)(const char*, char*, size_t)>(::dlsym(x.handle, "vtoken_control"));
      auto gfl = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(::dlsym(x.handle, "C_GetFunctionList"));
      if (gfl == nullptr || gfl(&x.f) != CKR_OK) x.f = nullptr;
      return x;
    }();
    return m;
  }
};

inline CK_FUNCTION_LIST* p11() { return Module::get().f; }

// Runs control commands; the answer of the last query.
inline std::string ctl(const std::string& cmd) {
  // Zeroed so that a command without an answer yields an empty string. An answer longer than 255
  // characters comes back as CKR_BUFFER_TOO_SMALL and fails the expectation.
  char reply[256] = {};
  CK_RV rv = Module::get().control(cmd.c_str(), reply, sizeof reply);
  EXPECT_EQ(rv, CKR_OK) << cmd;
  return reply;
}
// Meant for queries such as "sessions" or "calls C_Sign". std::stoul throws on an empty answer, so
// a command that replies nothing ends in an exception.
inline unsigned long ctl_number(const std::string& cmd) { return std::stoul(ctl(cmd)); }

// Attribute template building.
struct Tmpl {
  std::vector<Bytes> values;
  std::vector<CK_ATTRIBUTE> attrs;
  Tmpl& add(CK_ATTRIBUTE_TYPE t, const Bytes& v) {
    values.push_back(v);
    // pValue stays null until data() runs. A pointer taken here would still aim at the source's
    // buffers after a Tmpl is copied, which can happen because find() takes one by value.
    attrs.push_back({t, nullptr, v.size()});
    return *this;
  }
  Tmpl& ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return add(t, b);
  }
  // One byte, since Object::flag in the module reads a value of another size as false.
  Tmpl& flag(CK_ATTRIBUTE_TYPE t, bool v) { return add(t, Bytes{static_cast<unsigned char>(v)}); }
  Tmpl& text(CK_ATTRIBUTE_TYPE t, const std::string& s) { return add(t, Bytes(s.begin(), s.end())); }
  // Call this after the last add(): a later one may reallocate attrs and leave the returned
  // pointer dangling.
  CK_ATTRIBUTE* data() {
    for (std::size_t i = 0; i < attrs.size(); ++i)
      attrs[i].pValue = values[i].empty() ? nullptr : values[i].data();
    return attrs.data();
  }
  CK_ULONG size() const { return attrs.size(); }
};

// One kind of GOST key on one curve.
struct KeyCase {
  std::string name;
  CK_MECHANISM_TYPE gen, sign, derive;
  CK_KEY_TYPE key_type;
  Bytes curve;       // DER of the curve OID
  Bytes digest;      // DER of the digest parameter OID
  const char* oid;   // dotted curve OID
  const char* alg;   // the engine's algorithm name
  Bytes spki_alg;    // DER of the key algorithm OID
  std::size_t half;  // bytes of a coordinate
};

// Builds 14 cases: five curves for g2001, the same five plus TC26A for g2012_256, and three for
// g2012_512. The split matches curve_allowed() in the module, so a new curve here also needs an
// entry in kCurves and a place in those ranges.
inline std::vector<KeyCase> key_cases() {
  const Bytes d94 = unhex("06072a850302021e01"), d256 = unhex("06082a85030701010202"),
              d512 = unhex("06082a85030701010203");
  const Bytes a2001 = unhex("06062a8503020213"), a256 = unhex("06082a85030701010101"),
              a512 = unhex("06082a85030701010102");
  struct C {
    const char* n;
    const char* der;
    const char* oid;
  };
  const C cp[] = {{"CryptoProA", "06072a850302022301", "1.2.643.2.2.35.1"},
                  {"CryptoProB", "06072a850302022302", "1.2.643.2.2.35.2"},
                  {"CryptoProC", "06072a850302022303", "1.2.643.2.2.35.3"},
                  {"CryptoProXchA", "06072a850302022400", "1.2.643.2.2.36.0"},
                  {"CryptoProXchB", "06072a850302022401", "1.2.643.2.2.36.1"}};
  std::vector<KeyCase> v;
  for (const C& c : cp)
    v.push_back({(std::string("g2001_") + c.n), CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKM_GOSTR3410_DERIVE,
                 CKK_GOSTR3410, unhex(c.der), d94, c.oid, "gost2001", a2001, 32});
  for (const C& c : cp)
    v.push_back({(std::string("g2012_256_") + c.n), CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410,
                 VT_CKM_GOSTR3410_2012_DERIVE, CKK_GOSTR3410, unhex(c.der), d256, c.oid, "gost2012_256", a256, 32});
  // Outside the loop because g2001 does not take this curve: it has index 5 in the module's table,
  // and curve_allowed() stops at 4 for that kind.
  v.push_back({"g2012_256_TC26A", CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, VT_CKM_GOSTR3410_2012_DERIVE,
               CKK_GOSTR3410, unhex("06092a8503070102010101"), d256, "1.2.643.7.1.2.1.1.1", "gost2012_256", a256, 32});
  const C tc[] = {{"TC26A", "06092a8503070102010201", "1.2.643.7.1.2.1.2.1"},
                  {"TC26B", "06092a8503070102010202", "1.2.643.7.1.2.1.2.2"},
                  {"TC26C", "06092a8503070102010203", "1.2.643.7.1.2.1.2.3"}};
  for (const C& c : tc)
    v.push_back({(std::string("g2012_512_") + c.n), VT_CKM_GOSTR3410_512_KEY_PAIR_GEN, VT_CKM_GOSTR3410_512,
                 VT_CKM_GOSTR3410_2012_DERIVE, VT_CKK_GOSTR3410_512, unhex(c.der), d512, c.oid, "gost2012_512", a512,
                 64});
  return v;
}

// ---- DER and files ----

inline Bytes der(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  std::size_t n = content.size();
  // The length is one byte below 128, 81 plus one byte below 256, and otherwise 82 plus two bytes,
  // high byte first. Content of 67 bytes gives 43, 132 gives 81 84, and 300 gives 82 01 2C.
  // Content must stay below 65536 bytes to fit.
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

// SubjectPublicKeyInfo of a public point in the token's form (X then Y little-endian).
inline Bytes spki_of(const KeyCase& c, const Bytes& point) {
  Bytes alg = der(0x30, cat({c.spki_alg, der(0x30, cat({c.curve, c.digest}))}));
  // The leading zero is the BIT STRING's count of unused bits. A 64-byte point becomes 04 40 plus
  // the point, 66 bytes, and 67 with the zero.
  Bytes bits = cat({Bytes{0}, der(0x04, point)});
  return der(0x30, cat({alg, der(0x03, bits)}));
}

inline std::string temp_dir() {
  static std::string d = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr ? t : "/tmp") + "/vtokenXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* r = ::mkdtemp(buf.data());
    if (r == nullptr) return std::string("/tmp");
    // Static because the atexit handler takes no arguments and runs after this lambda's locals are
    // gone.
    static char made[512];
    std::snprintf(made, sizeof made, "rm -rf '%s'", r);
    std::atexit([] { (void)std::system(made); });
    return std::string(r);
  }();
  return d;
}
inline std::string path(const std::string& name) { return temp_dir() + "/" + name; }

inline void write_file(const std::string& name, const Bytes& b) {
  std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes read_file(const std::string& name) {
  std::ifstream f(path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command in the temporary directory; its exit status.
inline int run(const std::string& cmd) {
  std::string c = "cd '" + temp_dir() + "' && " + cmd + " >/dev/null 2>&1";
  int st = std::system(c.c_str());
  // -1 stands for a command that did not exit normally, such as one killed by a signal; it cannot
  // clash with a real status, which is 0 to 255.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
// Its standard output.
inline std::string output(const std::string& cmd) {
  std::string c = "cd '" + temp_dir() + "' && " + cmd + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(c.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// ---- the fixture ----

// Each test starts from the module's start state with the library initialised
// and one read-write session on the token.
class VtokenTest : public ::testing::Test {
 protected:
  CK_SESSION_HANDLE s = 0;

  // "reset" keeps the module's initialised flag, which is why CKR_CRYPTOKI_ALREADY_INITIALIZED is
  // accepted after it. A failed ASSERT here makes googletest skip the test body but still run
  // TearDown.
  void SetUp() override {
    ASSERT_NE(p11(), nullptr) << "cannot load " << VTOKEN_MODULE << ": " << ::dlerror();
    ctl("reset");
    CK_RV rv = p11()->C_Initialize(nullptr);
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) << rv;
    ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  }
  void TearDown() override {
    // TearDown also follows a SetUp that could not load the module, and then there is no function
    // to call.
    if (p11() != nullptr) {
      p11()->C_Finalize(nullptr);
      ctl("reset");
    }
  }

  CK_RV login(CK_SESSION_HANDLE h, const std::string& pin = VTOKEN_USER_PIN, CK_USER_TYPE who = CKU_USER) {
    return p11()->C_Login(h, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }

  // A key pair of the case with CKA_SIGN, CKA_DERIVE and CKA_UNWRAP, named id.
  void keypair(const KeyCase& c, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv, const std::string& id = "k1",
               bool token = false) {
    Tmpl pt, kt;
    pt.flag(CKA_TOKEN, token).flag(CKA_VERIFY, true).add(CKA_GOSTR3410_PARAMS, c.curve).text(CKA_ID, id);
    // The 256-bit kinds share a key type and a generation mechanism, so the digest parameter is
    // what tells 2001 from 2012 here. The 512-bit key type goes without it.
    if (c.key_type == CKK_GOSTR3410) pt.add(CKA_GOSTR3411_PARAMS, c.digest);
    kt.flag(CKA_TOKEN, token).flag(CKA_PRIVATE, true).flag(CKA_SIGN, true).flag(CKA_DERIVE, true)
        .flag(CKA_UNWRAP, true).text(CKA_ID, id);
    CK_MECHANISM m = {c.gen, nullptr, 0};
    // A failure returns from this helper, not from the test that called it, so a test should check
    // HasFatalFailure() before it uses the handles.
    ASSERT_EQ(p11()->C_GenerateKeyPair(s, &m, pt.data(), pt.size(), kt.data(), kt.size(), &pub, &priv), CKR_OK);
  }

  Bytes attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, CK_RV* rv_out = nullptr) {
    // The first call, with a null pointer, asks for the length and the second fetches the value.
    // An empty result can be a failure or an empty value; pass rv_out to tell them apart.
    CK_ATTRIBUTE a = {t, nullptr, 0};
    CK_RV rv = p11()->C_GetAttributeValue(s, o, &a, 1);
    if (rv_out != nullptr) *rv_out = rv;
    if (rv != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    rv = p11()->C_GetAttributeValue(s, o, &a, 1);
    if (rv_out != nullptr) *rv_out = rv;
    return v;
  }

  // Gives an empty list both when the search cannot start and when nothing matches. Handles arrive
  // in batches of up to eight until a batch is empty: 11 matches take calls that return 8, 3 and
  // 0.
  std::vector<CK_OBJECT_HANDLE> find(Tmpl t, CK_SESSION_HANDLE h = 0) {
    if (h == 0) h = s;
    std::vector<CK_OBJECT_HANDLE> out;
    if (p11()->C_FindObjectsInit(h, t.data(), t.size()) != CKR_OK) return out;
    CK_OBJECT_HANDLE buf[8];
    CK_ULONG n = 0;
    while (p11()->C_FindObjects(h, buf, 8, &n) == CKR_OK && n > 0) out.insert(out.end(), buf, buf + n);
    // Closes the search, so that the session is free for the next C_FindObjectsInit.
    p11()->C_FindObjectsFinal(h);
    return out;
  }

  CK_RV sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const Bytes& in, Bytes& sig, CK_SESSION_HANDLE h = 0) {
    if (h == 0) h = s;
    CK_MECHANISM m = {mech, nullptr, 0};
    if (CK_RV rv = p11()->C_SignInit(h, &m, key); rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    // A null output asks for the length and leaves the operation open, so the second C_Sign works
    // on the same C_SignInit. sig is untouched if either of these first two calls fails.
    if (CK_RV rv = p11()->C_Sign(h, const_cast<CK_BYTE_PTR>(in.data()), in.size(), nullptr, &n); rv != CKR_OK) return rv;
    sig.assign(n, 0);
    CK_RV rv = p11()->C_Sign(h, const_cast<CK_BYTE_PTR>(in.data()), in.size(), sig.data(), &n);
    sig.resize(n);
    return rv;
  }

  CK_TOKEN_INFO token_info(CK_SLOT_ID slot = kSlot0) {
    CK_TOKEN_INFO ti;
    std::memset(&ti, 0, sizeof ti);
    EXPECT_EQ(p11()->C_GetTokenInfo(slot, &ti), CKR_OK);
    return ti;
  }

  CK_STATE session_state(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO si;
    std::memset(&si, 0, sizeof si);
    EXPECT_EQ(p11()->C_GetSessionInfo(h, &si), CKR_OK);
    return si.state;
  }
};

}  // namespace vtoken_test
