// The seventeen natives of tarvane.crypto.pkcs11.PKCS11Wrapper. Each builds
// its callback record, fetches its arguments, hands them to its work in
// jni_key.cpp or jni_pse.cpp and builds the Java result; a failure calls
// "setError" on the object with the last PKCS#11 code (5 when none) and
// writes the diagnostics on standard error.
#include <cstring>

#include "keystore/jni/jni_wrapper.hpp"
#include "keystore/jni/pkey_cache.hpp"
#include "tarvane_crypto_pkcs11_PKCS11Wrapper.h"

namespace vorna {

namespace {

// The frame of one call: admission, the record (current on this thread for
// the call) and the arguments it fetched, released at the end.
class WrapperCall {
 public:
  // Admission comes first: a call that meets the closed door leaves cls NULL and ok_ false, and
  // makes no JNI call here. The record is already the thread's current one while it is being
  // filled, which is harmless to the PIN callback because it refuses a record with a NULL class or
  // object.
  WrapperCall(JNIEnv* env, jobject self, int func) : func_(func), rec_{env, nullptr, nullptr} {
    if (!flight_.admitted()) return;
    rec_.cls = self != nullptr ? env->GetObjectClass(self) : nullptr;
    if (rec_.cls == nullptr) {
      // With an exception pending nothing is queued, since Java will see the exception itself.
      if (!thrown()) VORNAerr(func, ERR_R_INTERNAL_ERROR);
      return;
    }
    rec_.obj = self;
    ok_ = true;
  }
  // Runs on every way out of a native, also with an exception pending, which JNI allows for these
  // release calls. Mode 0 copies the elements back and frees them. Pointers obtained from path()
  // and bytes() end here, so no work may keep them beyond the call.
  ~WrapperCall() {
    for (int i = 0; i < n_paths_; ++i) jni_free_path(paths_[i]);
    for (int i = 0; i < n_arrays_; ++i) env()->ReleaseByteArrayElements(arrays_[i].array, arrays_[i].bytes, 0);
    if (rec_.cls != nullptr) env()->DeleteLocalRef(rec_.cls);
  }
  WrapperCall(const WrapperCall&) = delete;
  WrapperCall& operator=(const WrapperCall&) = delete;

  bool ok() const { return ok_; }
  bool admitted() const { return flight_.admitted(); }
  JNIEnv* env() const { return rec_.env; }
  JNI_CALLBACK_DATA* record() { return &rec_; }
  // Needs only the environment, so it can be asked even when the class could not be fetched.
  bool thrown() const { return rec_.env->ExceptionCheck() == JNI_TRUE; }

  // A string argument as UTF-8; NULL (and the call no longer ok) for a null
  // or unconvertible string.
  const char* path(jstring s) {
    // After a first failure every later fetch returns at once. Natives can therefore fetch several
    // arguments in a row and test the results afterwards, without making JNI calls while an
    // exception is pending.
    if (!ok_) return nullptr;
    char* p = jni_get_path(env(), s, func_);
    if (p == nullptr) {
      ok_ = false;
      return nullptr;
    }
    // No bounds check: paths_ has three slots, and nativeGenerateKeyPair uses all of them. A
    // native with a fourth string needs a larger array.
    paths_[n_paths_++] = p;
    return p;
  }

  // A byte array argument; a null array is refused unless optional (then
  // *present is false). false ends the call.
  bool bytes(jbyteArray a, const unsigned char** data, int* len, bool optional = false, bool* present = nullptr) {
    *data = nullptr;
    *len = 0;
    if (present != nullptr) *present = false;
    if (!ok_) return false;
    if (a == nullptr) {
      // An absent optional array counts as success with NULL data and length 0; jni_write_pse
      // recognises a left-out part by that NULL.
      if (optional) return true;
      return refuse();
    }
    const jsize n = env()->GetArrayLength(a);
    jbyte* b = env()->GetByteArrayElements(a, nullptr);
    if (b == nullptr) {
      if (!thrown()) VORNAerr(func_, ERR_R_INTERNAL_ERROR);
      ok_ = false;
      return false;
    }
    // Recorded as soon as it is fetched, so the destructor releases it even if a later argument
    // fails. There are four slots, which writing a PSE fills completely; a fifth array needs a
    // larger table.
    arrays_[n_arrays_++] = {a, b};
    *data = reinterpret_cast<const unsigned char*>(b);
    *len = n;
    if (present != nullptr) *present = true;
    return true;
  }

