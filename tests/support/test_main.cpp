// Test programs start the library once, as loading libvorna.so does, and stop
// it at the end. Tests of a full shutdown and restart are _proc_test programs.
#include <gtest/gtest.h>

#include "core/startup.hpp"

namespace {
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { vorna::cadb_init(); }
  void TearDown() override { vorna::cadb_fini(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
  return RUN_ALL_TESTS();
}
