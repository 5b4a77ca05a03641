/*
 * Tests a hash table that grows and shrinks by one bucket at a time. Random operations are
 * compared with a std::unordered_map, while check_invariants looks at the bucket arrays directly.
 * The table stores the caller's pointers, so the items must outlive it and are freed by the tests.
 * Further tests cover walking with deletion, the default text callbacks, the string hash against
 * libcrypto, and the mode that mirrors items as files.
 */
#include "core/lhash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

// Inside the namespace, the toolkit's names win over libcrypto's global ones.
namespace vorna {

namespace {

struct Item {
  int key;
  int value;
};

// Uses the key alone, so items that compare equal hash equally whatever their value. The
// multiplier is odd, so keys 0 to 15 land in 16 different buckets modulo 16.
unsigned long item_hash(const void* a) { return static_cast<unsigned long>(static_cast<const Item*>(a)->key) * 2654435761UL; }
// Returns 0 for equal keys, in the manner of strcmp.
int item_cmp(const void* a, const void* b) { return static_cast<const Item*>(a)->key != static_cast<const Item*>(b)->key; }

// Buckets in use must hold exactly the items, each in the bucket its hash names.
void check_invariants(const LHASH* lh) {
  unsigned long count = 0;
  ASSERT_LE(lh->p, lh->pmax);
  // Of the pmax base buckets the first p have been split, and each split added one bucket at the
  // end.
  ASSERT_EQ(lh->num_nodes, lh->pmax + lh->p);
  for (unsigned int i = 0; i < lh->num_nodes; i++) {
    for (LHASH_NODE* n = lh->b[i]; n != nullptr; n = n->next) {
      unsigned long b = n->hash % lh->pmax;
      // A bucket below p has been split, so the larger modulus decides. With pmax 8, p 1 and 16
      // allocated, hash 8 gives 8 % 8 = 0, which is below 1, and 8 % 16 = 8 is its bucket.
      if (b < lh->p) b = n->hash % lh->num_alloc_nodes;
      ASSERT_EQ(b, i);
      count++;
    }
  }
  // Slots that are allocated but not yet in use must be null, since a later split starts filling
  // them.
  for (unsigned int i = lh->num_nodes; i < lh->num_alloc_nodes; i++) ASSERT_EQ(lh->b[i], nullptr);
  ASSERT_EQ(count, lh->num_items);
}

}  // namespace

TEST(LHash, AgainstModel) {
  LHASH* lh = lh_new(item_hash, item_cmp);
  ASSERT_NE(lh, nullptr);
  std::unordered_map<int, Item*> model;
  std::vector<Item*> all;
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(7);
  for (int step = 0; step < 60000; step++) {
    int key = static_cast<int>(rng() % 3000);
    // Serves lookups and deletions only, where the key is enough. It must not be inserted, as the
    // table would keep the address of a local.
    Item probe{key, 0};
    switch (rng() % 3) {
      case 0: {
        auto* it = new Item{key, step};
        // Replaced and deleted items are still needed for the final clean-up, so this list owns
        // all of them and not the table.
        all.push_back(it);
        void* old = lh_insert(lh, it);
        ASSERT_EQ(lh->error, 0);
        auto m = model.find(key);
        // Inserting an equal key hands back the item it pushed out, or null when the key is new.
        ASSERT_EQ(old, m == model.end() ? nullptr : m->second);
        model[key] = it;
        break;
      }
      case 1: {
        void* got = lh_delete(lh, &probe);
        auto m = model.find(key);
        ASSERT_EQ(got, m == model.end() ? nullptr : m->second);
        if (m != model.end()) model.erase(m);
        break;
      }
      default: {
        void* got = lh_retrieve(lh, &probe);
        auto m = model.find(key);
        ASSERT_EQ(got, m == model.end() ? nullptr : m->second);
      }
    }
    ASSERT_EQ(lh_num_items(lh), model.size());
    // The full walk is costly, so it runs on a sample of the steps.
    if (step % 997 == 0) check_invariants(lh);
  }
  check_invariants(lh);
  EXPECT_GT(lh->num_expands, 0UL);
  // Drain: the table shrinks back one bucket at a time.
  for (auto& [key, item] : model) {
    ASSERT_EQ(lh_delete(lh, item), item);
    if (lh_num_items(lh) % 101 == 0) check_invariants(lh);
  }
  EXPECT_EQ(lh_num_items(lh), 0UL);
  EXPECT_GT(lh->num_contracts, 0UL);
  // Shrinking stops at 16 buckets, although a new table starts with 8.
  EXPECT_EQ(lh->num_nodes, 16u);
  lh_free(lh);
  // Only after lh_free, as the table may refer to the items until then.
  for (auto* p : all) delete p;
}

TEST(LHash, GrowthAndShrinkStepByStep) {
  LHASH* lh = lh_new(item_hash, item_cmp);
  EXPECT_EQ(lh->num_nodes, 8u);
  EXPECT_EQ(lh->num_alloc_nodes, 16u);
  std::vector<Item> items(200);
  for (int i = 0; i < 200; i++) items[i] = {i, i};
  for (int i = 0; i < 16; i++) lh_insert(lh, &items[i]);
  EXPECT_EQ(lh->num_expands, 0UL);
  // The load is checked before the item goes in: 16 items in 8 buckets trigger one split, which
  // leaves 9.
  lh_insert(lh, &items[16]);  // finds 16 items: the first split
  EXPECT_EQ(lh->num_expands, 1UL);
  EXPECT_EQ(lh->num_nodes, 9u);
  for (int i = 17; i < 200; i++) lh_insert(lh, &items[i]);
  check_invariants(lh);
  unsigned int grown = lh->num_nodes;
  EXPECT_GT(grown, 16u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(lh_delete(lh, &items[i]), &items[i]);
  EXPECT_EQ(lh->num_nodes, 16u);  // never contracts at 16 or fewer
  // One contraction removes one bucket, so the count is the distance from the peak down to 16.
  EXPECT_EQ(lh->num_contracts, grown - 16);
  check_invariants(lh);
  Item missing{9999, 0};
  EXPECT_EQ(lh_delete(lh, &missing), nullptr);
  EXPECT_EQ(lh->num_no_delete, 1UL);
  lh_free(lh);
}

TEST(LHash, ReplaceKeepsCount) {
  LHASH* lh = lh_new(item_hash, item_cmp);
  Item a{1, 1}, b{1, 2};
  EXPECT_EQ(lh_insert(lh, &a), nullptr);
  // The new item takes the place of the old one and the old pointer is returned. The probe with a
  // then finds b, as only the key counts.
  EXPECT_EQ(lh_insert(lh, &b), &a);
  EXPECT_EQ(lh_num_items(lh), 1UL);
  EXPECT_EQ(lh->num_replace, 1UL);
  EXPECT_EQ(lh_retrieve(lh, &a), &b);
  lh_free(lh);
}

namespace {
// lh_doall passes the callback nothing but the item, so the table and the counter have to be
// globals.
LHASH* visiting = nullptr;
int visits = 0;
void delete_self(void* item) {
  visits++;
  lh_delete(visiting, item);
}
void collect(void* item, void* arg) { static_cast<std::vector<int>*>(arg)->push_back(static_cast<Item*>(item)->key); }
}  // namespace

TEST(LHash, DoallMayDeleteAndVisitsLastBucketFirst) {
  LHASH* lh = lh_new(item_hash, item_cmp);
  std::vector<Item> items(100);
  for (int i = 0; i < 100; i++) {
    items[i] = {i, i};
    lh_insert(lh, &items[i]);
  }
  std::vector<int> order;
  lh_doall_arg(lh, collect, &order);
  ASSERT_EQ(order.size(), 100u);
  // The first visited item sits in the last bucket in use.
  unsigned long h = item_hash(&items[order.front()]);
  // The same bucket rule as in check_invariants, applied to the first item visited.
  unsigned long bkt = h % lh->pmax;
  if (bkt < lh->p) bkt = h % lh->num_alloc_nodes;
  EXPECT_EQ(bkt, lh->num_nodes - 1);

  visiting = lh;
  visits = 0;
  // The callback deletes the item in hand while the table may shrink under the walk. 100 visits
  // and an empty table show that nothing was skipped.
  lh_doall(lh, delete_self);
  EXPECT_EQ(visits, 100);
  EXPECT_EQ(lh_num_items(lh), 0UL);
  // A null table is accepted both here and by lh_free.
  lh_doall(nullptr, delete_self);
  lh_free(lh);
  lh_free(nullptr);
}

TEST(LHash, DefaultCallbacksUseText) {
  LHASH* lh = lh_new(nullptr, nullptr);
  char a[] = "alpha";
  // The same text at another address: a hit proves that contents are compared, and the stored
  // pointer is what comes back.
  char a2[] = "alpha";
  lh_insert(lh, a);
  EXPECT_EQ(lh_retrieve(lh, a2), a);
  lh_free(lh);
}

TEST(LHash, StrhashMatchesLibcrypto) {
  EXPECT_EQ(lh_strhash(""), 0UL);
  EXPECT_EQ(lh_strhash(nullptr), 0UL);
  for (int c = 1; c < 128; c++) {
    char s[2] = {static_cast<char>(c), 0};
    // For one character the hash squares 256 + c and folds the high half in. For 'a', 97, that is
    // 353 * 353 = 124609, and 124609 ^ 1 = 124608.
    unsigned long v = 256 + c;
    EXPECT_EQ(lh_strhash(s), (v * v) ^ ((v * v) >> 16));
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; i++) {
    std::string s(rng() % 600, ' ');
    // Stays within 1 to 255, because a 0 would end the string early.
    for (auto& ch : s) ch = static_cast<char>(1 + rng() % 255);  // includes bytes above 127
    EXPECT_EQ(lh_strhash(s.c_str()), ::OPENSSL_LH_strhash(s.c_str())) << s.size();
  }
}

TEST(LHash, FileBackedMode) {
  char dir[] = "/tmp/vorna_lh_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The prefix is put in front of the name as it is, so it needs its own slash. The name is the
  // hash as eight hex digits.
  std::string prefix = std::string(dir) + "/";
  char* p = hash2path(prefix.c_str(), 0xabcUL);
  EXPECT_EQ(std::string(p), prefix + "00000abc");
  free(p);

  LHASH* lh = lh_new(nullptr, nullptr);
  EXPECT_EQ(flh_insert(lh, "x", 1), 0);  // no prefix
  lh->node_dir = strdup(prefix.c_str());
  char text[] = "mirrored";
  lh_insert(lh, text);
  // The file is named after the hash of the text, so the test can work out the path itself.
  char* path = hash2path(prefix.c_str(), lh_strhash(text));
  EXPECT_EQ(access(path, F_OK), 0);
  EXPECT_EQ(lh_delete(lh, text), text);
  // Deleting the item must remove its file as well, which also leaves the directory empty for
  // rmdir.
  EXPECT_NE(access(path, F_OK), 0);
  free(path);
  lh_free(lh);
  rmdir(dir);
}

}  // namespace vorna