  // The constant false lets a caller queue the error, end the call and return its own failure in
  // one statement.
  bool refuse(int reason = ERR_R_INTERNAL_ERROR) {
    VORNAerr(func_, reason);
    ok_ = false;
    return false;
  }

  // The failure tail, unless Java threw (the exception stays pending) or the
  // call was not admitted (nothing shared is touched).
  void failure() {
    if (!admitted() || thrown()) return;
    // "setError" is called on the record's object, so a record whose class was not fetched is
    // withheld and NULL is passed instead.
    jni_wrapper_failure(rec_.cls != nullptr ? &rec_ : nullptr);
  }

  // A byte array of the buffer (which is freed); NULL after the failure
  // tail when there is no buffer or the array cannot be made.
  jbyteArray byte_array(BUFFER* b) {
    // Takes over the buffer, which the caller must not touch afterwards. An empty buffer gives an
    // empty Java array, so a NULL result means failure and not "no bytes".
    jbyteArray arr = nullptr;
    if (b != nullptr) {
      arr = env()->NewByteArray(b->length);
      if (thrown()) {
        arr = nullptr;
      } else if (arr == nullptr) {
        VORNAerr(func_, ERR_R_MALLOC_FAILURE);
      } else if (b->length > 0) {
        env()->SetByteArrayRegion(arr, 0, b->length, reinterpret_cast<const jbyte*>(b->data));
        // A failed copy must not hand a partly filled array to Java, so the reference is dropped
        // and the exception stays pending.
        if (thrown()) {
          env()->DeleteLocalRef(arr);
          arr = nullptr;
        }
      }
      BUFFER_free(b);
    }
    // Reached with NULL from a failed fetch, failed work or a failed allocation alike, which is
    // why natives pass NULL in here instead of returning early: this is where "setError" gets
    // called.
    if (arr == nullptr) failure();
    return arr;
  }

  // Any non-zero result becomes JNI_TRUE; 0 runs the failure tail first. Call it once, as the last
  // step, or the failure is reported twice.
  jboolean boolean(int r) {
    if (!r) failure();
    return r ? JNI_TRUE : JNI_FALSE;
  }

