// What every JNI native shares: the callback record that carries the Java
// caller down to the PIN callback, the calling thread's current record, the
// conversions of paths and names between Java strings and UTF-8, and the
// diagnostic tails that report a failure on standard error.
//
// Rules every native follows: a null string, array or object is refused
// before use (the native's function code, reason 12); after every JNI call
// that can throw, a pending exception ends the native at once with its
// releases only, so that Java sees the exception.
#pragma once

#include <jni.h>

#include <cstdint>

#include "core/buffer.hpp"
#include "core/err.hpp"

namespace vorna {

// Error library 85 of the natives.
inline constexpr int ERR_LIB_VORNA = 85;

// Function codes of library 85.
enum : int {
  VORNA_F_NATIVE_GENERATE_KEY_PAIR = 100,
  VORNA_F_NATIVE_SIGN = 101,
  VORNA_F_NATIVE_GET_PUBLIC_KEY = 102,
  VORNA_F_TOKEN_PASSWD_CALLBACK = 103,
  VORNA_F_NATIVE_DERIVE = 104,
  VORNA_F_TOKEN_FILE_READ = 105,
  VORNA_F_TOKEN_FILE_WRITE = 106,
  VORNA_F_TOKEN_FILE_LENGTH = 107,
  VORNA_F_TOKEN_FILE_DELETE = 108,
  VORNA_F_TOKEN_FILE_EXISTS = 110,
  VORNA_F_TOKEN_IS_FILE = 111,
  VORNA_F_TOKEN_IS_DIRECTORY = 112,
  VORNA_F_TOKEN_IS_INSERTED = 113,
  VORNA_F_TOKEN_MKDIR = 114,
  VORNA_F_TOKEN_FILE_LIST = 115,
  VORNA_F_TOKEN_LOGOUT = 116,
  VORNA_F_NATIVE_PRIVATE_KEY_ALIASES = 117,
  VORNA_F_NATIVE_CERTIFICATE_ALIASES = 118,
  VORNA_F_NATIVE_GET_CERTIFICATE = 119,
  VORNA_F_NATIVE_ADD_CERTIFICATE = 120,
  VORNA_F_NATIVE_DESTROY_ENTRY = 121,
  VORNA_F_NATIVE_READ_PSE = 122,
  VORNA_F_NATIVE_WRITE_PSE = 123,
  VORNA_F_NATIVE_ERASE_PSE = 124,
  VORNA_F_NATIVE_RENAME_PRIVATE_KEY = 125,
};

// Reasons of library 85 (the shared reasons 12, 16 and 33 serve too).
enum : int {
  VORNA_R_UNKNOWN_PARAMETERS = 100,
  VORNA_R_UNKNOWN_ALGORITHM = 101,
  VORNA_R_UNSUPPORTED_MECHANISM = 102,
  VORNA_R_PSE_NOT_FOUND = 103,
};

#define VORNAerr(f, r) VORNA_ERR(::vorna::ERR_LIB_VORNA, (f), (r))

// Flags words that the file natives hand to the path layer.
inline constexpr uint64_t VORNA_FILE_FLAGS = 16;
inline constexpr uint64_t VORNA_PRIVATE_FILE_FLAGS = 18;

// Built by a native on its own stack for the time of the call: the caller's
// environment, the class of the object the native was called on, and that
// object. Handed down as user data; only token_passwd_cb looks inside.
struct JNI_CALLBACK_DATA {
  JNIEnv* env;
  jclass cls;
  jobject obj;
};

// A record followed by the list that a directory or token walk fills.
struct ALIAS_LIST_DATA {
  JNI_CALLBACK_DATA cb;
  stack_st_BUFFER* list;
};
static_assert(sizeof(JNI_CALLBACK_DATA) == 3 * sizeof(void*));
static_assert(sizeof(ALIAS_LIST_DATA) == 4 * sizeof(void*));

// The record of the native running on this thread, or NULL. The PIN callback
// takes the Java caller from here: user data handed down by a layer that made
// its own token object (a path, say) is never read as a record.
JNI_CALLBACK_DATA* jni_current_record();

// Makes a record the thread's current one for a scope and restores the one
// before it at the end (a PIN callback may call a native, which nests).
class JniCallScope {
 public:
  explicit JniCallScope(JNI_CALLBACK_DATA* rec);
  ~JniCallScope();
  JniCallScope(const JniCallScope&) = delete;
  JniCallScope& operator=(const JniCallScope&) = delete;

 private:
  JNI_CALLBACK_DATA* saved_;
};

// Natives in flight. Every native counts itself for its whole call; the
// finaliser first closes the door (jni_shutdown_begin) and leaves the shared
// state (key cache, token modules, core) alone while any native runs. A
// native that meets a closed door is not admitted: it touches nothing shared
// and returns its failure value at once.
class JniInFlight {
 public:
  JniInFlight();
  ~JniInFlight();
  JniInFlight(const JniInFlight&) = delete;
  JniInFlight& operator=(const JniInFlight&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_;
};
int jni_natives_in_flight();
// Closes the door; 1 when no native runs, so shared state may go.
int jni_shutdown_begin();
// Opens the door again (start-up).
void jni_shutdown_end();

// The string as standard UTF-8 made from its UTF-16 (release with
// jni_free_path). NULL with (85, func, 12) queued for a null string, U+0000
// or a lone surrogate; NULL with an exception pending when Java threw (then
// nothing is queued).
char* jni_get_path(JNIEnv* env, jstring s, int func);
void jni_free_path(char* path);

// 1 when the bytes are UTF-8 that a Java string can hold (no overlong form,
// no surrogate, nothing beyond U+10FFFF).
int jni_utf8_valid(const unsigned char* s, size_t len);
// A Java string decoded from UTF-8; NULL when the bytes are not UTF-8 (no
// exception) or when NewString threw (exception pending).
jstring jni_new_string_utf8(JNIEnv* env, const unsigned char* s, size_t len);

// A String[] of the names (each UTF-8 that jni_utf8_valid accepts), in list
// order. NULL with (85, func, 12) queued when the array cannot be made, or with
// an exception pending.
jobjectArray jni_string_array(JNIEnv* env, stack_st_BUFFER* names, int func);

// Diagnostics of a file native, after every call: the last token error, when
// one is recorded, as "token error: 0x%lx\n" (then reset to 0), and the
// thread's error queue, one line per entry, on standard error.
void jni_diagnostic_tail();

// Failure tail of a PKCS11Wrapper native: "setError" on the record's object
// with the low 32 bits of the last token error (5 when they are 0), then the
// diagnostic tail. 0 when "setError" threw: the exception stays pending and
// nothing is printed; the native then only releases what it holds.
int jni_wrapper_failure(const JNI_CALLBACK_DATA* rec);

}  // namespace vorna
