// The PIN callback and the PKCS11Wrapper failure tail against a real JVM,
// started in this process through the invocation interface with -Xcheck:jni.
// The Java side is a small host class compiled with javac at run time; its
// "callback" can answer a PIN, null or an exception, and may call a native
// (bound to this program's own tokenIsInserted), as a PIN prompt may.
//
// Not run under the sanitizers: the JVM's signal handling and memory tricks do
// not mix with them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/jni/jni_frame.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"
#include "tarvane_io_TokenFile.h"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kHostSource = R"(
public class PinHost {
    public static char[] pin;
    public static boolean fail;
    public static String probe;
    public static int probed = -1;
    public static int error = -1;
    public native boolean tokenIsInserted(String path);
    char[] callback() {
        if (fail) throw new IllegalStateException("no PIN today");
        if (probe != null) probed = tokenIsInserted(probe) ? 1 : 0;
        return pin;
    }
    void setError(int code) { error = code; }
}
)";
constexpr const char* kBareSource = "public class Bare {}\n";
constexpr const char* kThrowerSource = R"(
public class Thrower {
    void setError(int code) { throw new IllegalStateException("setError " + code); }
}
)";

std::string output_of(const std::string& cmd) { return test::command_output(cmd); }

// One JVM for the process (a process can create only one).
class Jvm {
 public:
  static Jvm& get() {
    static Jvm j;
    return j;
  }
  bool ok() const { return env_ != nullptr; }
  JNIEnv* env() const { return env_; }

 private:
  Jvm() {
    std::string java = output_of("readlink -f \"$(command -v java)\"");
    while (!java.empty() && (java.back() == '\n' || java.back() == ' ')) java.pop_back();
    if (java.size() < 9) return;
    const std::string home = java.substr(0, java.size() - std::strlen("/bin/java"));
    char tmpl[] = "/tmp/vorna-jvm-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::ofstream(dir_ + "/PinHost.java") << kHostSource;
    std::ofstream(dir_ + "/Bare.java") << kBareSource;
    std::ofstream(dir_ + "/Thrower.java") << kThrowerSource;
    const std::string javac = home + "/bin/javac -d " + dir_ + " " + dir_ + "/PinHost.java " + dir_ + "/Bare.java " +
                              dir_ + "/Thrower.java";
    if (!test::command_works(javac.c_str())) return;
    void* lib = ::dlopen((home + "/lib/server/libjvm.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) return;
    using CreateFn = jint(JNICALL*)(JavaVM**, void**, void*);
    auto create = reinterpret_cast<CreateFn>(::dlsym(lib, "JNI_CreateJavaVM"));
    if (create == nullptr) return;
    std::string cp = "-Djava.class.path=" + dir_;
    JavaVMOption opts[2];
    opts[0].optionString = const_cast<char*>(cp.c_str());
    opts[1].optionString = const_cast<char*>("-Xcheck:jni");
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = 2;
    args.options = opts;
    JNIEnv* env = nullptr;
    if (create(&vm_, reinterpret_cast<void**>(&env), &args) != JNI_OK) return;
    // The host's tokenIsInserted is this program's native.
    jclass host = env->FindClass("PinHost");
    if (host == nullptr) return;
    JNINativeMethod m{const_cast<char*>("tokenIsInserted"), const_cast<char*>("(Ljava/lang/String;)Z"),
                      reinterpret_cast<void*>(&Java_tarvane_io_TokenFile_tokenIsInserted)};
    if (env->RegisterNatives(host, &m, 1) != 0) return;
    env->DeleteLocalRef(host);
    env_ = env;
  }

  JavaVM* vm_ = nullptr;
  JNIEnv* env_ = nullptr;
  std::string dir_;
};

// Standard output or error of a stretch of the test, through a file.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char tmpl[] = "/tmp/vorna-capture-XXXXXX";
    file_fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(fd_);
    ::dup2(file_fd_, fd_);
  }
  std::string finish() {
    if (saved_ < 0) return text_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_fd_);
    saved_ = -1;
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    ::unlink(path_.c_str());
    text_ = ss.str();
    return text_;
  }
  ~Capture() { finish(); }

 private:
  int fd_;
  int file_fd_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// Entries on this thread's queue, as (library, function, reason); empties it.
