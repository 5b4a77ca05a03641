// Token paths and token objects.
//
// A token path is "pkcs11[index]:\module[\object]" ('/' reads as '\'): the
// module's library, the slot by its position in the module's slot list (the
// first slot holding a token without an index), and an object name used as
// CKA_ID. PKCS11_OBJECT is the handle through which every token operation
// runs: it opens a session, logs the user in through a PIN callback, searches,
// reads, sets, creates and destroys objects, asks for mechanisms and draws
// random bytes. Every PKCS#11 return value other than CKR_OK becomes the
// thread's last token error (type 3) unless one is recorded already; opening
// a session resets it.
//
// Threads: login, logout, PIN change, random draws and the PIN-requirement
// query hold lock 36 "PKCS11", the PIN callback included. The lock is
// recursive, so a callback may itself call token functions on its own thread;
// a callback that waits for a token call on another thread deadlocks. One
// object belongs to one thread at a time.
#pragma once

#include "core/startup.hpp"
#include "keystore/pkcs11/pkcs11_attr.hpp"
#include "keystore/pkcs11/pkcs11_registry.hpp"
#include "keystore/pkcs11/pkcs11_p11.hpp"

namespace vorna {

// Bounds of the PIN buffer: a token that reports no maximum gets 16, one that
// reports none it can state (or an unbounded one) gets 1024.
inline constexpr CK_ULONG PKCS11_DEFAULT_MAX_PIN = 16;
inline constexpr CK_ULONG PKCS11_LIMIT_MAX_PIN = 1024;

struct PKCS11_OBJECT {
  char* path;
  char* obj_id;  // UTF-8, used as CKA_ID
  PKCS11_MODULE* module;
  CK_SLOT_ID slot_id;
  CK_TOKEN_INFO token_info;
  CK_SESSION_HANDLE session;
  CK_OBJECT_HANDLE handle;
  CADB_PASSWD_CB passwd_cb;
  void* user_data;
};

// Splits a token path: module name into a 1025-byte buffer, slot index (-1
// when none). 1 for a token path.
int pkcs11_path_split(const char* path, char* module, int* slot_index);
// The object name converted to UTF-8 (release with free) and, with a buffer of
// 1025 bytes, the base path; NULL when there is no name.
char* pkcs11_get_obj_id(const char* path, char* base_path);
// The slot of the path that holds a token; 1 with its id, or 0.
int pkcs11_token_present(const char* path, CK_SLOT_ID* slot_id);
// The PIN bound an object uses for a token's reported maximum.
CK_ULONG pkcs11_max_pin_len(CK_ULONG reported);

void PKCS11_set_default_password_callback(CADB_PASSWD_CB cb);
CADB_PASSWD_CB PKCS11_get_default_password_callback();

PKCS11_OBJECT* PKCS11_OBJECT_new();
void PKCS11_OBJECT_free(PKCS11_OBJECT* o);
int PKCS11_OBJECT_set_pse_path(PKCS11_OBJECT* o, const char* path);
int PKCS11_OBJECT_set_obj_id(PKCS11_OBJECT* o, const char* id);
int PKCS11_OBJECT_set_user_data(PKCS11_OBJECT* o, void* data);
int PKCS11_OBJECT_open_session(PKCS11_OBJECT* o);
int PKCS11_OBJECT_login(PKCS11_OBJECT* o, int relogin);
int PKCS11_OBJECT_find_init(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t);
int PKCS11_OBJECT_find_next(PKCS11_OBJECT* o);
int PKCS11_OBJECT_find_final(PKCS11_OBJECT* o);
int _pkcs11_object_find(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t);
// Search; a lower-case hex CKA_ID of a certificate or key also tries the
// bytes it spells.
int PKCS11_OBJECT_find(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t);
int PKCS11_OBJECT_private_key_find(PKCS11_OBJECT* o, const char* id, const char* label);
int PKCS11_OBJECT_public_key_find(PKCS11_OBJECT* o, const char* id, const char* label);
int PKCS11_OBJECT_certificate_find(PKCS11_OBJECT* o, const char* id, const char* label);
// One attribute of the current object. CKA_ID comes back as text when it is
// readable text, else as lower-case hex; its size query reports twice the
// value's length.
int PKCS11_OBJECT_get_attribute(PKCS11_OBJECT* o, CK_ATTRIBUTE_TYPE type, void* buf, CK_ULONG* len);
int PKCS11_OBJECT_set_attribute(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t);
int PKCS11_OBJECT_create(PKCS11_OBJECT* o, PKCS11_ATTRIBUTES* t);
int PKCS11_OBJECT_destroy(PKCS11_OBJECT* o);
int PKCS11_OBJECT_certificate_destroy(PKCS11_OBJECT* o, const char* id);
int PKCS11_OBJECT_key_pair_destroy(PKCS11_OBJECT* o, const char* id);
int PKCS11_OBJECT_find_mechanism(PKCS11_OBJECT* o, CK_MECHANISM_TYPE type);
int PKCS11_OBJECT_generate_random(PKCS11_OBJECT* o, unsigned char* buf, CK_ULONG len);

// 1 when CKA_ID bytes are shown as they are (the readability rule).
int pkcs11_id_is_text(const unsigned char* id, size_t len);

}  // namespace vorna
