// The shared frame of the natives.
#include "keystore/jni/jni_frame.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/err_str.hpp"

namespace vorna {

namespace {

// One per thread, so natives running side by side do not see each other's record.
thread_local JNI_CALLBACK_DATA* current_record = nullptr;

// Both sequentially consistent: a native raises the count and then reads the
// door, the finaliser closes the door and then reads the count, so at least
// one of the two sees the other.
std::atomic<int> in_flight{0};
std::atomic<bool> door_closed{false};

// One code point from s[0..len); its length through n, 0 when the bytes are
// not well-formed UTF-8.
uint32_t utf8_next(const unsigned char* s, size_t len, size_t* n) {
  *n = 0;
  // The first byte is read without a length test, so len must be at least 1. Callers must judge by
  // n and not by the value: a zero byte is the valid code point 0 with n 1.
  const unsigned char c = s[0];
  if (c < 0x80) {
    *n = 1;
    return c;
  }
  size_t k;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    // k is the length of the sequence and min the smallest code point that needs this length.
    k = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    k = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    k = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) in first place, or F8 and above, starts no sequence.
    return 0;
  }
  if (len < k) return 0;
  for (size_t i = 1; i < k; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (s[i] & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range and
  // surrogates (ED A0 80 decodes to D800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *n = k;
  return cp;
}

}  // namespace

JNI_CALLBACK_DATA* jni_current_record() { return current_record; }

JniInFlight::JniInFlight() {
  // Counted even when not admitted; the destructor lowers the count without asking, so the two
  // stay balanced.
  in_flight.fetch_add(1);
  admitted_ = !door_closed.load();
}
JniInFlight::~JniInFlight() { in_flight.fetch_sub(1); }

int jni_natives_in_flight() { return in_flight.load(); }

// Returns 1 when no native is running. On 0 the door is closed as well, and it stays so until
// jni_shutdown_end.
int jni_shutdown_begin() {
  door_closed.store(true);
  return in_flight.load() == 0 ? 1 : 0;
}

void jni_shutdown_end() { door_closed.store(false); }

// The earlier record is kept and restored, so a native entered from a Java callback of another
// native does not lose the outer one's record.
JniCallScope::JniCallScope(JNI_CALLBACK_DATA* rec) : saved_(current_record) { current_record = rec; }
JniCallScope::~JniCallScope() { current_record = saved_; }

// Converts UTF-16 to standard UTF-8. GetStringUTFChars would give the modified form, which writes
// a character above FFFF as two three-byte sequences. The result is freed with jni_free_path; null
// means a queued entry or a pending exception.
char* jni_get_path(JNIEnv* env, jstring s, int func) {
  if (s == nullptr) {
    VORNAerr(func, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  const jsize n = env->GetStringLength(s);
  const jchar* u = env->GetStringChars(s, nullptr);
  if (u == nullptr) {
    if (!env->ExceptionCheck()) VORNAerr(func, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // At most three bytes per UTF-16 unit (a pair of units gives four).
  auto* out = static_cast<char*>(std::malloc(3 * static_cast<size_t>(n) + 1));
  bool ok = out != nullptr;
  if (!ok) VORNAerr(func, ERR_R_MALLOC_FAILURE);
  size_t o = 0;
  for (jsize i = 0; ok && i < n; ++i) {
    uint32_t cp = u[i];
    // An embedded NUL would end the C string early, so "a", NUL, "b" would name the file "a".
    if (cp == 0) {
      ok = false;
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
        // skips the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
        ++i;
      } else {
        ok = false;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate with no high one before it has no code point.
      ok = false;
    }
    if (!ok) {
      VORNAerr(func, ERR_R_INTERNAL_ERROR);
      break;
    }
    if (cp < 0x80) {
      out[o++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      // E9 becomes C3 A9: the upper bits 3 go into the lead byte, the low six bits 29 into the
      // next.
      out[o++] = static_cast<char>(0xC0 | cp >> 6);
      out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[o++] = static_cast<char>(0xE0 | cp >> 12);
      out[o++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out[o++] = static_cast<char>(0xF0 | cp >> 18);
      out[o++] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out[o++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Released before ok is tested, so both outcomes give the characters back.
  env->ReleaseStringChars(s, u);
  if (!ok) {
    std::free(out);
    return nullptr;
  }
  out[o] = 0;
  return out;
}

void jni_free_path(char* path) { std::free(path); }

int jni_utf8_valid(const unsigned char* s, size_t len) {
  for (size_t i = 0; i < len;) {
    size_t n;
    utf8_next(s + i, len - i, &n);
    if (n == 0) return 0;
    i += n;
  }
  return 1;
}

jstring jni_new_string_utf8(JNIEnv* env, const unsigned char* s, size_t len) {
  // At most one UTF-16 unit per byte.
  auto* u = static_cast<jchar*>(std::malloc((len + 1) * sizeof(jchar)));
  // The extra unit keeps the request above zero bytes, so null means lack of memory even for an
  // empty text.
  if (u == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len;) {
    size_t n;
    const uint32_t cp = utf8_next(s + i, len - i, &n);
    // Malformed input gives null with neither an entry nor an exception, so the caller must report
    // it.
    if (n == 0) {
      std::free(u);
      return nullptr;
    }
    i += n;
    if (cp < 0x10000) {
      u[o++] = static_cast<jchar>(cp);
    } else {
      // Splits 0x1F600 back: 0xF600 >> 10 is 3D, giving D83D, and the low ten bits 200 give DE00.
      u[o++] = static_cast<jchar>(0xD800 + ((cp - 0x10000) >> 10));
      u[o++] = static_cast<jchar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  jstring r = env->NewString(u, static_cast<jsize>(o));
  std::free(u);
  if (env->ExceptionCheck()) return nullptr;
  return r;
}

// A null result comes with a pending exception or with an entry queued under func. Local
// references left behind by the exception paths are released by the VM when the native returns.
jobjectArray jni_string_array(JNIEnv* env, stack_st_BUFFER* names, int func) {
  const int count = sk_BUFFER_num(names);
  jclass string_class = env->FindClass("java/lang/String");
  if (env->ExceptionCheck()) return nullptr;
  jstring empty = env->NewStringUTF("");
  if (env->ExceptionCheck()) return nullptr;
  jobjectArray arr = string_class != nullptr && empty != nullptr && count >= 0
                         ? env->NewObjectArray(count, string_class, empty)
                         : nullptr;
  if (env->ExceptionCheck()) return nullptr;
  env->DeleteLocalRef(empty);
  env->DeleteLocalRef(string_class);
  if (arr == nullptr) {
    VORNAerr(func, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    const BUFFER* b = sk_BUFFER_value(names, i);
    jstring s = jni_new_string_utf8(env, b->data, static_cast<size_t>(b->length));
    if (env->ExceptionCheck()) return nullptr;
    if (s == nullptr) {
      VORNAerr(func, ERR_R_INTERNAL_ERROR);
      env->DeleteLocalRef(arr);
      return nullptr;
    }
    env->SetObjectArrayElement(arr, i, s);
    if (env->ExceptionCheck()) return nullptr;
    // One local reference per name would overflow the frame of a long list.
    env->DeleteLocalRef(s);
  }
  return arr;
}

void jni_diagnostic_tail() {
  const uint64_t token_error = ERR_get_last_token_error();
  // Reset once printed, so a later call does not report it again.
  if (token_error != 0) {
    std::fprintf(stderr, "token error: 0x%lx\n", static_cast<unsigned long>(token_error));
    ERR_set_last_token_error(0, 0);
  }
  vorna::ERR_print_errors_fp(stderr);
  std::fflush(stderr);
}

int jni_wrapper_failure(const JNI_CALLBACK_DATA* rec) {
  // Read first, because the tail resets it. The code is cut to 32 bits and may turn negative in
  // Java: 0x80000001 arrives as -2147483647.
  jint code = static_cast<jint>(static_cast<uint32_t>(ERR_get_last_token_error()));
  // Zero would read as CKR_OK in setError, so a failure without a token code gets a general one.
  if (code == 0) code = 5;  // CKR_GENERAL_ERROR
  if (rec != nullptr && rec->env != nullptr && rec->cls != nullptr && rec->obj != nullptr) {
    JNIEnv* env = rec->env;
    // Returns 0 while an exception is pending: the exception is the report, nothing is printed,
    // and further JNI calls such as GetMethodID are not allowed.
    if (env->ExceptionCheck()) return 0;
    jmethodID m = env->GetMethodID(rec->cls, "setError", "(I)V");
    if (m == nullptr) {
      env->ExceptionClear();  // a class without "setError" only gets the diagnostics
    } else {
      env->CallVoidMethod(rec->obj, m, code);
      if (env->ExceptionCheck()) return 0;
    }
  }
  jni_diagnostic_tail();
  return 1;
}

}  // namespace vorna
