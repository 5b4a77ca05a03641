// Registration across a full shutdown and a new start-up, in a process of its
// own: the names, the PBE records and the texts come back.
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/startup.hpp"
#include "publickey/evp_pbe.hpp"
#include "publickey/names.hpp"

namespace vorna {

int keygen(EVP_CIPHER_CTX*, const char*, int, ASN1_TYPE*, const EVP_CIPHER*, const EVP_MD*, int) { return 1; }

TEST(NamesRestart, ShutdownEmptiesAndStartUpRefills) {
  EXPECT_EQ(EVP_get_digestbyname("rush"), nullptr);
  for (int round = 0; round < 3; ++round) {
    CADB_init();
    EXPECT_EQ(EVP_get_digestbyname("rush"), EVP_rus_hash()) << round;
    EXPECT_EQ(EVP_get_digestbyname("GOST3410-12-512"), EVP_tc26_gost3410_2012_512()) << round;
    EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_EVP, EVP_F_EVP_VERIFYFINAL, 0)), "EVP_VerifyFinal");
    ASSERT_EQ(EVP_PBE_alg_add(9100, nullptr, EVP_sha1(), keygen), 1);
    EXPECT_NE(EVP_PBE_find(9100), nullptr);
    EXPECT_EQ(CADB_close(), 0);
    EXPECT_EQ(EVP_get_digestbyname("rush"), nullptr) << round;
    EXPECT_EQ(EVP_get_digestbyname("SHA1"), nullptr) << round;
    EXPECT_EQ(EVP_PBE_find(9100), nullptr) << round;
  }
}

}  // namespace vorna
