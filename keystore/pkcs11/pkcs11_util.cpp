// Token utilities.
#include "keystore/pkcs11/pkcs11_util.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "core/openssl.hpp"
#include "keystore/pse_ctx_pkcs11.hpp"

namespace vorna {

namespace {

constexpr size_t kPathMax = 1024;
// The width of a PKCS#11 token label, which is a fixed field padded with blanks and has no
// terminating NUL.
constexpr size_t kLabelSize = 32;

using Object = std::unique_ptr<PKCS11_OBJECT, decltype(&PKCS11_OBJECT_free)>;
using Template = std::unique_ptr<PKCS11_ATTRIBUTES, decltype(&PKCS11_ATTRIBUTES_free)>;

// The constant 0 lets a caller queue the error and return failure in one statement, as an int or
// as false.
int fail(int func, int reason) {
  PKCS11err(func, reason);
  return 0;
}

// The module's own code is queued before the general error, so the cause stays in the queue
// beneath it.
int call_failed(CK_RV rv, int func) {
  pkcs11_record_rv(rv);
  return fail(func, ERR_R_INTERNAL_ERROR);
}

void wipe_free(void* p, size_t n) {
  if (p == nullptr) return;
  ::OPENSSL_cleanse(p, n);
  std::free(p);
}

// A token object of the path, session open and user logged in.
Object logged_in(const char* path) {
  // The chain ends at the first step that fails, and the reset then frees the object. Callers only
  // have to test the result for empty.
  Object o(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
  if (!o || path == nullptr || !PKCS11_OBJECT_set_pse_path(o.get(), path) || !PKCS11_OBJECT_open_session(o.get()) ||
      !PKCS11_OBJECT_login(o.get(), 0))
    o.reset();
  return o;
}

// A PIN asked from the callback, as UTF-8 (wiped and freed by the holder).
struct Pin {
  char* utf8 = nullptr;
  int len = 0;
  // The destructor wipes len bytes, so utf8 and len must change together. It covers every early
  // exit of the function that holds the PIN.
  ~Pin() { wipe_free(utf8, static_cast<size_t>(len)); }
};

bool ask_pin(CADB_PASSWD_CB cb, CK_ULONG max, CK_ULONG min, int rwflag, const char* path, Pin& pin) {
  constexpr int F = PKCS11_F_PKCS11_PREPARE_TOKEN;
  // One zeroed byte beyond max keeps the answer terminated even when the callback fills all max
  // bytes.
  auto* answer = static_cast<char*>(std::calloc(max + 1, 1));
  if (answer == nullptr) return fail(F, ERR_R_MALLOC_FAILURE);
  const int n = cb(answer, static_cast<int>(max), rwflag, const_cast<char*>(path));
  // An empty answer is a refusal unless the token takes empty PINs.
  bool ok = n >= 0 && static_cast<CK_ULONG>(n) <= max && (n > 0 || min == 0);
  if (!ok) fail(F, ERR_R_INTERNAL_ERROR);
  if (ok && n > 0 && (pin.utf8 = convert_to_utf8(answer, n, &pin.len)) == nullptr) ok = fail(F, ERR_R_INTERNAL_ERROR);
  // The whole buffer is wiped, not just n bytes, since a refused answer may have left text in it
  // as well.
  wipe_free(answer, max + 1);
  return ok;
}

// Handles of every object of the template, gathered before anything changes.
bool collect(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t, std::vector<CK_OBJECT_HANDLE>& out) {
  // A null template means that building it failed. The search is closed before the handles are
  // used, because a PKCS#11 session has one active search at a time. The search moves o->handle,
  // so callers set it again for each object.
  if (t == nullptr || !PKCS11_OBJECT_find_init(o, t)) return false;
  while (PKCS11_OBJECT_find_next(o)) out.push_back(o->handle);
  return PKCS11_OBJECT_find_final(o) != 0;
}

Template class_template(CK_OBJECT_CLASS cls, CK_ULONG category) {
  Template t(PKCS11_ATTRIBUTES_new(), PKCS11_ATTRIBUTES_free);
  // Category 0 adds no filter, so certificates of every category match. A failed add empties the
  // result, which collect reports as a failure.
  if (t && (!PKCS11_ATTRIBUTES_add(t.get(), CKA_CLASS, &cls, sizeof cls) ||
            (category != 0 && !PKCS11_ATTRIBUTES_add(t.get(), CKA_CERTIFICATE_CATEGORY, &category, sizeof category))))
    t.reset();
  return t;
}

// Reads an attribute of the current object: absent (size unreadable) gives
// true with an empty vector; a failed read after the size gives false.
bool read_attr(PKCS11_OBJECT* o, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>& out) {
  out.clear();
  CK_ULONG n = 0;
  if (!PKCS11_OBJECT_get_attribute(o, type, nullptr, &n)) return true;
  // The extra byte keeps the buffer non-empty for an attribute of length 0; data() of an empty
  // vector may be null, which would make the second call ask for the size again. With n = 0 one
  // byte is allocated and then cut off.
  out.resize(n + 1);
  if (!PKCS11_OBJECT_get_attribute(o, type, out.data(), &n)) return false;
  out.resize(n);
  return true;
}

}  // namespace

int pkcs11_prepare_token(const char* path, const char* label) {
  constexpr int F = PKCS11_F_PKCS11_PREPARE_TOKEN;
  if (path == nullptr || label == nullptr) return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  char name[kPathMax + 1];
  CK_SLOT_ID slot = 0;
  // Only the module name is taken from the path here; the slot number comes from the presence
  // check below.
  if (!pkcs11_path_split(path, name, nullptr)) return fail(F, ERR_R_INTERNAL_ERROR);
  PKCS11_MODULE* m = PKCS11_MODULE_get_by_name(name);
  if (m == nullptr) return fail(F, ERR_R_INTERNAL_ERROR);
  CK_FUNCTION_LIST* f = m->funcs;
  CK_SESSION_HANDLE session = 0;
  int result = 0;
  // The loop runs once and serves as a common exit: each break destroys the PINs and the lock
  // guard first, then reaches the session close and the module release.
  do {
    if (!pkcs11_token_present(path, &slot)) {
      fail(F, ERR_R_INTERNAL_ERROR);
      break;
    }
    CK_TOKEN_INFO info{};
    CK_RV rv = f->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) {
      call_failed(rv, F);
      break;
    }
    const CK_ULONG max = pkcs11_max_pin_len(info.ulMaxPinLen);
    // This object is made only to read the PIN callback it carries; it gets no path and no
    // session.
    Object probe(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
    CADB_PASSWD_CB cb = probe ? probe->passwd_cb : nullptr;
    if (cb == nullptr) {
      fail(F, ERR_R_INTERNAL_ERROR);
      break;
    }
    // The lock is held through both prompts and until the final logout. Being declared before the
    // PINs it is released after they are wiped.
    LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
    Pin so;
    if (!ask_pin(cb, max, info.ulMinPinLen, 1, path, so)) break;
    unsigned char field[kLabelSize];
    std::memset(field, ' ', sizeof field);
    // "ABC" becomes 3 letters and 29 blanks; a label of 40 bytes is cut to its first 32, with no
    // NUL.
    std::memcpy(field, label, std::min(std::strlen(label), kLabelSize));
    auto* so_pin = reinterpret_cast<CK_UTF8CHAR*>(so.utf8);
    // The order is fixed by PKCS#11: a token can't be initialised while a session is open on it,
    // and the officer's login needs a read/write session. The chain stops at the first error and
    // leaves its code in rv.
    if ((rv = f->C_InitToken(slot, so_pin, static_cast<CK_ULONG>(so.len), field)) != CKR_OK ||
        (rv = f->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session)) != CKR_OK ||
        (rv = f->C_Login(session, CKU_SO, so_pin, static_cast<CK_ULONG>(so.len))) != CKR_OK) {
      call_failed(rv, F);
      break;
    }
    // The officer's PIN is gone before the user's is asked. Clearing both fields keeps the
    // destructor from freeing it twice, and so_pin must not be used from here on.
    wipe_free(so.utf8, static_cast<size_t>(so.len));
    so.utf8 = nullptr;
    so.len = 0;
    Pin user;
    if (!ask_pin(cb, max, info.ulMinPinLen, 0, path, user)) break;
    // The user's PIN can be set because the officer is still logged in. A failure from here on
    // returns 0, but the token stays initialised with its new label.
    if ((rv = f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR*>(user.utf8), static_cast<CK_ULONG>(user.len))) !=
            CKR_OK ||
        (rv = f->C_Logout(session)) != CKR_OK) {
      call_failed(rv, F);
      break;
    }
    result = 1;
  } while (false);
  // A zero handle means that no session was opened. The close must come before the module is
  // released, since f belongs to the module.
  if (session != 0) f->C_CloseSession(session);
  PKCS11_MODULE_free(m);
  return result;
}

