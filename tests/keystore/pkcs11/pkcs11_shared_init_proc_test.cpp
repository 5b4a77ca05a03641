// A program that starts SoftHSM2 itself before the library does: the module
// reports CKR_CRYPTOKI_ALREADY_INITIALIZED to the registry, which uses it and,
// at shutdown, leaves it running for its other user.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/pkcs11/pkcs11_registry.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"

namespace vorna {
namespace {

TEST(Pkcs11SharedInit, OtherUsersModuleIsLeftAsFound) {
  if (!test::SoftHsm::get().ok()) VORNA_PEER_MISSING("SoftHSM2 (softhsm2-util and libsofthsm2.so)");
  void* h = ::dlopen(test::SoftHsm::get().module_file().c_str(), RTLD_NOW);
  ASSERT_NE(h, nullptr);
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(h, "C_GetFunctionList"));
  ASSERT_NE(get_list, nullptr);
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get_list(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slots[16];
  CK_ULONG n = 16;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  ASSERT_GT(n, 0u);
  CK_SESSION_HANDLE mine = 0;
  ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &mine), CKR_OK);

  CADB_init();
  PKCS11_MODULE* m = PKCS11_MODULE_get_by_name("softhsm2");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->references, 2);
  EXPECT_EQ(m->initialized, 0);
  EXPECT_EQ(m->funcs, f);
  EXPECT_GT(m->slot_count, 0u);
  EXPECT_EQ(ERR_get_last_token_error(), 0u);
  PKCS11_MODULE_free(m);
  CADB_close();

  CK_SESSION_INFO si{};
  EXPECT_EQ(f->C_GetSessionInfo(mine, &si), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(mine), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  ::dlclose(h);
}

}  // namespace
}  // namespace vorna