 private:
  // JNI wants both the array and its element pointer for the release, so they are kept as a pair.
  struct Fetched {
    jbyteArray array;
    jbyte* bytes;
  };
  // Must stay the first member: members are built in this order and destroyed in reverse, so the
  // call is counted before the record exists and is uncounted after everything else is gone.
  JniInFlight flight_;
  int func_;
  bool ok_ = false;
  JNI_CALLBACK_DATA rec_;
  // Declared after rec_ because it holds its address. It ends before rec_ does, so the thread's
  // current record does not point at a dead one.
  JniCallScope scope_{&rec_};
  char* paths_[3] = {};
  int n_paths_ = 0;
  Fetched arrays_[4] = {};
  int n_arrays_ = 0;
};

// Shared by the plain and the raw read. A path that could not be fetched still goes through
// byte_array, so that the failure tail runs.
jbyteArray read_pse(JNIEnv* env, jobject self, jstring path, int raw) {
  WrapperCall c(env, self, VORNA_F_NATIVE_READ_PSE);
  const char* p = c.path(path);
  if (p == nullptr) return c.byte_array(nullptr);
  return c.byte_array(jni_read_pse(p, raw, c.record()));
}

// The raw flag doubles as "optional" for the arrays: in a raw write Java may pass null for a part,
// in a plain write that ends the call.
jboolean write_pse(JNIEnv* env, jobject self, jstring path, jbyteArray mk, jbyteArray masks, jbyteArray kek,
                   jbyteArray rand, int raw) {
  WrapperCall c(env, self, VORNA_F_NATIVE_WRITE_PSE);
  const char* p = c.path(path);
  JniPseParts parts{};
  const jbyteArray arrays[4] = {mk, masks, kek, rand};
  // Every array is required unless raw; a null one fails before any context.
  for (int i = 0; p != nullptr && i < 4; ++i)
    if (!c.bytes(arrays[i], &parts.data[i], &parts.len[i], raw != 0)) p = nullptr;
  if (p == nullptr) return c.boolean(0);
  return c.boolean(jni_write_pse(p, parts, raw, c.record()));
}

// A callback that threw fails the native like one that is missing: the
// exception is cleared (as the PIN callback does) so Java sees the failure
// value and "setError".
bool callback_threw(WrapperCall& c) {
  // Returns true when the call has failed. The exception has to be cleared before refuse() and the
  // tail, because failure() does nothing while one is pending.
  if (!c.thrown()) return false;
  c.env()->ExceptionClear();
  c.refuse();
  return true;
}

// The category of an attributes object through "getCategory" ()I; false when
// the object lacks it or Java threw.
bool get_category(WrapperCall& c, jobject attributes, int* category) {
  JNIEnv* env = c.env();
  if (attributes == nullptr) return c.refuse();
  jclass cls = env->GetObjectClass(attributes);
  // A pending exception is left for Java to see; without one the error is queued so that the tail
  // has something to report.
  if (cls == nullptr) return c.thrown() ? false : c.refuse();
  jmethodID m = env->GetMethodID(cls, "getCategory", "()I");
  // The method ID stays valid without this reference, since the attributes object keeps its class
  // loaded.
  env->DeleteLocalRef(cls);
  // A missing method makes GetMethodID throw; the exception is turned into a refusal so that Java
  // gets the failure value and "setError".
  if (m == nullptr) {
    env->ExceptionClear();
    return c.refuse();
  }
  *category = env->CallIntMethod(attributes, m);
  return !callback_threw(c);
}

// Mirrors get_category, including its treatment of exceptions. It writes into the caller's object,
// so it runs after the certificate has been obtained.
bool set_category(WrapperCall& c, jobject attributes, int category) {
  JNIEnv* env = c.env();
  if (attributes == nullptr) return c.refuse();
  jclass cls = env->GetObjectClass(attributes);
  if (cls == nullptr) return c.thrown() ? false : c.refuse();
  jmethodID m = env->GetMethodID(cls, "setCategory", "(I)V");
  env->DeleteLocalRef(cls);
  if (m == nullptr) {
    env->ExceptionClear();
    return c.refuse();
  }
  env->CallVoidMethod(attributes, m, static_cast<jint>(category));
  return !callback_threw(c);
}

jobjectArray aliases(JNIEnv* env, jobject self, jstring path, uint64_t mask, int func) {
  WrapperCall c(env, self, func);
  const char* p = c.path(path);
  jobjectArray result = nullptr;
  bool failed = p == nullptr;
  if (!failed) {
    // The walk gets a copy of the record as user data, followed by the list that
    // alias_list_callback fills. The thread's current record remains the one inside the
    // WrapperCall.
    ALIAS_LIST_DATA data{*c.record(), sk_BUFFER_new_null()};
    if (data.list == nullptr) {
      // refuse() returns false, so the negation sets failed to true.
      failed = !c.refuse(ERR_R_MALLOC_FAILURE);
    } else if (!jni_aliases(p, mask, &data, func)) {
      failed = true;
    } else if (sk_BUFFER_num(data.list) > 0) {
      result = jni_string_array(env, data.list, func);
      failed = result == nullptr;
    }
    // Frees the names together with the list, also those gathered before a walk failed. The Java
    // strings are built by then and do not depend on them.
    sk_BUFFER_pop_free(data.list, BUFFER_free);
  }
  if (failed) c.failure();
  return result;
}

}  // namespace

}  // namespace vorna

using vorna::WrapperCall;

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeReadPSE(JNIEnv* env, jobject self,
                                                                                  jstring path) {
  return vorna::read_pse(env, self, path, 0);
}

