// Token paths, sessions, login and object operations.
#include "keystore/pkcs11/pkcs11_obj.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/openssl.hpp"

namespace vorna {

namespace {

// Turns a token path such as pkcs11:\abc\key into sessions, logins and object operations on a
// PKCS11_OBJECT. The usual order is new, set_pse_path, open_session, login where private objects
// are needed, then a find or create, which sets the handle that attribute calls and destroy work
// on. Opening looks up the slot again, so a token that was moved or put back is found. Login works
// on a session kept per slot in the module and shared by its objects, under a lock. call_failed is
// the common way to record a token's code and push an error.
constexpr size_t kPathMax = 1024;
// Read when an object is created, so a new default does not reach existing objects. Atomic because
// setter and readers take no lock.
std::atomic<CADB_PASSWD_CB> default_passwd_cb{nullptr};

// Working copy with '/' read as '\'; false when the path is too long.
bool path_copy(const char* path, char* out) {
  // out must hold kPathMax + 1 characters: a path of 1024 is still accepted, and the loop runs to
  // i == n to copy the terminating zero.
  const size_t n = std::strlen(path);
  if (n > kPathMax) return false;
  for (size_t i = 0; i <= n; ++i) out[i] = path[i] == '/' ? '\\' : path[i];
  return true;
}

bool is_token_prefix(const char* path) { return path != nullptr && std::strncmp(path, "pkcs11", 6) == 0; }

// Frees a secret buffer after overwriting it.
void wipe_free(void* p, size_t n) {
  if (p == nullptr) return;
  ::OPENSSL_cleanse(p, n);
  std::free(p);
}

// Capital letters give -1, so upper-case ids are not taken for hex. PKCS11_OBJECT_get_attribute
// writes lower case, which matches.
int hex_value(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

bool is_lower_hex(const CK_ATTRIBUTE* a) {
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0 || a->ulValueLen % 2 != 0) return false;
  const auto* s = static_cast<const char*>(a->pValue);
  for (CK_ULONG i = 0; i < a->ulValueLen; ++i)
    if (hex_value(s[i]) < 0) return false;
  return true;
}

bool has_key_or_cert_class(PKCS11_ATTRIBUTES* t) {
  CK_ATTRIBUTE* c = PKCS11_ATTRIBUTES_get(t, CKA_CLASS);
  if (c == nullptr || c->pValue == nullptr || c->ulValueLen != sizeof(CK_ULONG)) return false;
  CK_ULONG v;
  std::memcpy(&v, c->pValue, sizeof(v));
  return v == CKO_CERTIFICATE || v == CKO_PUBLIC_KEY || v == CKO_PRIVATE_KEY;
}

// A template for a key or certificate search with optional id and label.
int typed_find(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t, int func, const char* id, const char* label) {
  if (t == nullptr) {
    PKCS11err(func, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  int ok = 1;
  // A null id or label adds no condition, so the search then accepts objects whatever their id or
  // label.
  if (id != nullptr) ok = PKCS11_ATTRIBUTES_add(t, CKA_ID, id, std::strlen(id));
  if (ok && label != nullptr) ok = PKCS11_ATTRIBUTES_add(t, CKA_LABEL, label, std::strlen(label));
  const int r = ok ? PKCS11_OBJECT_find(o, t) : 0;
  // The template belongs to this function once passed in and is freed whether or not something was
  // found.
  PKCS11_ATTRIBUTES_free(t);
  return r;
}

// Needs a module and an open session; pushes under func otherwise.
bool have_session(PKCS11_OBJECT* o, int func) {
  if (o == nullptr || o->module == nullptr) {
    PKCS11err(func, ERR_R_PASSED_NULL_PARAMETER);
    return false;
  }
  if (o->session == 0) {
    PKCS11err(func, ERR_R_INTERNAL_ERROR);
    return false;
  }
  return true;
}

bool have_handle(PKCS11_OBJECT* o, int func) {
  if (!have_session(o, func)) return false;
  if (o->handle == 0) {
    PKCS11err(func, ERR_R_INTERNAL_ERROR);
    return false;
  }
  return true;
}

// A failing call: records rv and pushes reason 12 under func.
int call_failed(CK_RV rv, int func) {
  pkcs11_record_rv(rv);
  PKCS11err(func, ERR_R_INTERNAL_ERROR);
  return 0;
}

// Decodes UTF-8 into 16-bit characters; false for a malformed sequence or a
// character beyond U+FFFF.
bool decode_utf16(const unsigned char* s, size_t n, unsigned* out, size_t* count) {
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    const unsigned c = s[i];
    unsigned v;
    size_t extra;
    if (c < 0x80) {
      v = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte gives 5 bits and a continuation byte 6 more: D0 9A starts as 0x10 and
      // becomes 0x10 << 6 | 0x1A = 0x41A.
      v = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      v = c & 0x0F;
      extra = 2;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the input
    // is refused before it is read.
    if (i + extra >= n) return false;
    for (size_t j = 1; j <= extra; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
      v = v << 6 | (s[i + j] & 0x3F);
    }
    out[k++] = v;
    i += extra + 1;
  }
  *count = k;
  return true;
}

size_t encode_utf8(unsigned v, unsigned char* out) {
  if (v < 0x80) {
    out[0] = static_cast<unsigned char>(v);
    return 1;
  }
  if (v < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | v >> 6);
    out[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return 2;
  }
  out[0] = static_cast<unsigned char>(0xE0 | v >> 12);
  out[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
  return 3;
}

// Within 0x00xx and 0x04xx this takes printable ASCII and the Russian letters including 0x401 and
// 0x451; characters of other blocks pass. So 0x41A and 0x2116 are readable, while 0x09 and 0xE9
// are not.
bool readable_char(unsigned v) {
  if (v >= 0x20 && v <= 0x7E) return true;
  if (v == 0x401 || (v >= 0x410 && v <= 0x44F) || v == 0x451) return true;
  const unsigned high = v >> 8;
  return high != 0x00 && high != 0x04;
}

}  // namespace

// A reported 0 gives the default; the unavailable mark and values over the limit give the limit.
// Login allocates this many bytes plus one, so the result has to stay bounded.
CK_ULONG pkcs11_max_pin_len(CK_ULONG reported) {
  if (reported == 0) return PKCS11_DEFAULT_MAX_PIN;
  if (reported == CK_UNAVAILABLE_INFORMATION || reported > PKCS11_LIMIT_MAX_PIN) return PKCS11_LIMIT_MAX_PIN;
  return reported;
}

// The id is decoded, its characters are tested and encoded again, and the result must repeat the
// input byte for byte. This refuses overlong forms: C1 81 decodes to 0x41 but encodes as the
// single byte 41. The answer decides whether an id is returned as it is or in hex.
int pkcs11_id_is_text(const unsigned char* id, size_t len) {
  if (id == nullptr || len == 0) return 0;
  // A character takes at least one byte, so len entries are enough for the decoder.
  auto* chars = static_cast<unsigned*>(std::malloc(len * sizeof(unsigned)));
  int ok = chars != nullptr;
  size_t count = 0;
  if (ok) ok = decode_utf16(id, len, chars, &count);
  size_t m = 0;
  for (size_t i = 0; ok && i < count; ++i) {
    if (!readable_char(chars[i])) ok = 0;
    unsigned char e[3];
    const size_t k = encode_utf8(chars[i], e);
    if (ok && m + k <= len && std::memcmp(id + m, e, k) == 0)
      m += k;
    else
      ok = 0;
  }
  if (ok && m != len) ok = 0;
  std::free(chars);
  return ok;
}

// pkcs112:\abc\key gives module abc and index 2; pkcs11:\abc gives abc and -1, meaning no slot was
// named. module needs kPathMax + 1 characters. The outputs are reset first, so a refused path
// leaves an empty name and -1.
int pkcs11_path_split(const char* path, char* module, int* slot_index) {
  if (module != nullptr) module[0] = 0;
  if (slot_index != nullptr) *slot_index = -1;
  if (!is_token_prefix(path)) return 0;
  char copy[kPathMax + 1];
  if (!path_copy(path, copy)) return 0;
  char* colon = std::strchr(copy, ':');
  if (colon == nullptr) return 0;
  *colon = 0;
  if (colon[1] != '\\') return 0;
  char* name = colon + 2;
  if (char* end = std::strchr(name, '\\')) *end = 0;
  if (module != nullptr) std::memcpy(module, name, std::strlen(name) + 1);
  if (slot_index != nullptr && std::strlen(copy) > 6) *slot_index = std::atoi(copy + 6);
  return 1;
}

// pkcs11:\abc\key gives key, with base_path pkcs11:\abc. A name that is not a token path is taken
// whole as the id, but refused when a base path is asked for, since it has none. The result is a
// new UTF-8 string.
char* pkcs11_get_obj_id(const char* path, char* base_path) {
  if (base_path != nullptr) base_path[0] = 0;
  if (path == nullptr) return nullptr;
  char copy[kPathMax + 1];
  if (!path_copy(path, copy)) return nullptr;
  const char* name = copy;
  char* colon = std::strchr(copy, ':');
  if (is_token_prefix(copy) && colon != nullptr) {
    if (colon[1] != '\\') return nullptr;
    char* end = std::strchr(colon + 2, '\\');
    if (end == nullptr) return nullptr;
    *end = 0;
    if (base_path != nullptr) std::memcpy(base_path, copy, std::strlen(copy) + 1);
    name = end + 1;
  } else if (base_path != nullptr) {
    return nullptr;
  }
  if (name[0] == 0) return nullptr;
  int n = 0;
  return convert_to_utf8(name, static_cast<int>(std::strlen(name)), &n);
}

// The path's slot number is a position in the library's slot list, not a slot id. Without one the
// first slot holding a token is taken. *slot_id is written on success alone.
int pkcs11_token_present(const char* path, CK_SLOT_ID* slot_id) {
  char name[kPathMax + 1];
  int index = -1;
  if (!pkcs11_path_split(path, name, &index)) {
    PKCS11err(PKCS11_F_PKCS11_TOKEN_PRESENT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  PKCS11_MODULE* m = PKCS11_MODULE_get_by_name(name);
  if (m == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_TOKEN_PRESENT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  CK_FUNCTION_LIST* f = m->funcs;
  CK_ULONG count = 0;
  CK_SLOT_ID* ids = nullptr;
  int result = 0;
  bool failed = false;
  // CK_FALSE lists empty slots too, so a position does not shift when a token is inserted or
  // removed elsewhere. The first call gets the count, the second the ids.
  CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &count);
  if (rv != CKR_OK) {
    failed = call_failed(rv, PKCS11_F_PKCS11_TOKEN_PRESENT) == 0;
  } else if (count > 0) {
    ids = static_cast<CK_SLOT_ID*>(std::calloc(count, sizeof(CK_SLOT_ID)));
    if (ids == nullptr) {
      PKCS11err(PKCS11_F_PKCS11_TOKEN_PRESENT, ERR_R_MALLOC_FAILURE);
      failed = true;
    } else if ((rv = f->C_GetSlotList(CK_FALSE, ids, &count)) != CKR_OK) {
      failed = call_failed(rv, PKCS11_F_PKCS11_TOKEN_PRESENT) == 0;
    }
  }
  // With index 2 the test can match at i == 2 alone. If that slot is empty, a token in another
  // slot is not taken instead.
  for (CK_ULONG i = 0; !failed && result == 0 && i < count; ++i) {
    CK_SLOT_INFO info{};
    rv = f->C_GetSlotInfo(ids[i], &info);
    if (rv != CKR_OK) {
      failed = call_failed(rv, PKCS11_F_PKCS11_TOKEN_PRESENT) == 0;
      break;
    }
    if ((info.flags & CKF_TOKEN_PRESENT) != 0 && (index == -1 || static_cast<CK_ULONG>(index) == i)) {
      if (slot_id != nullptr) *slot_id = ids[i];
      result = 1;
    }
  }
  // No slots at all is an empty answer, not a token error.
  if (!failed && result == 0 && count > 0) ERR_set_last_token_error_soft(CKR_TOKEN_NOT_PRESENT, PKCS11_TOKEN_TYPE);
  std::free(ids);
  // The module obtained above is given back on this common exit, which is why errors in between
  // set failed instead of returning.
  PKCS11_MODULE_free(m);
  return result;
}

void PKCS11_set_default_password_callback(CADB_PASSWD_CB cb) { default_passwd_cb.store(cb); }
CADB_PASSWD_CB PKCS11_get_default_password_callback() { return default_passwd_cb.load(); }

PKCS11_OBJECT* PKCS11_OBJECT_new() {
  auto* o = static_cast<PKCS11_OBJECT*>(std::calloc(1, sizeof(PKCS11_OBJECT)));
  if (o == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_OBJECT_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  o->passwd_cb = default_passwd_cb.load();
  return o;
}

// The session is closed before the module is given back, because the close goes through
// module->funcs. user_data is not freed and stays the caller's.
void PKCS11_OBJECT_free(PKCS11_OBJECT* o) {
  if (o == nullptr) return;
  std::free(o->path);
  std::free(o->obj_id);
  if (o->module != nullptr) {
    if (o->session != 0) o->module->funcs->C_CloseSession(o->session);
    PKCS11_MODULE_free(o->module);
  }
  std::free(o);
}

namespace {
int set_text(PKCS11_OBJECT* o, char** field, const char* value, int func) {
  if (o == nullptr || value == nullptr) {
    PKCS11err(func, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Copied before the old text is freed, so value may be the field's own string and a failed copy
  // leaves the field unchanged.
  char* c = ::strdup(value);
  if (c == nullptr) {
    PKCS11err(func, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  std::free(*field);
  *field = c;
  return 1;
}
}  // namespace

int PKCS11_OBJECT_set_pse_path(PKCS11_OBJECT* o, const char* path) {
  return set_text(o, o != nullptr ? &o->path : nullptr, path, PKCS11_F_PKCS11_OBJECT_SET_PSE_PATH);
}

int PKCS11_OBJECT_set_obj_id(PKCS11_OBJECT* o, const char* id) {
  return set_text(o, o != nullptr ? &o->obj_id : nullptr, id, PKCS11_F_PKCS11_OBJECT_SET_OBJ_ID);
}

int PKCS11_OBJECT_set_user_data(PKCS11_OBJECT* o, void* data) {
  if (o == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_OBJECT_SET_USER_DATA, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  o->user_data = data;
  return 1;
}

// May be called again on a used object: the module is kept, the old session closed and the slot
// looked up anew. After a failed reopen the session is 0. The handle is not reset, so a find has
// to follow.
int PKCS11_OBJECT_open_session(PKCS11_OBJECT* o) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_OPEN_SESSION;
  // Clears the last token code so that a later reading belongs to this attempt. A caller that
  // wants to report an earlier code must record it again, as signing does.
  ERR_set_last_token_error(0, PKCS11_TOKEN_TYPE);
  if (o == nullptr || o->path == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (o->module == nullptr) {
    char name[kPathMax + 1];
    if (!pkcs11_path_split(o->path, name, nullptr) || (o->module = PKCS11_MODULE_get_by_name(name)) == nullptr) {
      PKCS11err(F, ERR_R_INTERNAL_ERROR);
      return 0;
    }
  }
  CK_FUNCTION_LIST* f = o->module->funcs;
  if (o->session != 0) {
    f->C_CloseSession(o->session);
    o->session = 0;
  }
  if (!pkcs11_token_present(o->path, &o->slot_id)) {
    PKCS11err(F, PKCS11_R_TOKEN_NOT_PRESENT);
    return 0;
  }
  CK_RV rv = f->C_GetTokenInfo(o->slot_id, &o->token_info);
  if (rv != CKR_OK) {
    pkcs11_record_rv(rv);
    PKCS11err(F, PKCS11_R_TOKEN_INFO_ERROR);
    return 0;
  }
  // Login sizes its PIN buffer from this field, so the reported value is brought into range here.
  o->token_info.ulMaxPinLen = pkcs11_max_pin_len(o->token_info.ulMaxPinLen);
  CK_SESSION_HANDLE s = 0;
  rv = f->C_OpenSession(o->slot_id, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &s);
  if (rv != CKR_OK) {
    pkcs11_record_rv(rv);
    PKCS11err(F, PKCS11_R_OPEN_SESSION_ERROR);
    return 0;
  }
  o->session = s;
  return 1;
}

// Needs open_session first, which fills slot_id and the PIN limits. With relogin 0 a session
// already logged in is accepted without asking for a PIN.
int PKCS11_OBJECT_login(PKCS11_OBJECT* o, int relogin) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_LOGIN;
  if (o == nullptr || o->module == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (o->session == 0) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  const CK_ULONG max = o->token_info.ulMaxPinLen;
  char* answer = nullptr;  // max + 1 bytes once asked
  char* pin = nullptr;     // UTF-8
  int pin_len = 0;
  int result = 0;
  {
    // Held through the whole login, PIN callback included, because objects on the same slot share
    // the slot session replaced below.
    LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
    CK_FUNCTION_LIST* f = o->module->funcs;
    CK_SESSION_HANDLE login = o->session;
    CK_SESSION_INFO si{};
    CK_RV rv;
    if (!relogin && f->C_GetSessionInfo(o->session, &si) == CKR_OK &&
        (si.state == CKS_RW_USER_FUNCTIONS || si.state == CKS_RW_SO_FUNCTIONS)) {
      return 1;
    }
    // PKCS#11 shares the login state among an application's sessions on a token and drops it with
    // the last one. Logging in on a session kept by the slot lets the state outlive this object's
    // session. For a slot not in the module's table o->session is used.
    const int index = PKCS11_MODULE_slot_find(o->module, o->slot_id);
    if (index >= 0) {
      PKCS11_SLOT& slot = o->module->slots[index];
      if (slot.session != 0) {
        f->C_CloseSession(slot.session);
        slot.session = 0;
      }
      rv = f->C_OpenSession(o->slot_id, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &slot.session);
      if (rv != CKR_OK) {
        slot.session = 0;
        return call_failed(rv, F);
      }
      login = slot.session;
    }
    if ((o->token_info.flags & CKF_LOGIN_REQUIRED) == 0) return 1;
    if (o->passwd_cb == nullptr) {
      ERR_set_last_token_error_soft(CKR_PIN_INCORRECT, PKCS11_TOKEN_TYPE);
      PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
      return 0;
    }
    bool ok = true;
    // With a protected authentication path the PIN is entered at the device, so pin stays null
    // with length 0, as C_Login expects then.
    if ((o->token_info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
      answer = static_cast<char*>(std::calloc(max + 1, 1));
      if (answer == nullptr) {
        PKCS11err(F, ERR_R_MALLOC_FAILURE);
        ok = false;
      }
      int n = -1;
      if (ok) n = o->passwd_cb(answer, static_cast<int>(max), 0, o->user_data != nullptr ? o->user_data : o->path);
      // A refused or over-long answer never reaches the token, so it costs no
      // PIN try; an empty one is a refusal unless the token takes empty PINs.
      if (ok && (n < 0 || static_cast<CK_ULONG>(n) > max || (n == 0 && o->token_info.ulMinPinLen != 0))) {
        ERR_set_last_token_error_soft(CKR_PIN_INCORRECT, PKCS11_TOKEN_TYPE);
        PKCS11err(F, ERR_R_INTERNAL_ERROR);
        ok = false;
      }
      if (ok && n > 0 && (pin = convert_to_utf8(answer, n, &pin_len)) == nullptr) {
        PKCS11err(F, ERR_R_INTERNAL_ERROR);
        ok = false;
      }
    }
    if (ok && relogin) {
      // Without the logout C_Login could answer CKR_USER_ALREADY_LOGGED_IN, which counts as
      // success below, and the new PIN would go unchecked. Not being logged in is already the
      // state wanted.
      rv = f->C_Logout(login);
      if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) ok = call_failed(rv, F) != 0;
    }
    if (ok) {
      rv = f->C_Login(login, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), static_cast<CK_ULONG>(pin_len));
      if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        result = 1;
      } else {
        pkcs11_record_rv(rv);
        PKCS11err(F, PKCS11_R_LOGIN_FAILED);
      }
    }
  }
  // Reached on success and failure once a PIN buffer may exist; the returns inside the block come
  // before the allocation.
  wipe_free(answer, max + 1);
  wipe_free(pin, static_cast<size_t>(pin_len));
  return result;
}

int PKCS11_OBJECT_find_init(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_FIND_INIT;
  if (t == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!have_session(o, F)) return 0;
  const CK_RV rv = o->module->funcs->C_FindObjectsInit(o->session, t->attributes, static_cast<CK_ULONG>(t->count));
  return rv == CKR_OK ? 1 : call_failed(rv, F);
}

int PKCS11_OBJECT_find_next(PKCS11_OBJECT* o) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_FIND_NEXT;
  if (!have_session(o, F)) return 0;
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  const CK_RV rv = o->module->funcs->C_FindObjects(o->session, &h, 1, &n);
  if (rv != CKR_OK) return call_failed(rv, F);
  // No further match is a plain 0 without an error, and the current handle stays as it was.
  if (n != 1) return 0;
  o->handle = h;
  return 1;
}

int PKCS11_OBJECT_find_final(PKCS11_OBJECT* o) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_FIND_FINAL;
  if (!have_session(o, F)) return 0;
  const CK_RV rv = o->module->funcs->C_FindObjectsFinal(o->session);
  return rv == CKR_OK ? 1 : call_failed(rv, F);
}

int _pkcs11_object_find(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t) {
  if (!PKCS11_OBJECT_find_init(o, t)) return 0;
  const int found = PKCS11_OBJECT_find_next(o);
  // Runs with or without a match, since a session holds one search at a time and an open one would
  // block the next.
  PKCS11_OBJECT_find_final(o);
  return found;
}

// Searches for the template as given, then once more if its id could be hex. get_attribute shows
// an id that is not text as hex, and this leads such a string back to the object: 0a1f is sought
// first as four characters, then as the bytes 0A 1F.
int PKCS11_OBJECT_find(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t) {
  if (_pkcs11_object_find(o, t)) return 1;
  CK_ATTRIBUTE* id = t != nullptr ? PKCS11_ATTRIBUTES_get(t, CKA_ID) : nullptr;
  if (!is_lower_hex(id) || !has_key_or_cert_class(t)) return 0;
  const auto* s = static_cast<const char*>(id->pValue);
  const CK_ULONG n = id->ulValueLen / 2;
  auto* bytes = static_cast<unsigned char*>(std::malloc(n));
  PKCS11_ATTRIBUTES* c = bytes != nullptr ? PKCS11_ATTRIBUTES_copy(t) : nullptr;
  int r = 0;
  if (c != nullptr) {
    // Two digits make a byte: 1f gives 1 << 4 | 15 = 31. is_lower_hex has already ruled out -1.
    for (CK_ULONG i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(hex_value(s[2 * i]) << 4 | hex_value(s[2 * i + 1]));
    if (PKCS11_ATTRIBUTES_add(c, CKA_ID, bytes, n)) r = _pkcs11_object_find(o, c);
  }
  PKCS11_ATTRIBUTES_free(c);
  std::free(bytes);
  return r;
}

int PKCS11_OBJECT_private_key_find(PKCS11_OBJECT* o, const char* id, const char* label) {
  return typed_find(o, PKCS11_ATTRIBUTES_private_key(), PKCS11_F_PKCS11_OBJECT_PRIVATE_KEY_FIND, id, label);
}

int PKCS11_OBJECT_public_key_find(PKCS11_OBJECT* o, const char* id, const char* label) {
  return typed_find(o, PKCS11_ATTRIBUTES_public_key(), PKCS11_F_PKCS11_OBJECT_PUBLIC_KEY_FIND, id, label);
}

int PKCS11_OBJECT_certificate_find(PKCS11_OBJECT* o, const char* id, const char* label) {
  return typed_find(o, PKCS11_ATTRIBUTES_certificate(), PKCS11_F_PKCS11_OBJECT_CERTIFICATE_FIND, id, label);
}

// With a null buf this is a size query; otherwise *len is the room on entry and the length on
// return. A size query for CKA_ID answers twice the stored length, because the id may have to be
// written as hex: 16 bytes give 32.
int PKCS11_OBJECT_get_attribute(PKCS11_OBJECT* o, CK_ATTRIBUTE_TYPE type, void* buf, CK_ULONG* len) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_GET_ATTRIBUTE;
  if (len == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!have_handle(o, F)) return 0;
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (buf != nullptr) {
    // The refused mark is the largest CK_ULONG, for which *len + 1 would wrap to 0. Reading into a
    // separate buffer leaves buf untouched on failure.
    if (*len == CK_UNAVAILABLE_INFORMATION || (a.pValue = std::calloc(*len + 1, 1)) == nullptr) {
      PKCS11err(F, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    a.ulValueLen = *len;
  }
  const CK_ULONG room = a.ulValueLen;
  const CK_RV rv = o->module->funcs->C_GetAttributeValue(o->session, o->handle, &a, 1);
  int r = 0;
  if (rv != CKR_OK) {
    call_failed(rv, F);
  } else if (a.ulValueLen == 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || (buf != nullptr && a.ulValueLen > room)) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
  } else if (buf == nullptr) {
    *len = type == CKA_ID ? 2 * a.ulValueLen : a.ulValueLen;
    r = 1;
  } else {
    const auto* v = static_cast<const unsigned char*>(a.pValue);
    const bool as_hex = type == CKA_ID && !pkcs11_id_is_text(v, a.ulValueLen);
    // A binary id of 16 bytes becomes 32 characters, so room for the raw value may not be enough.
    // No terminating zero is added.
    const CK_ULONG out_len = as_hex ? 2 * a.ulValueLen : a.ulValueLen;
    if (out_len > *len) {
      PKCS11err(F, PKCS11_R_BUFFER_TOO_SMALL);
    } else {
      auto* out = static_cast<unsigned char*>(buf);
      if (as_hex) {
        static const char digits[] = "0123456789abcdef";
        for (CK_ULONG i = 0; i < a.ulValueLen; ++i) {
          out[2 * i] = static_cast<unsigned char>(digits[v[i] >> 4]);
          out[2 * i + 1] = static_cast<unsigned char>(digits[v[i] & 15]);
        }
      } else {
        std::memcpy(out, v, a.ulValueLen);
      }
      *len = out_len;
      r = 1;
    }
  }
  // The value can be a secret key, as when take_secret reads CKA_VALUE, so the copy is overwritten
  // over its full allocated size.
  wipe_free(a.pValue, room + (buf != nullptr ? 1 : 0));
  return r;
}

int PKCS11_OBJECT_set_attribute(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_SET_ATTRIBUTE;
  if (t == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!have_handle(o, F)) return 0;
  const CK_RV rv =
      o->module->funcs->C_SetAttributeValue(o->session, o->handle, t->attributes, static_cast<CK_ULONG>(t->count));
  return rv == CKR_OK ? 1 : call_failed(rv, F);
}

int PKCS11_OBJECT_create(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_CREATE;
  if (t == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!have_session(o, F)) return 0;
  CK_OBJECT_HANDLE h = 0;
  const CK_RV rv = o->module->funcs->C_CreateObject(o->session, t->attributes, static_cast<CK_ULONG>(t->count), &h);
  if (rv != CKR_OK) return call_failed(rv, F);
  o->handle = h;
  return 1;
}

int PKCS11_OBJECT_destroy(PKCS11_OBJECT* o) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_DESTROY;
  if (!have_handle(o, F)) return 0;
  const CK_RV rv = o->module->funcs->C_DestroyObject(o->session, o->handle);
  if (rv != CKR_OK) return call_failed(rv, F);
  // Makes have_handle refuse further calls until another find or create, instead of sending a dead
  // handle to the token.
  o->handle = 0;
  return 1;
}

// Several certificates may carry the id, so find and destroy repeat until the find returns 0. A
// null id would put no id condition in the search.
int PKCS11_OBJECT_certificate_destroy(PKCS11_OBJECT* o, const char* id) {
  while (PKCS11_OBJECT_certificate_find(o, id, nullptr)) {
    if (!PKCS11_OBJECT_destroy(o)) {
      PKCS11err(PKCS11_F_PKCS11_OBJECT_CERTIFICATE_DESTROY, ERR_R_INTERNAL_ERROR);
      return 0;
    }
  }
  return 1;
}

int PKCS11_OBJECT_key_pair_destroy(PKCS11_OBJECT* o, const char* id) {
  // Private keys go first, then public ones. A pair with one half missing is no error, as its
  // search just finds nothing.
  for (int pub = 0; pub < 2; ++pub) {
    while (pub ? PKCS11_OBJECT_public_key_find(o, id, nullptr) : PKCS11_OBJECT_private_key_find(o, id, nullptr)) {
      if (!PKCS11_OBJECT_destroy(o)) {
        PKCS11err(PKCS11_F_PKCS11_OBJECT_KEY_PAIR_DESTROY, ERR_R_INTERNAL_ERROR);
        return 0;
      }
    }
  }
  return 1;
}

int PKCS11_OBJECT_find_mechanism(PKCS11_OBJECT* o, CK_MECHANISM_TYPE type) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_FIND_MECHANISM;
  if (!have_session(o, F)) return 0;
  CK_FUNCTION_LIST* f = o->module->funcs;
  CK_ULONG n = 0;
  CK_RV rv = f->C_GetMechanismList(o->slot_id, nullptr, &n);
  if (rv != CKR_OK) return call_failed(rv, F);
  if (n == 0) return 0;
  auto* list = static_cast<CK_MECHANISM_TYPE*>(std::calloc(n, sizeof(CK_MECHANISM_TYPE)));
  if (list == nullptr) {
    PKCS11err(F, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  int r = 0;
  // n is updated to the number of entries written, and the loop below goes by that count.
  rv = f->C_GetMechanismList(o->slot_id, list, &n);
  if (rv != CKR_OK) {
    call_failed(rv, F);
  } else {
    for (CK_ULONG i = 0; i < n && !r; ++i) r = list[i] == type;
  }
  std::free(list);
  return r;
}

int PKCS11_OBJECT_generate_random(PKCS11_OBJECT* o, unsigned char* buf, CK_ULONG len) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_GENERATE_RANDOM;
  if (buf == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!have_session(o, F)) return 0;
  // The lock login holds, so the two do not run at the same time.
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  const CK_RV rv = o->module->funcs->C_GenerateRandom(o->session, buf, len);
  return rv == CKR_OK ? 1 : call_failed(rv, F);
}

}  // namespace vorna
