// The module registry on SoftHSM2: sharing, counts, concurrent loads, and
// the failures of a missing module, a library that is no module and a name
// that is refused.
#include "keystore/pkcs11/pkcs11_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"

namespace vorna {
namespace {

using Pkcs11Registry = test::SoftHsmTest;

TEST_F(Pkcs11Registry, SameRecordAndCounts) {
  PKCS11_MODULE* a = PKCS11_MODULE_get_by_name("softhsm2");
  ASSERT_NE(a, nullptr);
  // One reference belongs to the registry itself and one to the caller, so the first request
  // already shows 2. The second request returns the same record and raises the count to 3.
  EXPECT_EQ(a->references, 2);
  PKCS11_MODULE* b = PKCS11_MODULE_get_by_name("softhsm2");
  EXPECT_EQ(b, a);
  EXPECT_EQ(a->references, 3);
  EXPECT_GE(a->slot_count, 7u);  // six tokens and the free slot
  // The result is an index into slots, not a slot id: the id stored at position 1 gives back 1,
  // and an id that no slot has gives -1.
  EXPECT_EQ(PKCS11_MODULE_slot_find(a, a->slots[1].id), 1);
  EXPECT_EQ(PKCS11_MODULE_slot_find(a, 0xFFFFFFF0UL), -1);
  PKCS11_MODULE_free(b);
  EXPECT_EQ(a->references, 2);
  PKCS11_MODULE_free(a);
}

TEST_F(Pkcs11Registry, EightThreadsLoadOnce) {
  // Start from an empty registry: the module is finalised and loaded anew.
  PKCS11_MODULE_list_free();
  // The vector has its full size before the threads start, so each thread writes its own element
  // and no reallocation can move the storage under them.
  std::vector<PKCS11_MODULE*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = PKCS11_MODULE_get_by_name("softhsm2"); });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (auto* m : got) EXPECT_EQ(m, got[0]);
  // Eight callers plus the registry's own reference make 9. A second record, or a lost update of
  // the count, would show up here or in the pointer comparison above.
  EXPECT_EQ(got[0]->references, 9);
  EXPECT_EQ(got[0]->initialized, 1);
  for (auto* m : got) PKCS11_MODULE_free(m);
  // Looks a token up by label once more, after the callers' references are gone, to show that the
  // reloaded module still serves requests.
  EXPECT_EQ(test::softhsm_path("test token").empty(), false);
}

TEST_F(Pkcs11Registry, MissingModule) {
  ERR_clear_error();
  EXPECT_EQ(PKCS11_MODULE_get_by_name("nosuch"), nullptr);
  const char* data = nullptr;
  int flags = 0;
  const unsigned long e = ERR_get_error_line_data(nullptr, nullptr, &data, &flags);
  // The three numbers are library, function and reason. Pkcs11RegistryText checks their text:
  // PKCS11 routines, PKCS11_MODULE_get_by_name, module not found.
  EXPECT_EQ(e, ERR_PACK(81, 101, 100));
  ASSERT_NE(data, nullptr);
  // The error data carries the file name built from the module name: "nosuch" becomes
  // "libnosuch.so".
  EXPECT_STREQ(data, "libnosuch.so");
  EXPECT_EQ(ERR_get_error(), 0u);
  // Nothing stays registered: the next request tries again.
  EXPECT_EQ(PKCS11_MODULE_get_by_name("nosuch"), nullptr);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 101, 100));
}

TEST_F(Pkcs11Registry, LibraryWithoutFunctionList) {
  // zlib is a shared library but no PKCS#11 module.
  ERR_clear_error();
  EXPECT_EQ(PKCS11_MODULE_get_by_name("z"), nullptr);
  // Reason 101 instead of 100 shows that the library itself was found and that the failure came
  // later. Exactly one error may be queued.
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 101, 101));
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(Pkcs11Registry, RefusedNames) {
  // Covers an empty name, a leading dot, path separators, a blank, a semicolon and non-ASCII
  // bytes. The reason is the same as for a missing module, but the error data is empty instead of
  // naming a library file.
  for (const char* name : {"", ".hidden", "../softhsm/softhsm2", "a/b", "/usr/lib/softhsm/softhsm2", "soft hsm",
                           "x;y", "\xD0\xBF"}) {
    ERR_clear_error();
    EXPECT_EQ(PKCS11_MODULE_get_by_name(name), nullptr) << name;
    const char* data = nullptr;
    int flags = 0;
    EXPECT_EQ(ERR_get_error_line_data(nullptr, nullptr, &data, &flags), ERR_PACK(81, 101, 100)) << name;
    EXPECT_STREQ(data, "") << name;
  }
  EXPECT_EQ(PKCS11_MODULE_get_by_name(nullptr), nullptr);
  ERR_clear_error();
}

TEST_F(Pkcs11Registry, InitedLeavesAnEmptyQueue) {
  EXPECT_EQ(pkcs11_inited("pkcs11:\\softhsm2\\x"), 1);
  // A missing module is just the answer 0 here. The error that PKCS11_MODULE_get_by_name queues
  // for it must not remain, as the last check confirms.
  EXPECT_EQ(pkcs11_inited("pkcs11:\\nosuch"), 0);
  EXPECT_EQ(pkcs11_inited("/tmp/local"), 0);
  EXPECT_EQ(pkcs11_inited(nullptr), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Pkcs11RegistryText, ModuleNotFound) {
  char buf[256];
  const std::string s = ERR_error_string(ERR_PACK(81, 101, 100), buf);
  EXPECT_NE(s.find(":PKCS11 routines:PKCS11_MODULE_get_by_name:PKCS11 module not found"), std::string::npos) << s;
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(81, 100, 0)), "PKCS11_MODULE_new");
  for (int r : {101, 102, 103, 105, 106, 107, 108, 109})
    EXPECT_NE(ERR_reason_error_string(ERR_PACK(81, 0, r)), nullptr) << r;
}

TEST(Pkcs11RegistrySlots, NullModule) {
  ERR_clear_error();
  // The result is the same -1 as for an unknown id, so the queued error is what marks the null
  // module. Freeing a null module must be harmless.
  EXPECT_EQ(PKCS11_MODULE_slot_find(nullptr, 1), -1);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 116, 35));
  PKCS11_MODULE_free(nullptr);
}

TEST(Pkcs11Mutex, RecursiveCallbacks) {
  EXPECT_EQ(create_mutex(nullptr), CKR_GENERAL_ERROR);
  void* m = nullptr;
  ASSERT_EQ(create_mutex(&m), CKR_OK);
  EXPECT_EQ(lock_mutex(m), CKR_OK);
  // The same thread locks twice, which a plain mutex would not allow. Each lock needs its own
  // unlock before the mutex is destroyed.
  EXPECT_EQ(lock_mutex(m), CKR_OK);  // recursive
  EXPECT_EQ(unlock_mutex(m), CKR_OK);
  EXPECT_EQ(unlock_mutex(m), CKR_OK);
  EXPECT_EQ(destroy_mutex(m), CKR_OK);
  EXPECT_EQ(destroy_mutex(nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(lock_mutex(nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(unlock_mutex(nullptr), CKR_GENERAL_ERROR);
}

}  // namespace
}  // namespace vorna