JNIEXPORT jbyteArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeReadRawPSE(JNIEnv* env, jobject self,
                                                                                     jstring path) {
  return vorna::read_pse(env, self, path, 1);
}

JNIEXPORT jboolean JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeWritePSE(JNIEnv* env, jobject self,
                                                                                 jstring path, jbyteArray mk,
                                                                                 jbyteArray masks, jbyteArray kek,
                                                                                 jbyteArray rand) {
  return vorna::write_pse(env, self, path, mk, masks, kek, rand, 0);
}

JNIEXPORT jboolean JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeWriteRawPSE(JNIEnv* env, jobject self,
                                                                                    jstring path, jbyteArray mk,
                                                                                    jbyteArray masks, jbyteArray kek,
                                                                                    jbyteArray rand) {
  return vorna::write_pse(env, self, path, mk, masks, kek, rand, 1);
}

JNIEXPORT jboolean JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeErasePSE(JNIEnv* env, jobject self,
                                                                                 jstring path) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_ERASE_PSE);
  const char* p = c.path(path);
  // A path that failed skips the work and becomes 0, which boolean() turns into the failure tail
  // and JNI_FALSE. The other boolean natives follow the same pattern.
  return c.boolean(p != nullptr && vorna::jni_erase_pse(p, c.record()));
}

JNIEXPORT jbyteArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeGetCertificate(JNIEnv* env, jobject self,
                                                                                         jstring path) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_GET_CERTIFICATE);
  const char* p = c.path(path);
  // The NULL in place of a category pointer says that the category is not wanted.
  return c.byte_array(p != nullptr ? vorna::jni_get_certificate(p, nullptr) : nullptr);
}

JNIEXPORT jbyteArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeGetCertificateWithAttributes(
    JNIEnv* env, jobject self, jstring path, jobject attributes) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_GET_CERTIFICATE);
  const char* p = c.path(path);
  // Refused before the certificate is looked up. The test of p keeps a second error from being
  // queued on top of a failed path.
  if (p != nullptr && attributes == nullptr) p = nullptr, c.refuse();
  int category = 0;
  vorna::BUFFER* der = p != nullptr ? vorna::jni_get_certificate(p, &category) : nullptr;
  // The caller gets the certificate and its category or neither: if setCategory fails, the buffer
  // is freed here and byte_array receives NULL.
  if (der != nullptr && !vorna::set_category(c, attributes, category)) {
    vorna::BUFFER_free(der);
    der = nullptr;
  }
  return c.byte_array(der);
}

JNIEXPORT jboolean JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeAddCertificate(JNIEnv* env, jobject self,
                                                                                       jstring path, jbyteArray der,
                                                                                       jboolean trusted) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_ADD_CERTIFICATE);
  const char* p = c.path(path);
  const unsigned char* d = nullptr;
  int len = 0;
  // When the path failed, bytes() returns false without fetching, so one test covers both
  // arguments.
  if (!c.bytes(der, &d, &len)) p = nullptr;
  // The boolean is mapped to a category: trusted gives 2, otherwise 1. The variant with attributes
  // passes the number from Java unchanged.
  return c.boolean(p != nullptr && vorna::jni_add_certificate(p, d, len, trusted ? 2 : 1));
}

JNIEXPORT jboolean JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeAddCertificateWithAttributes(
    JNIEnv* env, jobject self, jstring path, jbyteArray der, jobject attributes) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_ADD_CERTIFICATE);
  const char* p = c.path(path);
  const unsigned char* d = nullptr;
  int len = 0;
  int category = 0;
  // The order matters: getCategory is called only when path and array were fetched, so no Java
  // method runs with an exception pending.
  if (!c.bytes(der, &d, &len) || !vorna::get_category(c, attributes, &category)) p = nullptr;
  return c.boolean(p != nullptr && vorna::jni_add_certificate(p, d, len, category));
}

JNIEXPORT jboolean JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeDestroyEntry(JNIEnv* env, jobject self,
                                                                                     jstring path) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_DESTROY_ENTRY);
  const char* p = c.path(path);
  return c.boolean(p != nullptr && vorna::jni_destroy_entry(p, c.record()));
}

