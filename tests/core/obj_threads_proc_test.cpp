// Object look-ups from eight threads beside an object added at run time:
// look-ups write nothing shared (the ThreadSanitizer run checks it). A
// program of its own, since it adds an object.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/startup.hpp"

namespace vorna {

TEST(ObjThreads, LookUpsBesideAnAddedObject) {
  _CADB_init(CADB_INIT_LOCKS);
  const int added = OBJ_create("1.3.6.1.4.1.99999.7.1", "vornaThreads", "vorna threads object");
  ASSERT_GT(added, 0);
  ASN1_OBJECT* added_obj = OBJ_nid2obj(added);
  ASN1_OBJECT* sha256 = OBJ_nid2obj(NID_SHA256);
  ASSERT_NE(added_obj, nullptr);
  ASSERT_NE(sha256, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (OBJ_obj2nid(added_obj) != added || OBJ_obj2nid(sha256) != NID_SHA256 ||
            OBJ_sn2nid("vornaThreads") != added || OBJ_ln2nid("vorna threads object") != added ||
            OBJ_nid2obj(added) != added_obj || OBJ_txt2nid("1.3.6.1.4.1.99999.7.1") != added ||
            OBJ_sn2nid("noSuchName") != NID_undef)
          wrong++;
      }
      ERR_remove_state(0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  OBJ_cleanup();
  EXPECT_EQ(CADB_close(), 0);  // the mutexes went away
}

}  // namespace vorna
