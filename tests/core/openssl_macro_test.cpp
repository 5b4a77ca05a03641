// The libcrypto wrapper must leave no macro that carries a toolkit name: each
// declaration below fails to compile if such a macro survived.
#include "core/openssl.hpp"

#include <gtest/gtest.h>

namespace vorna_macro_check {
struct LHASH;
struct BIO;
struct X509;
struct ASN1_TIME;
struct EVP_PKEY;
int lh_new(int);
int lh_insert(int);
int lh_retrieve(int);
int lh_delete(int);
int lh_free(int);
int lh_strhash(int);
int ERR_put_error(int);
int ERR_load_crypto_strings(int);
int ERR_free_strings(int);
int CRYPTO_set_locking_callback(int);
int CRYPTO_thread_id(int);
int CRYPTO_num_locks(int);
int CRYPTO_add(int);
int CRYPTO_w_lock(int);
int EVP_cleanup(int);
int X509_set_notBefore(int);
int EVP_PKEY_size(int);
int BIO_get_mem_data(int);
int OBJ_cleanup(int);
int EVP_MD_CTX_create(int);
int NID_sha1 = 1;
int CRYPTO_LOCK = 1;
int ERR_R_MALLOC_FAILURE = 33;
}  // namespace vorna_macro_check

TEST(OpenSslWrapper, ToolkitNamesAreFree) {
  EXPECT_EQ(vorna_macro_check::NID_sha1, 1);
  EXPECT_EQ(vorna_macro_check::ERR_R_MALLOC_FAILURE, 33);
  // libcrypto itself is still reachable.
  EXPECT_GE(::OpenSSL_version_num(), 0x30000000UL);
}
