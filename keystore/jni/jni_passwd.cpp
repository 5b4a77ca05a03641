// The PIN callback of the token layer: asks the Java caller of the native that
// runs on this thread for the PIN through its method "callback" ()[C.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/charset.hpp"
#include "core/openssl.hpp"
#include "core/startup.hpp"
#include "keystore/jni/jni_frame.hpp"

namespace vorna {

namespace {

int refuse(int reason = ERR_R_INTERNAL_ERROR) {
  VORNAerr(VORNA_F_TOKEN_PASSWD_CALLBACK, reason);
  return 0;
}

void wipe_free(void* p, size_t n) {
  if (p == nullptr) return;
  ::OPENSSL_cleanse(p, n);
  std::free(p);
}

}  // namespace

// The user data only says that a caller wants the PIN; the Java caller is
// always the current record of this thread, so user data of any kind (a
// record, or the path that a token object made without one carries) is never
// read as a record. Without a current record there is nobody to ask.
//
// A PIN longer than the buffer is refused, never cut: a cut PIN would cost the
// token a wrong try.
int token_passwd_cb(char* buf, int size, int, void* userdata) {
  if (buf == nullptr || userdata == nullptr) return 0;
  const JNI_CALLBACK_DATA* rec = jni_current_record();
  if (rec == nullptr || rec->env == nullptr || rec->cls == nullptr || rec->obj == nullptr) return refuse();
  JNIEnv* env = rec->env;
  if (env->ExceptionCheck()) return refuse();
  jmethodID m = env->GetMethodID(rec->cls, "callback", "()[C");
  if (m == nullptr) {
    env->ExceptionClear();
    return refuse();
  }
  auto arr = static_cast<jcharArray>(env->CallObjectMethod(rec->obj, m));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return refuse();
  }
  if (arr == nullptr) return refuse();
  const jsize n = env->GetArrayLength(arr);
  // Every unit gives at least one UTF-8 byte and at most three; bounded here
  // so that the conversion's lengths stay far inside an int.
  if ((size > 0 && n > size) || n > INT_MAX / 8) {
    env->DeleteLocalRef(arr);
    return refuse();
  }
  jchar* units = env->GetCharArrayElements(arr, nullptr);
  if (units == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(arr);
    return refuse();
  }
  const size_t ucs_len = 2 * static_cast<size_t>(n);
  auto* ucs = static_cast<unsigned char*>(std::malloc(ucs_len + 1));
  if (ucs == nullptr) {
    env->ReleaseCharArrayElements(arr, units, 0);
    env->DeleteLocalRef(arr);
    return refuse(ERR_R_MALLOC_FAILURE);
  }
  // UCS-2 big-endian, whatever the host's byte order.
  for (jsize i = 0; i < n; ++i) {
    ucs[2 * i] = static_cast<unsigned char>(units[i] >> 8);
    ucs[2 * i + 1] = static_cast<unsigned char>(units[i] & 0xFF);
  }
  int m_len = 0;
  char* utf8 = unicode2utf8(reinterpret_cast<const char*>(ucs), static_cast<int>(ucs_len), &m_len);
  int result = 0;
  if (utf8 == nullptr) {
    refuse();
  } else if (size > 0 && m_len > size) {
    refuse();
  } else {
    std::memcpy(buf, utf8, static_cast<size_t>(m_len));
    result = m_len;
  }
  env->ReleaseCharArrayElements(arr, units, 0);
  env->DeleteLocalRef(arr);
  wipe_free(utf8, utf8 != nullptr ? static_cast<size_t>(m_len) : 0);
  wipe_free(ucs, ucs_len + 1);
  return result;
}

}  // namespace vorna