int pkcs11_print_token_object(PKCS11_OBJECT* o, int verbose) {
  if (o == nullptr) return 0;
  std::vector<unsigned char> v;
  if (!read_attr(o, CKA_ID, v)) return 0;
  if (!v.empty()) {
    int n = 0;
    char* local = convert_from_utf8(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()), &n);
    if (local == nullptr) return 0;
    std::fwrite(local, 1, static_cast<size_t>(n), stdout);
    std::free(local);
  }
  if (verbose) {
    std::vector<unsigned char> cls;
    if (!read_attr(o, CKA_LABEL, v) || !read_attr(o, CKA_CLASS, cls)) return 0;
    std::printf(";");
    std::fwrite(v.data(), 1, v.size(), stdout);
    std::printf(";");
    // An object whose class is absent or of unexpected size counts as data, so only the length of
    // its value is shown. The class itself is not printed.
    CK_OBJECT_CLASS c = CKO_DATA;
    if (cls.size() == sizeof c) std::memcpy(&c, cls.data(), sizeof c);
    // An unreadable value, such as that of a sensitive private key, comes back empty and ends the
    // line without a value part.
    if (!read_attr(o, CKA_VALUE, v)) return 0;
    if (!v.empty()) {
      std::printf("\n");
      // Data objects (the PSE's parts) and keys that may be secret show
      // their length only.
      if (c == CKO_CERTIFICATE || c == CKO_PUBLIC_KEY)
        HVXLIB_dump("value", v.data(), static_cast<int>(v.size()));
      else
        std::printf("value (%zu bytes, not shown)", v.size());
    }
    ::OPENSSL_cleanse(v.data(), v.size());
  }
  std::printf("\n");
  return 1;
}

