// The file natives of tarvane.io.TokenFile, TokenFileInputStream and
// TokenFileOutputStream. Each calls one operation of the path layer with the
// flags word 16 (18 for a private file) and its callback record, then writes
// the diagnostics to standard error. How each resets the last token error:
// the tests, the length and the presence query always (their tail never shows
// a token error); read, write, delete, mkdir and list on success only; logout
// never, so that its tail shows any code the logout met.
#include <cstring>

#include "core/buffer.hpp"
#include "core/path.hpp"
#include "keystore/jni/jni_frame.hpp"
#include "keystore/pkcs11/pkcs11_cadb.hpp"
#include "tarvane_io_TokenFile.h"
#include "tarvane_io_TokenFileInputStream.h"
#include "tarvane_io_TokenFileOutputStream.h"

namespace vorna {

namespace {

// The frame of one call: its record, current on this thread for the call,
// and its path. Without the class (the presence, logout and list natives) the
// record holds only the environment, so a login during the call is refused.
class FileCall {
 public:
  // Each early return leaves path_ null, so ok() is the one test a native needs before it does any
  // work.
  FileCall(JNIEnv* env, jobject self, jstring path, int func, bool with_class) : rec_{env, nullptr, nullptr} {
    // With the door closed nothing is queued and tail() prints nothing; the native just returns
    // its zero, false or null result.
    if (!flight_.admitted()) return;
    if (with_class) {
      rec_.cls = self != nullptr ? env->GetObjectClass(self) : nullptr;
      if (rec_.cls == nullptr) {
        VORNAerr(func, ERR_R_INTERNAL_ERROR);
        return;
      }
      // self is borrowed from the caller, so the destructor deletes only the class reference made
      // here.
      rec_.obj = self;
    }
    path_ = jni_get_path(env, path, func);
  }
  // This body runs before the members are destroyed, so the record is still current and the call
  // still counted during the release. DeleteLocalRef is one of the JNI calls allowed while an
  // exception is pending.
  ~FileCall() {
    jni_free_path(path_);
    if (rec_.cls != nullptr) rec_.env->DeleteLocalRef(rec_.cls);
  }
  // A copy would free the path twice and lower the count of running natives twice.
  FileCall(const FileCall&) = delete;
  FileCall& operator=(const FileCall&) = delete;

  bool ok() const { return path_ != nullptr; }
  const char* path() const { return path_; }
  JNIEnv* env() const { return rec_.env; }
  JNI_CALLBACK_DATA* record() { return &rec_; }
  bool thrown() const { return rec_.env->ExceptionCheck() == JNI_TRUE; }
  // The diagnostics, unless Java threw: then the native only releases.
  void tail() const {
    // With an exception pending, the queue and the last token error are left as they are.
    if (flight_.admitted() && !thrown()) jni_diagnostic_tail();
  }

