// SoftHSM2 as the real token of the token-layer tests.
//
// The first use in a process makes a token directory of its own under the
// temporary directory, points SOFTHSM2_CONF at a configuration naming it and
// creates the tokens with softhsm2-util, before the module is first loaded
// (SoftHSM reads its tokens at C_Initialize). The system's tokens are never
// touched. CTest puts SoftHSM's module directory on the library path; run by
// hand, the module is opened once by its full path so that "softhsm2" then
// finds the loaded copy.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keystore/pkcs11/pkcs11_attr.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "keystore/pkcs11/pkcs11_registry.hpp"
#include "tests/support/peers.hpp"

namespace vorna::test {

struct SoftHsmToken {
  const char* label;
  const char* pin;  // UTF-8
};

// The tokens of every run; each test that changes a token's state has its own.
inline constexpr SoftHsmToken kTokens[] = {
    {"test token", "1234"},                                          // objects, status, login
    {"pin token", "1111"},                                           // PIN change
    {"cyr token", "\xD0\xBF\xD0\xB8\xD0\xBD" "1234"},                // a Cyrillic PIN ("пин1234")
    {"refuse token", "2222"},                                        // refused PIN answers
    {"wrong token", "3333"},                                         // a wrong PIN
    {"  spaced", "4444"},                                            // leading blanks in a label
    {"pse token", "5555"},                                           // PSE parts
    {"files token", "6666"},                                         // keys and certificates as files
};
inline constexpr const char* kSoPin = "87654321";

class SoftHsm {
 public:
  static SoftHsm& get() {
    static SoftHsm s;
    return s;
  }
  bool ok() const { return ok_; }
  const std::string& module_file() const { return module_file_; }
  const std::string& dir() const { return dir_; }

  ~SoftHsm() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  SoftHsm() {
    module_file_ = find_module();
    if (module_file_.empty() || !command_works("softhsm2-util --version")) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/vorna-softhsm-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data()) == nullptr) return;
    dir_ = buf.data();
    std::filesystem::create_directory(dir_ + "/tokens");
    const std::string conf = dir_ + "/softhsm2.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n", dir_.c_str());
    std::fclose(f);
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    for (const auto& t : kTokens) {
      const std::string cmd = std::string("softhsm2-util --init-token --free --label '") + t.label + "' --pin '" +
                              t.pin + "' --so-pin " + kSoPin;
      if (!command_works(cmd.c_str())) return;
    }
    // Found by its name through the library path, else by its file.
    if (::dlopen("libsofthsm2.so", RTLD_NOW) == nullptr && ::dlopen(module_file_.c_str(), RTLD_NOW) == nullptr) return;
    ok_ = true;
  }

  static std::string find_module() {
    std::vector<std::string> dirs;
    if (const char* lp = std::getenv("LD_LIBRARY_PATH")) {
      std::string s = lp;
      for (size_t p = 0; p <= s.size();) {
        size_t e = s.find(':', p);
        if (e == std::string::npos) e = s.size();
        if (e > p) dirs.push_back(s.substr(p, e - p));
        p = e + 1;
      }
    }
    for (const char* d : {"/usr/lib/softhsm", "/usr/lib/x86_64-linux-gnu/softhsm", "/usr/local/lib/softhsm"})
      dirs.push_back(d);
    for (const auto& d : dirs) {
      std::string f = d + "/libsofthsm2.so";
      if (std::filesystem::exists(f)) return f;
    }
    return {};
  }

  bool ok_ = false;
  std::string dir_;
  std::string module_file_;
};

// The token path of the slot that holds the token of this label ("free": the
// slot of SoftHSM's uninitialised token); empty when there is none.
inline std::string softhsm_path(const char* label) {
  PKCS11_MODULE* m = PKCS11_MODULE_get_by_name("softhsm2");
  if (m == nullptr) return {};
  std::string path;
  for (uint32_t i = 0; i < m->slot_count && path.empty(); ++i) {
    CK_TOKEN_INFO ti{};
    if (m->funcs->C_GetTokenInfo(m->slots[i].id, &ti) != CKR_OK) continue;
    std::string l(reinterpret_cast<const char*>(ti.label), sizeof(ti.label));
    l.erase(l.find_last_not_of(' ') + 1);
    const bool free_slot = (ti.flags & CKF_TOKEN_INITIALIZED) == 0;
    if ((std::strcmp(label, "free") == 0 && free_slot) || (!free_slot && l == label))
      path = "pkcs11" + std::to_string(i) + ":\\softhsm2";
  }
  PKCS11_MODULE_free(m);
  return path;
}