std::vector<std::tuple<int, int, int>> drain() {
  std::vector<std::tuple<int, int, int>> r;
  for (unsigned long e; (e = ERR_get_error()) != 0;) r.emplace_back(ERR_GET_LIB(e), ERR_GET_FUNC(e), ERR_GET_REASON(e));
  return r;
}
const std::vector<std::tuple<int, int, int>> kRefused = {{85, 103, 12}};

class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the JVM does not run under the sanitizers";
    if (!Jvm::get().ok()) VORNA_PEER_MISSING("JDK (libjvm.so and javac)");
    env = Jvm::get().env();
    ASSERT_EQ(env->PushLocalFrame(64), 0);
    stdout_ = std::make_unique<Capture>(1);
    host_class = env->FindClass("PinHost");
    ASSERT_NE(host_class, nullptr);
    host = env->AllocObject(host_class);
    set_pin(u"1234");
    set_static_bool("fail", false);
    set_static_string("probe", nullptr);
    set_static_int("probed", -1);
    set_static_int("error", -1);
    ERR_clear_error();
    ERR_set_last_token_error(0, 0);
  }
  void TearDown() override {
    if (env == nullptr) return;
    EXPECT_FALSE(env->ExceptionCheck());
    env->ExceptionClear();
    env->PopLocalFrame(nullptr);
    // -Xcheck:jni writes its warnings to standard output.
    const std::string out = stdout_->finish();
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    std::fputs(out.c_str(), stdout);
    ERR_clear_error();
  }

  void set_pin(const char16_t* pin) {
    jcharArray a = nullptr;
    if (pin != nullptr) {
      const std::u16string s(pin);
      a = env->NewCharArray(static_cast<jsize>(s.size()));
      env->SetCharArrayRegion(a, 0, static_cast<jsize>(s.size()), reinterpret_cast<const jchar*>(s.data()));
    }
    env->SetStaticObjectField(host_class, env->GetStaticFieldID(host_class, "pin", "[C"), a);
  }
  void set_static_bool(const char* name, bool v) {
    env->SetStaticBooleanField(host_class, env->GetStaticFieldID(host_class, name, "Z"), v ? JNI_TRUE : JNI_FALSE);
  }
  void set_static_int(const char* name, int v) {
    env->SetStaticIntField(host_class, env->GetStaticFieldID(host_class, name, "I"), v);
  }
  int get_static_int(const char* name) {
    return env->GetStaticIntField(host_class, env->GetStaticFieldID(host_class, name, "I"));
  }
  void set_static_string(const char* name, const char* v) {
    jstring s = v != nullptr ? env->NewStringUTF(v) : nullptr;
    env->SetStaticObjectField(host_class, env->GetStaticFieldID(host_class, name, "Ljava/lang/String;"), s);
  }
  JNI_CALLBACK_DATA record_of(const char* cls) {
    jclass c = env->FindClass(cls);
    return {env, c, env->AllocObject(c)};
  }

  JNIEnv* env = nullptr;
  jclass host_class = nullptr;
  jobject host = nullptr;
  std::unique_ptr<Capture> stdout_;
};

struct PinCase {
  const char* name;
  const char16_t* pin;
  int size;
  const char* utf8;  // NULL: refused
};