JNIEXPORT jobjectArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeCertificateAliases(JNIEnv* env,
                                                                                               jobject self,
                                                                                               jstring path) {
  // The two alias natives differ only in the mask that selects the objects and in the function
  // code of their errors.
  return vorna::aliases(env, self, path, vorna::VORNA_CERT_ALIAS_MASK, vorna::VORNA_F_NATIVE_CERTIFICATE_ALIASES);
}

JNIEXPORT jobjectArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativePrivateKeyAliases(JNIEnv* env,
                                                                                              jobject self,
                                                                                              jstring path) {
  return vorna::aliases(env, self, path, vorna::VORNA_KEY_ALIAS_MASK, vorna::VORNA_F_NATIVE_PRIVATE_KEY_ALIASES);
}

JNIEXPORT jboolean JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeRenamePrivateKey(JNIEnv* env, jobject self,
                                                                                         jstring old_path,
                                                                                         jstring new_path) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_RENAME_PRIVATE_KEY);
  const char* from = c.path(old_path);
  // If the old path failed, this fetch returns NULL at once, so one error is queued for the pair.
  const char* to = c.path(new_path);
  return c.boolean(from != nullptr && to != nullptr && vorna::jni_rename_private_key(from, to));
}

JNIEXPORT jbyteArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeGenerateKeyPair(JNIEnv* env,
                                                                                          jobject self,
                                                                                          jstring path,
                                                                                          jstring algorithm,
                                                                                          jstring param_set) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_GENERATE_KEY_PAIR);
  const char* p = c.path(path);
  const char* alg = c.path(algorithm);
  const char* set = c.path(param_set);
  vorna::BUFFER* der = nullptr;
  // All three strings must be present; whether the algorithm and parameter names are known is
  // decided in jni_generate_key_pair.
  if (p != nullptr && alg != nullptr && set != nullptr) der = vorna::jni_generate_key_pair(p, alg, set, c.record());
  return c.byte_array(der);
}

JNIEXPORT jbyteArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeGetPublicKey(JNIEnv* env, jobject self,
                                                                                       jstring path) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_GET_PUBLIC_KEY);
  const char* p = c.path(path);
  return c.byte_array(p != nullptr ? vorna::jni_get_public_key(p, c.record()) : nullptr);
}

JNIEXPORT jbyteArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeSign(JNIEnv* env, jobject self,
                                                                               jstring path, jbyteArray hash) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_SIGN);
  const char* p = c.path(path);
  const unsigned char* h = nullptr;
  int len = 0;
  vorna::BUFFER* sig = nullptr;
  if (p != nullptr && c.bytes(hash, &h, &len)) sig = vorna::jni_sign(p, h, len, c.record());
  // Also NULL when the signature was made but its Java array could not be; the cached key is
  // dropped in that case too.
  jbyteArray result = c.byte_array(sig);
  // After the failure tail: the next call opens the key afresh.
  if (result == nullptr && p != nullptr && c.admitted()) vorna::PKEY_CACHE_remove_pkey(p);
  return result;
}

JNIEXPORT jbyteArray JNICALL Java_tarvane_crypto_pkcs11_PKCS11Wrapper_nativeDerive(JNIEnv* env, jobject self,
                                                                                 jstring path, jbyteArray peer,
                                                                                 jbyteArray ukm) {
  WrapperCall c(env, self, vorna::VORNA_F_NATIVE_DERIVE);
  const char* p = c.path(path);
  const unsigned char *pk = nullptr, *u = nullptr;
  int pk_len = 0, u_len = 0;
  vorna::BUFFER* key = nullptr;
  // The peer key is fetched before the UKM, and a null one of either ends the call. Lengths are
  // checked in jni_derive, which refuses an empty peer key and a UKM under 8 bytes.
  if (p != nullptr && c.bytes(peer, &pk, &pk_len) && c.bytes(ukm, &u, &u_len))
    key = vorna::jni_derive(p, pk, pk_len, u, u_len, c.record());
  return c.byte_array(key);
}

}  // extern "C"
