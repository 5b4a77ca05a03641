// libvorna.so loaded and unloaded twice in one process, with a SoftHSM2 token
// asked in between: each unload must take the library and the PKCS#11 module
// it loaded out of the process, and leave no descriptor open.
//
// The natives are called with a small stand-in for the JNI environment that
// offers only the string calls tokenIsInserted makes, on a thread of their
// own, as a JVM calls them: a thread's error state holds the library in the
// process until the thread ends.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/peers.hpp"

namespace {

struct FakeString {
  std::u16string text;
};

jsize JNICALL get_string_length(JNIEnv*, jstring s) {
  return static_cast<jsize>(reinterpret_cast<FakeString*>(s)->text.size());
}
const jchar* JNICALL get_string_chars(JNIEnv*, jstring s, jboolean* copy) {
  if (copy != nullptr) *copy = JNI_FALSE;
  return reinterpret_cast<const jchar*>(reinterpret_cast<FakeString*>(s)->text.c_str());
}
void JNICALL release_string_chars(JNIEnv*, jstring, const jchar*) {}
jboolean JNICALL exception_check(JNIEnv*) { return JNI_FALSE; }

bool mapped(const char* name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

int open_fds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

// A token directory of this run's own, with one token.
std::string make_token_dir() {
  char tmpl[] = "/tmp/vorna-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  const std::string dir = tmpl;
  std::filesystem::create_directory(dir + "/tokens");
  std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
  if (!vorna::test::command_works("softhsm2-util --init-token --free --label 'load token' --pin 1234 --so-pin 87654321"))
    return {};
  return dir;
}

using InsertedFn = jboolean(JNICALL*)(JNIEnv*, jobject, jstring);

// Loads the library, asks SoftHSM2 on a thread of its own, unloads it; three
// rounds; with check_unmapped each unload must also leave nothing mapped.
void rounds(bool check_unmapped) {
  if (!vorna::test::command_works("softhsm2-util --version")) VORNA_PEER_MISSING("SoftHSM2");
  const std::string dir = make_token_dir();
  ASSERT_FALSE(dir.empty());
  const std::string lib = std::string(VORNA_BUILD_DIR) + "/libvorna.so";

  JNINativeInterface_ table{};
  table.GetStringLength = get_string_length;
  table.GetStringChars = get_string_chars;
  table.ReleaseStringChars = release_string_chars;
  table.ExceptionCheck = exception_check;
  JNIEnv env{};
  env.functions = &table;
  FakeString token{u"pkcs11:\\softhsm2"};
  FakeString slot9{u"pkcs119:\\softhsm2"};

  // The first round maps libcrypto and the C++ runtime for good; count
  // descriptors from the second round on.
  int fds = -1;
  for (int round = 0; round < 3; ++round) {
    void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    auto inserted = reinterpret_cast<InsertedFn>(::dlsym(h, "Java_tarvane_io_TokenFile_tokenIsInserted"));
    ASSERT_NE(inserted, nullptr);
    jboolean present = JNI_FALSE, absent = JNI_TRUE;
    std::thread caller([&] {
      present = inserted(&env, nullptr, reinterpret_cast<jstring>(&token));
      absent = inserted(&env, nullptr, reinterpret_cast<jstring>(&slot9));
    });
    caller.join();
    EXPECT_EQ(present, JNI_TRUE) << "round " << round;
    EXPECT_EQ(absent, JNI_FALSE) << "round " << round;
    EXPECT_TRUE(mapped("libsofthsm2.so"));
    ASSERT_EQ(::dlclose(h), 0);
    if (!check_unmapped) continue;
    EXPECT_FALSE(mapped("libvorna.so")) << "round " << round;
    EXPECT_FALSE(mapped("libsofthsm2.so")) << "round " << round;
    if (round == 1) {
      fds = open_fds();
    } else if (round == 2) {
      EXPECT_EQ(open_fds(), fds);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(LibraryLoad, TwiceWithSoftHsmBetween) { rounds(false); }

// Nothing of the library stays mapped after it is unloaded, although the
// thread that unloads it used it (its error state's thread-end cleanup must
// not hold the library).
TEST(LibraryLoad, UnloadLeavesNothingMapped) { rounds(true); }

}  // namespace