// The PIN is converted to UTF-8 whole; one that does not fit is refused.
const PinCase kPinCases[] = {
    {"Ascii", u"1234", 16, "1234"},
    {"Cyrillic", u"\u043f\u0438\u043d1234", 16, "\xD0\xBF\xD0\xB8\xD0\xBD" "1234"},
    {"ExactFit", u"1234", 4, "1234"},
    {"NoBoundWithSizeZero", u"0123456789012345678901234567890123456789", 0,
     "0123456789012345678901234567890123456789"},
    {"Empty", u"", 16, ""},
    {"LongerThanBuffer", u"12345", 4, nullptr},
    {"CyrillicLongerInUtf8ThanBuffer", u"\u043f\u0438\u043d", 5, nullptr},
    {"BeyondTheBasicPlane", u"pin\U0001F600", 16, nullptr},
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class PinConversion : public JvmTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinConversion, Converts) {
  const PinCase& c = GetParam();
  set_pin(c.pin);
  JNI_CALLBACK_DATA rec{env, host_class, host};
  JniCallScope scope(&rec);
  char buf[64];
  std::memset(buf, 'X', sizeof(buf));
  const int n = token_passwd_cb(buf, c.size, 0, &rec);
  if (c.utf8 == nullptr) {
    EXPECT_EQ(n, 0);
    // The conversion's own entry may come first.
    const auto q = drain();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back(), kRefused[0]);
    EXPECT_EQ(buf[0], 'X');  // nothing written
  } else {
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.utf8);
    EXPECT_EQ(buf[n], 'X');  // no terminating NUL
    EXPECT_TRUE(drain().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Jvm, PinConversion, ::testing::ValuesIn(kPinCases),
                         [](const ::testing::TestParamInfo<PinCase>& i) { return std::string(i.param.name); });

TEST_F(JvmTest, NullBufferOrUserDataGivesZeroWithoutEntry) {
  JNI_CALLBACK_DATA rec{env, host_class, host};
  JniCallScope scope(&rec);
  char buf[16];
  EXPECT_EQ(token_passwd_cb(nullptr, 16, 0, &rec), 0);
  EXPECT_EQ(token_passwd_cb(buf, 16, 0, nullptr), 0);
  EXPECT_TRUE(drain().empty());
}

TEST_F(JvmTest, WithoutRecordRefuses) {
  char buf[16];
  ASSERT_EQ(jni_current_record(), nullptr);
  // The user data that a token object made without a record carries: its path.
  char path[] = "pkcs11:\\softhsm2";
  EXPECT_EQ(token_passwd_cb(buf, 16, 0, path), 0);
  EXPECT_EQ(drain(), kRefused);
}

TEST_F(JvmTest, PathAsUserDataAsksTheCurrentRecord) {
  JNI_CALLBACK_DATA rec{env, host_class, host};
  JniCallScope scope(&rec);
  char buf[16];
  char path[] = "pkcs11:\\softhsm2";
  EXPECT_EQ(token_passwd_cb(buf, 16, 0, path), 4);
  EXPECT_EQ(std::string(buf, 4), "1234");
}

TEST_F(JvmTest, NullArrayRefuses) {
  set_pin(nullptr);
  JNI_CALLBACK_DATA rec{env, host_class, host};
  JniCallScope scope(&rec);
  char buf[16];
  EXPECT_EQ(token_passwd_cb(buf, 16, 0, &rec), 0);
  EXPECT_EQ(drain(), kRefused);
}

TEST_F(JvmTest, ThrowingCallbackRefusesAndClearsTheException) {
  set_static_bool("fail", true);
  JNI_CALLBACK_DATA rec{env, host_class, host};
  JniCallScope scope(&rec);
  char buf[16];
  EXPECT_EQ(token_passwd_cb(buf, 16, 0, &rec), 0);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(drain(), kRefused);
}

TEST_F(JvmTest, ClassWithoutCallbackOrRecordWithoutObjectRefuses) {
  JNI_CALLBACK_DATA bare = record_of("Bare");
  JNI_CALLBACK_DATA env_only{env, nullptr, nullptr};
  char buf[16];
  for (JNI_CALLBACK_DATA* rec : {&bare, &env_only}) {
    JniCallScope scope(rec);
    EXPECT_EQ(token_passwd_cb(buf, 16, 0, rec), 0);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(drain(), kRefused);
  }
}

TEST_F(JvmTest, NestedScopesRestoreTheOuterRecord) {
  JNI_CALLBACK_DATA outer{env, host_class, host};
  JNI_CALLBACK_DATA inner{env, nullptr, nullptr};
  {
    JniCallScope a(&outer);
    {
      JniCallScope b(&inner);
      EXPECT_EQ(jni_current_record(), &inner);
    }
    EXPECT_EQ(jni_current_record(), &outer);
  }
  EXPECT_EQ(jni_current_record(), nullptr);
}