int pkcs11_print_token_objects(const char* path, int verbose) {
  Object o = logged_in(path);
  if (!o) return 0;
  const struct {
    const char* heading;
    CK_OBJECT_CLASS cls;
    CK_ULONG category;
    bool always;
  } sections[] = {
      {"Data objects:", CKO_DATA, 0, false},          {"Private keys:", CKO_PRIVATE_KEY, 0, true},
      {"Public keys:", CKO_PUBLIC_KEY, 0, false},     {"User certificates:", CKO_CERTIFICATE, 1, true},
      {"CA certificates:", CKO_CERTIFICATE, 2, true}, {"All certificates:", CKO_CERTIFICATE, 0, false},
  };
  int result = 1;
  for (const auto& s : sections) {
    // The break in the inner loop leaves only the handle loop, so this test is what ends the
    // sections after a failed object.
    if (!result) break;
    // Without verbose, private keys, user certificates and CA certificates are printed. With it,
    // the last section has no category filter and lists those certificates once more.
    if (!s.always && !verbose) continue;
    std::printf("\n%s\n", s.heading);
    Template t = class_template(s.cls, s.category);
    std::vector<CK_OBJECT_HANDLE> handles;
    if (!collect(o.get(), t.get(), handles)) {
      result = 0;
      break;
    }
    for (CK_OBJECT_HANDLE h : handles) {
      o->handle = h;
      // A data object that can't be printed is passed over; a key or certificate that can't be
      // printed ends the listing with 0, though earlier output has already gone out.
      if (!pkcs11_print_token_object(o.get(), verbose) && s.cls != CKO_DATA) {
        result = 0;
        break;
      }
    }
  }
  if (result) {
    std::printf("\n");
    // Absent attributes and skipped data objects may have queued errors, which must not outlive a
    // successful listing.
    ERR_clear_error();
  }
  std::fflush(stdout);
  return result;
}

int pkcs11_change_object_label(PKCS11_OBJECT* o, CK_OBJECT_CLASS cls) {
  const char* label = cls == CKO_PRIVATE_KEY ? "Private Key"
                      : cls == CKO_PUBLIC_KEY ? "Public Key"
                      : cls == CKO_CERTIFICATE ? "Certificate"
                                               : nullptr;
  if (o == nullptr || label == nullptr) return 0;
  std::vector<unsigned char> now;
  // A label that is already right is not written again. After a run that stopped halfway, a second
  // run therefore writes only the objects still left.
  if (read_attr(o, CKA_LABEL, now) && now.size() == std::strlen(label) && std::memcmp(now.data(), label, now.size()) == 0)
    return 1;
  ERR_clear_error();
  Template t(PKCS11_ATTRIBUTES_new(), PKCS11_ATTRIBUTES_free);
  return t && PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, label, std::strlen(label)) &&
                 PKCS11_OBJECT_set_attribute(o, t.get())
             ? 1
             : 0;
}

int pkcs11_change_objects_label(const char* path) {
  Object o = logged_in(path);
  if (!o) return 0;
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
    Template t = class_template(cls, 0);
    std::vector<CK_OBJECT_HANDLE> handles;
    // All handles of a class are known before the first label is written, so the changes can't
    // disturb the search.
    if (!collect(o.get(), t.get(), handles)) return 0;
    for (CK_OBJECT_HANDLE h : handles) {
      o->handle = h;
      if (!pkcs11_change_object_label(o.get(), cls)) return 0;
    }
  }
  ERR_clear_error();
  return 1;
}

int pkcs11_pse_exists(const char* path) {
  // A failed login also gives 0, so 0 does not prove that the PSE is absent.
  Object o = logged_in(path);
  return o && pkcs11_pse_object_exists(o.get(), PKCS11_PSE_MKEY) && pkcs11_pse_object_exists(o.get(), PKCS11_PSE_KEK)
             ? 1
             : 0;
}

}  // namespace vorna