// The token's flags as the module reports them now.
inline CK_FLAGS softhsm_token_flags(const std::string& path) {
  CK_SLOT_ID id = 0;
  if (!pkcs11_token_present(path.c_str(), &id)) return 0;
  PKCS11_MODULE* m = PKCS11_MODULE_get_by_name("softhsm2");
  CK_TOKEN_INFO ti{};
  m->funcs->C_GetTokenInfo(id, &ti);
  PKCS11_MODULE_free(m);
  return ti.flags;
}

// Output of a command, or empty.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof(b), p)) > 0) out.append(b, n);
  ::pclose(p);
  return out;
}

using ObjectPtr = std::unique_ptr<PKCS11_OBJECT, decltype(&PKCS11_OBJECT_free)>;
using TemplatePtr = std::unique_ptr<PKCS11_ATTRIBUTES, decltype(&PKCS11_ATTRIBUTES_free)>;

inline TemplatePtr make_template(PKCS11_ATTRIBUTES* t) { return TemplatePtr(t, PKCS11_ATTRIBUTES_free); }

// A token object of the path with its session open (NULL on failure).
inline ObjectPtr open_object(const std::string& path) {
  ObjectPtr o(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
  if (!o || !PKCS11_OBJECT_set_pse_path(o.get(), path.c_str()) || !PKCS11_OBJECT_open_session(o.get())) o.reset();
  return o;
}

// Logs in on the token of the path and destroys every object on it, so a test
// starts from an empty token; the error queue is left empty.
inline void destroy_all_objects(const std::string& path) {
  auto o = open_object(path);
  ASSERT_TRUE(o);
  ASSERT_EQ(PKCS11_OBJECT_login(o.get(), 0), 1);
  auto all = make_template(PKCS11_ATTRIBUTES_new());
  std::vector<CK_OBJECT_HANDLE> hs;
  ASSERT_EQ(PKCS11_OBJECT_find_init(o.get(), all.get()), 1);
  while (PKCS11_OBJECT_find_next(o.get())) hs.push_back(o->handle);
  PKCS11_OBJECT_find_final(o.get());
  for (auto h : hs) {
    o->handle = h;
    ASSERT_EQ(PKCS11_OBJECT_destroy(o.get()), 1);
  }
  ERR_clear_error();
}

// The PIN callback of the tests: answers `pin`, or returns `result` without
// writing when `pin` is unset; counts its calls.
struct PinScript {
  std::string pin;
  bool use_pin = true;
  int result = 0;
  int calls = 0;
  int last_size = -1;
  int last_rwflag = -1;
  const void* last_user_data = nullptr;
  void (*during)() = nullptr;  // run inside the callback
};
inline PinScript& pin_script() {
  static PinScript s;
  return s;
}
inline int scripted_pin_cb(char* buf, int size, int rwflag, void* user_data) {
  PinScript& s = pin_script();
  ++s.calls;
  s.last_size = size;
  s.last_rwflag = rwflag;
  s.last_user_data = user_data;
  if (s.during != nullptr) s.during();
  if (!s.use_pin) return s.result;
  const int n = static_cast<int>(s.pin.size());
  if (n > size) return -1;
  std::memcpy(buf, s.pin.data(), static_cast<size_t>(n));
  return n;
}

// Base of the tests on SoftHSM: skips (or fails under VORNA_REQUIRE_PEERS=1)
// without it, and installs the scripted PIN callback for the test.
class SoftHsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoftHsm::get().ok()) VORNA_PEER_MISSING("SoftHSM2 (softhsm2-util and libsofthsm2.so)");
    saved_cb_ = PKCS11_get_default_password_callback();
    pin_script() = PinScript{};
    PKCS11_set_default_password_callback(scripted_pin_cb);
  }
  void TearDown() override {
    PKCS11_set_default_password_callback(saved_cb_);
    ERR_clear_error();
  }
  // Path of a token of kTokens; fails the test when missing.
  static std::string path_of(const char* label) {
    std::string p = softhsm_path(label);
    EXPECT_FALSE(p.empty()) << "no SoftHSM slot for " << label;
    return p;
  }
  CADB_PASSWD_CB saved_cb_ = nullptr;
};

}  // namespace vorna::test