 private:
  // The order of the members matters. flight_ is built first and destroyed last, so the call
  // counts as running until the rest is released. scope_ points at rec_ and so must come after it.
  JniInFlight flight_;
  JNI_CALLBACK_DATA rec_;
  JniCallScope scope_{&rec_};
  char* path_ = nullptr;
};

void reset_token_error() { ERR_set_last_token_error(0, 0); }

using TestFn = int (*)(const char*, uint64_t, void*);

// A false answer can mean no, a bad path or a failed query; Java gets no difference, and only the
// printed diagnostics may show one. No entry is queued here for a 0 from fn, since no is a normal
// answer.
jboolean test_native(JNIEnv* env, jobject self, jstring path, int func, TestFn fn) {
  FileCall c(env, self, path, func, true);
  int r = 0;
  if (c.ok()) {
    r = fn(c.path(), VORNA_FILE_FLAGS, c.record());
    reset_token_error();
  }
  c.tail();
  return r != 0 ? JNI_TRUE : JNI_FALSE;
}

// Returns the number of bytes written or 0. An empty array also gives 0 on success, so the result
// alone does not tell it from a failure.
jint write_native(JNIEnv* env, jobject self, jstring path, jbyteArray data, uint64_t flags) {
  constexpr int F = VORNA_F_TOKEN_FILE_WRITE;
  FileCall c(env, self, path, F, true);
  jint result = 0;
  if (c.ok()) {
    if (data == nullptr) {
      VORNAerr(F, ERR_R_INTERNAL_ERROR);
    } else {
      const jsize len = env->GetArrayLength(data);
      jbyte* bytes = env->GetByteArrayElements(data, nullptr);
      if (bytes == nullptr) {
        // A failed GetByteArrayElements may have thrown OutOfMemoryError; the exception is then
        // the report and no entry is queued.
        if (!c.thrown()) VORNAerr(F, ERR_R_INTERNAL_ERROR);
      } else {
        // A partial write counts as a failure: 60 of 100 bytes gives the caller 0, not 60.
        if (CADB_write_file_ex(c.path(), bytes, len, flags, c.record()) == len) {
          result = len;
          reset_token_error();
        } else {
          VORNAerr(F, ERR_R_INTERNAL_ERROR);
        }
        // Needed after success and failure alike, and allowed even if a Java callback threw during
        // the write. Mode 0 copies the elements back if they were a copy and frees them.
        env->ReleaseByteArrayElements(data, bytes, 0);
      }
    }
  }
  c.tail();
  return result;
}

}  // namespace

// Keeps the last part of an entry's full name. A name that is not UTF-8 has no
// Java form: it is left out (with an entry on the queue) and the walk goes on.
int file_list_callback(const char* name, void* arg) {
  // The walk goes on when 1 is returned and stops at 0. arg is the list that receives the names.
  constexpr int F = VORNA_F_TOKEN_FILE_LIST;
  auto* list = static_cast<stack_st_BUFFER*>(arg);
  if (name == nullptr || list == nullptr) {
    VORNAerr(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // The backslash counts only when there is no slash: "a/b" gives "b", "a\b" gives "b", but
  // "dir/a\b" gives "a\b". A name without either is kept whole.
  const char* base = std::strrchr(name, '/');
  if (base == nullptr) base = std::strrchr(name, '\\');
  base = base != nullptr ? base + 1 : name;
  const size_t len = std::strlen(base);
  // Tested here because jni_string_array gives up the whole array at one malformed name.
  if (!jni_utf8_valid(reinterpret_cast<const unsigned char*>(base), len)) {
    VORNAerr(F, ERR_R_INTERNAL_ERROR);
    return 1;
  }
  BUFFER* b = BUFFER_fill(base, static_cast<int>(len));
  if (b == nullptr) {
    VORNAerr(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // The list owns b only after a successful push; before that it must be freed here.
  if (sk_BUFFER_push(list, b) == 0) {
    BUFFER_free(b);
    VORNAerr(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace vorna

using vorna::FileCall;

extern "C" {

JNIEXPORT jboolean JNICALL Java_tarvane_io_TokenFile_tokenIsDirectory(JNIEnv* env, jobject self, jstring path) {
  return vorna::test_native(env, self, path, vorna::VORNA_F_TOKEN_IS_DIRECTORY, vorna::CADB_is_dir_ex);
}

JNIEXPORT jboolean JNICALL Java_tarvane_io_TokenFile_tokenIsFile(JNIEnv* env, jobject self, jstring path) {
  return vorna::test_native(env, self, path, vorna::VORNA_F_TOKEN_IS_FILE, vorna::CADB_is_file_ex);
}

JNIEXPORT jboolean JNICALL Java_tarvane_io_TokenFile_tokenFileExists(JNIEnv* env, jobject self, jstring path) {
  return vorna::test_native(env, self, path, vorna::VORNA_F_TOKEN_FILE_EXISTS, vorna::CADB_file_exists_ex);
}

JNIEXPORT jlong JNICALL Java_tarvane_io_TokenFile_tokenFileLength(JNIEnv* env, jobject self, jstring path) {
  FileCall c(env, self, path, vorna::VORNA_F_TOKEN_FILE_LENGTH, true);
  jlong r = 0;
  if (c.ok()) {
    r = vorna::CADB_file_size_ex(c.path(), vorna::VORNA_FILE_FLAGS, c.record());
    vorna::reset_token_error();
  }
  c.tail();
  return r;
}

JNIEXPORT jboolean JNICALL Java_tarvane_io_TokenFile_tokenFileDelete(JNIEnv* env, jobject self, jstring path) {
  using namespace vorna;
  FileCall c(env, self, path, VORNA_F_TOKEN_FILE_DELETE, true);
  int r = 0;
  if (c.ok()) {
    // Whatever the test does not call a directory goes to the erase call, including a path it
    // could not examine. The result of the chosen call alone decides success.
    r = CADB_is_dir_ex(c.path(), VORNA_FILE_FLAGS, c.record())
            ? CADB_rmdir_ex(c.path(), VORNA_FILE_FLAGS, c.record())
            : CADB_erase_file_ex(c.path(), VORNA_FILE_FLAGS, c.record());
    if (r)
      reset_token_error();
    else
      VORNAerr(VORNA_F_TOKEN_FILE_DELETE, ERR_R_INTERNAL_ERROR);
  }
  c.tail();
  return r != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_tarvane_io_TokenFile_tokenMkdir(JNIEnv* env, jobject self, jstring path) {
  using namespace vorna;
  FileCall c(env, self, path, VORNA_F_TOKEN_MKDIR, true);
  int r = 0;
  if (c.ok()) {
    r = CADB_mkdir_ex(c.path(), VORNA_FILE_FLAGS, c.record());
    if (r)
      reset_token_error();
    else
      VORNAerr(VORNA_F_TOKEN_MKDIR, ERR_R_INTERNAL_ERROR);
  }
  c.tail();
  return r != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_tarvane_io_TokenFile_tokenFileList(JNIEnv* env, jobject self, jstring path) {
  using namespace vorna;
  constexpr int F = VORNA_F_TOKEN_FILE_LIST;
  FileCall c(env, self, path, F, false);
  jobjectArray result = nullptr;
  if (c.ok()) {
    // Each branch below is entered only when the steps before it worked. A walk that fails midway
    // drops the names gathered so far.
    stack_st_BUFFER* list = nullptr;
    if (!CADB_is_dir_ex(c.path(), VORNA_FILE_FLAGS, c.record())) {
      VORNAerr(F, ERR_R_INTERNAL_ERROR);
    } else if ((list = sk_BUFFER_new_null()) == nullptr) {
      VORNAerr(F, ERR_R_INTERNAL_ERROR);
    } else if (!CADB_by_dir(c.path(), 2, file_list_callback, list)) {
      VORNAerr(F, ERR_R_INTERNAL_ERROR);
    } else if (sk_BUFFER_num(list) == 0) {
      // An empty directory also returns null, but without a new queue entry; so Java cannot tell
      // it from a failure by the result.
      reset_token_error();
    } else if ((result = jni_string_array(env, list, F)) != nullptr) {
      // When the array is null, jni_string_array has queued the reason or left a Java exception,
      // so nothing is added here.
      reset_token_error();
    }
    // Reached by all branches. The array holds Java copies of the names, so the native list can
    // go; it is still null when the directory test failed.
    sk_BUFFER_pop_free(list, BUFFER_free);
  }
  c.tail();
  return result;
}

JNIEXPORT jboolean JNICALL Java_tarvane_io_TokenFile_tokenIsInserted(JNIEnv* env, jobject self, jstring path) {
  // No class is needed because no PIN is to be asked for in this query.
  FileCall c(env, self, path, vorna::VORNA_F_TOKEN_IS_INSERTED, false);
  int r = 0;
  if (c.ok()) {
    r = vorna::CADB_token_inserted(c.path());
    vorna::reset_token_error();
  }
  c.tail();
  return r != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_tarvane_io_TokenFile_tokenLogout(JNIEnv* env, jobject self, jstring path) {
  FileCall c(env, self, path, vorna::VORNA_F_TOKEN_LOGOUT, false);
  int r = 0;
  if (c.ok()) {
    r = vorna::CADB_token_logout(c.path());
    // The queue entry adds to the token error, which stays set for the tail to print.
    if (!r) VORNAerr(vorna::VORNA_F_TOKEN_LOGOUT, vorna::ERR_R_INTERNAL_ERROR);
  }
  c.tail();
  return r != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_tarvane_io_TokenFileInputStream_tokenFileRead(JNIEnv* env, jobject self,
                                                                               jstring path) {
  using namespace vorna;
  constexpr int F = VORNA_F_TOKEN_FILE_READ;
  FileCall c(env, self, path, F, true);
  jbyteArray result = nullptr;
  if (c.ok()) {
    BUFFER* b = BUFFER_read_file_ex(c.path(), VORNA_FILE_FLAGS, c.record());
    if (b == nullptr) {
      VORNAerr(F, ERR_R_INTERNAL_ERROR);
    } else {
      jbyteArray arr = env->NewByteArray(b->length);
      // NewByteArray throws when memory runs out; the native then only frees its buffer and lets
      // the exception through.
      if (!c.thrown()) {
        if (arr == nullptr) {
          VORNAerr(F, ERR_R_INTERNAL_ERROR);
        } else {
          // An empty file gives an empty array, so null is left for failures.
          if (b->length > 0) env->SetByteArrayRegion(arr, 0, b->length, reinterpret_cast<const jbyte*>(b->data));
          if (!c.thrown()) {
            result = arr;
            reset_token_error();
          }
        }
      }
      BUFFER_free(b);
    }
  }
  c.tail();
  return result;
}

JNIEXPORT jint JNICALL Java_tarvane_io_TokenFileOutputStream_tokenFileWrite(JNIEnv* env, jobject self, jstring path,
                                                                            jbyteArray data) {
  return vorna::write_native(env, self, path, data, vorna::VORNA_FILE_FLAGS);
}

JNIEXPORT jint JNICALL Java_tarvane_io_TokenFileOutputStream_tokenPrivateFileWrite(JNIEnv* env, jobject self,
                                                                                   jstring path, jbyteArray data) {
  // Only the flags differ from the plain write; the result follows the same rules.
  return vorna::write_native(env, self, path, data, vorna::VORNA_PRIVATE_FILE_FLAGS);
}

}  // extern "C"