TEST_F(JvmTest, WrapperFailureTailCallsSetErrorAndPrints) {
  JNI_CALLBACK_DATA rec{env, host_class, host};
  // No token error recorded: the code is 5.
  VORNA_ERR(85, 101, 12);
  Capture err(2);
  EXPECT_EQ(jni_wrapper_failure(&rec), 1);
  std::string text = err.finish();
  EXPECT_EQ(get_static_int("error"), 5);
  EXPECT_EQ(text.find("token error:"), std::string::npos) << text;
  EXPECT_NE(text.find(":nativeSign:internal error:"), std::string::npos) << text;
  EXPECT_TRUE(drain().empty());

  // A recorded token error goes to Java and to standard error, then is reset.
  ERR_set_last_token_error(0xA0, 3);
  Capture err2(2);
  EXPECT_EQ(jni_wrapper_failure(&rec), 1);
  text = err2.finish();
  EXPECT_EQ(get_static_int("error"), 0xA0);
  EXPECT_EQ(text, "token error: 0xa0\n");
  EXPECT_EQ(ERR_get_last_token_error(), 0u);
}

TEST_F(JvmTest, WrapperFailureTailWithoutSetErrorStillPrints) {
  JNI_CALLBACK_DATA bare = record_of("Bare");
  ERR_set_last_token_error(0x30, 3);
  Capture err(2);
  EXPECT_EQ(jni_wrapper_failure(&bare), 1);
  EXPECT_EQ(err.finish(), "token error: 0x30\n");
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(JvmTest, WrapperFailureTailStopsWhenSetErrorThrows) {
  JNI_CALLBACK_DATA thrower = record_of("Thrower");
  ERR_set_last_token_error(0x30, 3);
  VORNA_ERR(85, 101, 12);
  Capture err(2);
  EXPECT_EQ(jni_wrapper_failure(&thrower), 0);
  EXPECT_EQ(err.finish(), "");
  EXPECT_TRUE(env->ExceptionCheck());
  env->ExceptionClear();
  // Nothing was printed or reset: the exception is what Java sees.
  EXPECT_EQ(ERR_get_last_token_error(), 0x30u);
  EXPECT_EQ(drain().size(), 1u);
}

// A login on SoftHSM2 whose PIN callback itself calls tokenIsInserted: the
// token lock is recursive, so the nested native runs on the same thread, and
// it restores the caller's record when it returns.
TEST_F(JvmTest, PinCallbackMayCallANativeDuringALogin) {
  if (!test::SoftHsm::get().ok()) VORNA_PEER_MISSING("SoftHSM2 (softhsm2-util and libsofthsm2.so)");
  const std::string path = test::softhsm_path("test token");
  ASSERT_FALSE(path.empty());
  set_static_string("probe", path.c_str());
  JNI_CALLBACK_DATA rec{env, host_class, host};
  JniCallScope scope(&rec);
  test::ObjectPtr o = test::open_object(path);
  ASSERT_TRUE(o);
  ASSERT_EQ(PKCS11_get_default_password_callback(), token_passwd_cb);
  PKCS11_OBJECT_set_user_data(o.get(), &rec);
  Capture err(2);  // the nested native's diagnostics
  EXPECT_EQ(PKCS11_OBJECT_login(o.get(), 1), 1);
  err.finish();
  EXPECT_EQ(get_static_int("probed"), 1);
  EXPECT_EQ(jni_current_record(), &rec);
  EXPECT_EQ(PKCS11_OBJECT_logout(o.get()), 1);

  // A refused PIN never reaches the token.
  set_static_string("probe", nullptr);
  set_static_bool("fail", true);
  EXPECT_EQ(PKCS11_OBJECT_login(o.get(), 1), 0);
  EXPECT_EQ(test::softhsm_token_flags(path) & CKF_USER_PIN_COUNT_LOW, 0u);
  drain();
}

}  // namespace
}  // namespace vorna

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vorna::cadb_init();
  const int r = RUN_ALL_TESTS();
  // The JVM stays up to the end of the process; the library is not shut down
  // under it.
  return r;
}
