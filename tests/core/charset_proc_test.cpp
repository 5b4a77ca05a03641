// The character-set codes before and after the library's load-time start.
#include <gtest/gtest.h>

#include "core/charset.hpp"
#include "core/startup.hpp"

namespace vorna {

TEST(CharsetStart, KoiAtLoadThenUtf8AfterStart) {
  EXPECT_EQ(X509_NAME_get_insymset(), 2);
  EXPECT_EQ(X509_NAME_get_outsymset(), 2);
  cadb_init();
  EXPECT_EQ(X509_NAME_get_insymset(), 5);
  EXPECT_EQ(X509_NAME_get_outsymset(), 5);
  cadb_fini();
}

}  // namespace vorna
