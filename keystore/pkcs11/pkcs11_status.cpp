// Token status and PIN operations.
#include "keystore/pkcs11/pkcs11_status.hpp"

#include <cstdlib>
#include <cstring>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/openssl.hpp"

namespace vorna {

namespace {

// A token object of the path with its session open, or NULL.
PKCS11_OBJECT* open_object(const char* path) {
  PKCS11_OBJECT* o = PKCS11_OBJECT_new();
  // The steps stop at the first failure: no session is opened for a path that was refused, and one
  // that did not open leads to the free below. The callers therefore get either a usable object,
  // which they must free, or NULL.
  if (o != nullptr && PKCS11_OBJECT_set_pse_path(o, path) && PKCS11_OBJECT_open_session(o)) return o;
  PKCS11_OBJECT_free(o);
  return nullptr;
}

// A blank-padded field without its trailing blanks, by the caller-buffer
// protocol.
int put_field(const unsigned char* field, size_t width, char* buf, int* len) {
  // Trailing blanks are counted off from the end, so blanks inside the text stay. A 32-byte label
  // "ABC" with 29 blanks gives n = 3 and need = 4; an all-blank field gives n = 0 and need = 1, an
  // empty string.
  size_t n = width;
  while (n > 0 && field[n - 1] == ' ') --n;
  const int need = static_cast<int>(n) + 1;
  if (buf == nullptr) {
    *len = need;
    return 1;
  }
  // len is both input and output: the room must be read before the needed length overwrites it. A
  // buffer that is too short is left untouched, but the caller already has the size for a second
  // call.
  const int room = *len;
  *len = need;
  if (room < need) return 0;
  std::memcpy(buf, field, n);
  buf[n] = 0;
  return 1;
}

enum class Field { kLabel, kSerial, kSlot };

int get_field(const char* path, char* buf, int* len, Field which) {
  if (path == nullptr || len == nullptr) return 0;
  PKCS11_OBJECT* o = open_object(path);
  if (o == nullptr) return 0;
  int r = 0;
  if (which == Field::kLabel) {
    r = put_field(o->token_info.label, sizeof(o->token_info.label), buf, len);
  } else if (which == Field::kSerial) {
    r = put_field(o->token_info.serialNumber, sizeof(o->token_info.serialNumber), buf, len);
  } else {
    // The slot description is not part of the token info held by the object, so the module is
    // asked for it; label and serial number need no further call.
    CK_SLOT_INFO info{};
    const CK_RV rv = o->module->funcs->C_GetSlotInfo(o->slot_id, &info);
    if (rv == CKR_OK)
      r = put_field(info.slotDescription, sizeof(info.slotDescription), buf, len);
    else
      pkcs11_record_rv(rv);
  }
  PKCS11_OBJECT_free(o);
  return r;
}

void wipe_free(char* p, int n) {
  if (p == nullptr) return;
  ::OPENSSL_cleanse(p, static_cast<size_t>(n));
  std::free(p);
}

}  // namespace

// Only presence is asked: the null argument drops the slot id, and no token object or session is
// made here.
int pkcs11_token_inserted(const char* path) { return pkcs11_token_present(path, nullptr); }

int pkcs11_pin_required(const char* path) {
  // Every failure answers 1, so 1 means "not known to be logged in" and not that the token was
  // reached.
  if (path == nullptr) return 1;
  PKCS11_OBJECT* o = open_object(path);
  if (o == nullptr) return 1;
  const int r = PKCS11_OBJECT_pin_required(o);
  PKCS11_OBJECT_free(o);
  return r;
}

int PKCS11_OBJECT_pin_required(PKCS11_OBJECT* o) {
  if (o == nullptr || o->module == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_OBJECT_LOGIN, ERR_R_PASSED_NULL_PARAMETER);
    return 1;
  }
  if (o->session == 0) {
    PKCS11err(PKCS11_F_PKCS11_OBJECT_LOGIN, ERR_R_INTERNAL_ERROR);
    return 1;
  }
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  CK_SESSION_INFO si{};
  // Only the read/write states of a logged-in user or security officer give 0. Any other state, or
  // a failed query, gives 1.
  if (o->module->funcs->C_GetSessionInfo(o->session, &si) == CKR_OK &&
      (si.state == CKS_RW_USER_FUNCTIONS || si.state == CKS_RW_SO_FUNCTIONS))
    return 0;
  return 1;
}

