// Token status and PIN operations on a token path: inserted, PIN required,
// PIN change, logout, label, serial number and slot description.
//
// Each works on a fresh token object of the path (its own session, closed
// again before returning); the token's login state is kept by the module for
// the whole process and is what these read and change. Text results follow
// the caller-buffer protocol: the needed length (text plus NUL) goes out
// through len; without a buffer the result is 1, with a shorter buffer 0.
#pragma once

#include "keystore/pkcs11/pkcs11_obj.hpp"

namespace vorna {

int pkcs11_token_inserted(const char* path);
int pkcs11_pin_required(const char* path);
int PKCS11_OBJECT_pin_required(PKCS11_OBJECT* o);
int pkcs11_change_pin(const char* path, const char* old_pin, const char* new_pin);
int PKCS11_OBJECT_change_pin(PKCS11_OBJECT* o, const char* old_pin, const char* new_pin);
int pkcs11_logout(const char* path);
int PKCS11_OBJECT_logout(PKCS11_OBJECT* o);
int pkcs11_get_label(const char* path, char* buf, int* len);
int pkcs11_get_id(const char* path, char* buf, int* len);
int pkcs11_get_slot_name(const char* path, char* buf, int* len);

}  // namespace vorna
