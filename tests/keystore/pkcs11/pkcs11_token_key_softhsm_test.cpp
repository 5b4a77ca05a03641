// Token key pairs on SoftHSM2, which offers no GOST mechanism: generation is
// refused before any object is made, and the import refuses too.
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "keystore/pkcs11/pkcs11_keys.hpp"
#include "keystore/pkcs11/pkcs11_meth.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"

namespace vorna {
namespace {

class TokenKeySoftHsm : public test::SoftHsmTest {};

TEST_F(TokenKeySoftHsm, GenerationIsRefusedBeforeAnyObjectIsMade) {
  if (!test::command_works("command -v pkcs11-tool")) VORNA_PEER_MISSING("pkcs11-tool (opensc)");
  const std::string path = path_of("test token");
  ASSERT_FALSE(path.empty());
  test::pin_script().pin = "1234";
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(pkcs11_token_present(path.c_str(), &slot), 1);
  const std::string list = "pkcs11-tool --module " + test::SoftHsm::get().module_file() + " --slot " +
                           std::to_string(slot) + " --login --pin 1234 -O";
  const std::string before = test::command_output(list);
  for (int type : {271, 388, 389}) {
    EXPECT_EQ(pkcs11_generate_token_key(path.c_str(), nullptr, type, 0, nullptr), nullptr) << type;
    auto o = test::open_object(path);
    ASSERT_TRUE(o);
    EXPECT_EQ(pkcs11_key_algorithm_supported(o.get(), type), 0);
  }
  EXPECT_EQ(test::pin_script().calls, 0);
  EXPECT_EQ(test::command_output(list), before);
}

}  // namespace
}  // namespace vorna