int pkcs11_change_pin(const char* path, const char* old_pin, const char* new_pin) {
  if (path == nullptr || old_pin == nullptr || new_pin == nullptr) return 0;
  PKCS11_OBJECT* o = open_object(path);
  if (o == nullptr) return 0;
  const int r = PKCS11_OBJECT_change_pin(o, old_pin, new_pin);
  PKCS11_OBJECT_free(o);
  return r;
}

int PKCS11_OBJECT_change_pin(PKCS11_OBJECT* o, const char* old_pin, const char* new_pin) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_CHANGE_PIN;
  if (o == nullptr || o->module == nullptr || old_pin == nullptr || new_pin == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (o->session == 0) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  // Both lengths start at 0 and both conversions run before either is checked, so the single exit
  // below can wipe and free whichever text exists.
  int old_len = 0;
  int new_len = 0;
  // An empty PIN converts to an empty text (the converters read length 0 as
  // "up to the NUL", which is the same here).
  char* old_utf8 = convert_to_utf8(old_pin, static_cast<int>(std::strlen(old_pin)), &old_len);
  char* new_utf8 = convert_to_utf8(new_pin, static_cast<int>(std::strlen(new_pin)), &new_len);
  int r = 0;
  if (old_utf8 == nullptr || new_utf8 == nullptr) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
  } else {
    // The lengths are bytes of UTF-8, not characters: a PIN of four Cyrillic letters is passed as
    // 8 bytes.
    const CK_RV rv = o->module->funcs->C_SetPIN(o->session, reinterpret_cast<CK_UTF8CHAR*>(old_utf8),
                                                static_cast<CK_ULONG>(old_len), reinterpret_cast<CK_UTF8CHAR*>(new_utf8),
                                                static_cast<CK_ULONG>(new_len));
    if (rv == CKR_OK) {
      r = 1;
    } else {
      pkcs11_record_rv(rv);
      PKCS11err(F, ERR_R_INTERNAL_ERROR);
    }
  }
  wipe_free(old_utf8, old_len);
  wipe_free(new_utf8, new_len);
  return r;
}

int pkcs11_logout(const char* path) {
  PKCS11_OBJECT* o = open_object(path);
  if (o == nullptr) return 0;
  const int r = PKCS11_OBJECT_logout(o);
  PKCS11_OBJECT_free(o);
  return r;
}

int PKCS11_OBJECT_logout(PKCS11_OBJECT* o) {
  constexpr int F = PKCS11_F_PKCS11_OBJECT_LOGOUT;
  if (o == nullptr || o->module == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (o->session == 0) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  const CK_RV rv = o->module->funcs->C_Logout(o->session);
  // A token on which nobody is logged in already has the wanted state, so repeating a logout
  // succeeds. In PKCS#11 a logout covers all sessions the application has with the token, not just
  // this one.
  if (rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) return 1;
  pkcs11_record_rv(rv);
  PKCS11err(F, ERR_R_INTERNAL_ERROR);
  return 0;
}

int pkcs11_get_label(const char* path, char* buf, int* len) { return get_field(path, buf, len, Field::kLabel); }
// The id given out is the token's serial number, not the number of its slot.
int pkcs11_get_id(const char* path, char* buf, int* len) { return get_field(path, buf, len, Field::kSerial); }
int pkcs11_get_slot_name(const char* path, char* buf, int* len) { return get_field(path, buf, len, Field::kSlot); }

}  // namespace vorna
