/*
 * Implements a linear hash table whose bucket array grows and shrinks by one bucket per step, so
 * no single insert rehashes everything. Buckets 0 to num_nodes - 1 are in use, with num_nodes =
 * pmax + p and num_alloc_nodes = 2 * pmax; p is the next bucket to split. Insert, delete and
 * retrieve all go through getrn, which returns the address of a link rather than a node, so
 * callers can link, replace or unlink in place. When node_dir is set, getrn also tries to load a
 * missing item from a file named after its hash.
 */
#include "core/lhash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorna {
namespace {

constexpr unsigned int MIN_NODES = 16;
// Loads are items per bucket times 256, which keeps the arithmetic in integers: 512 means two
// items per bucket and 256 means one. The gap between the two stops a table from growing and
// shrinking in turn around one size.
constexpr unsigned long UP_LOAD = 2 * 256;
constexpr unsigned long DOWN_LOAD = 256;

int default_comp(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

unsigned long default_hash(const void* a) { return lh_strhash(static_cast<const char*>(a)); }

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

// Reads a whole node file into a fresh block of its size plus a zero byte.
void* read_node_file(const char* path) {
  // The e flag closes the descriptor on exec, as O_CLOEXEC does in write_node.
  FILE* f = std::fopen(path, "rbe");
  if (f == nullptr) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
    std::fclose(f);
    return nullptr;
  }
  size_t n = static_cast<size_t>(st.st_size);
  char* buf = static_cast<char*>(std::malloc(n + 1));
  if (buf == nullptr || std::fread(buf, 1, n, f) != n) {
    std::free(buf);
    std::fclose(f);
    return nullptr;
  }
  // Node files hold text without its terminator, so the zero byte is added here for the string
  // hash and compare functions. An empty file gives an empty string, not NULL.
  buf[n] = '\0';
  std::fclose(f);
  return buf;
}

// Splits bucket p into p and p + pmax. With pmax 8 and p 0, bucket 0 holds the multiples of 8:
// hash 16 stays, since 16 % 16 is 0, while hash 8 moves to bucket 8.
void expand(LHASH* lh) {
  lh->num_nodes++;
  lh->num_expands++;
  unsigned int p = lh->p++;
  LHASH_NODE** n1 = &lh->b[p];
  LHASH_NODE** n2 = &lh->b[p + lh->pmax];
  *n2 = nullptr;
  unsigned int nni = lh->num_alloc_nodes;
  for (LHASH_NODE* np = *n1; np != nullptr; np = *n1) {
    // n1 is the address of the link to the current node, so unlinking needs no previous pointer.
    // It advances only when the node stays, because after a move it already leads to the next one.
    if ((np->hash % nni) != p) {
      *n1 = np->next;
      np->next = *n2;
      *n2 = np;
    } else {
      n1 = &np->next;
    }
  }
  // Every bucket of this round has been split, so the array doubles and a new round starts at 0.
  // From pmax 8 and 16 slots, all in use, it goes to pmax 16 and 32 slots.
  if (lh->p >= lh->pmax) {
    unsigned int j = lh->num_alloc_nodes * 2;
    auto* n = static_cast<LHASH_NODE**>(std::realloc(lh->b, sizeof(LHASH_NODE*) * j));
    if (n == nullptr) {
      lh->error++;
      lh->p = 0;
      return;
    }
    // realloc leaves the added half uninitialised.
    for (unsigned int i = lh->num_alloc_nodes; i < j; i++) n[i] = nullptr;
    lh->pmax = lh->num_alloc_nodes;
    lh->num_alloc_nodes = j;
    lh->num_expand_reallocs++;
    lh->p = 0;
    lh->b = n;
  }
}

// Undoes the latest split: the last bucket in use is emptied and its chain appended to the bucket
// it came from. lh_delete calls this only above MIN_NODES buckets, which keeps the array from
// shrinking below its first size.
void contract(LHASH* lh) {
  LHASH_NODE* np = lh->b[lh->p + lh->pmax - 1];
  lh->b[lh->p + lh->pmax - 1] = nullptr;
  // No bucket is split in this round, so the array halves and the previous round resumes one step
  // before its end. With 32 buckets, pmax goes from 32 to 16 and p becomes 15; bucket 31 then
  // merges into bucket 15.
  if (lh->p == 0) {
    auto* n = static_cast<LHASH_NODE**>(std::realloc(lh->b, sizeof(LHASH_NODE*) * lh->pmax));
    if (n == nullptr) {
      lh->b[lh->p + lh->pmax - 1] = np;  // put the chain back
      lh->error++;
      return;
    }
    lh->num_contract_reallocs++;
    lh->num_alloc_nodes /= 2;
    lh->pmax /= 2;
    lh->p = lh->pmax - 1;
    lh->b = n;
  } else {
    lh->p--;
  }
  lh->num_nodes--;
  lh->num_contracts++;
  LHASH_NODE* n1 = lh->b[lh->p];
  if (n1 == nullptr) {
    lh->b[lh->p] = np;
  } else {
    while (n1->next != nullptr) n1 = n1->next;
    n1->next = np;
  }
}

// Look-ups run beside each other under a read lock, or with no lock at all
// on a table that no longer changes: their statistics counters are counted
// atomically, and a look-up writes no other field.
inline void count(unsigned long& counter) { __atomic_fetch_add(&counter, 1UL, __ATOMIC_RELAXED); }

// Returns the address of the link to the matching node, or of the NULL link that ends the chain,
// where a new node can be attached. The address is valid only until the table is resized or that
// chain changes.
LHASH_NODE** find_in_table(LHASH* lh, const void* data, unsigned long hash) {
  unsigned long nn = hash % lh->pmax;
  // Buckets below p are already split and need the larger modulus. With pmax 8 and p 3, hash 26
  // gives 2, which is below 3, so 26 % 16 selects bucket 10; hash 29 gives 5 and stays there.
  if (nn < lh->p) nn = hash % lh->num_alloc_nodes;
  LHASH_NODE** ret = &lh->b[nn];
  for (LHASH_NODE* n1 = *ret; n1 != nullptr; n1 = n1->next) {
    count(lh->num_hash_comps);
    // Comparing the stored hashes first spares most calls of comp. It also means that items which
    // compare equal must hash equal, or they are never found.
    if (n1->hash != hash) {
      ret = &n1->next;
      continue;
    }
    count(lh->num_comp_calls);
    if (lh->comp(n1->data, data) == 0) break;
    ret = &n1->next;
  }
  return ret;
}

// In file-backed mode even a plain look-up can attach a node and change num_items, so it then
// needs the same exclusion as an insert.
LHASH_NODE** getrn(LHASH* lh, const void* data, unsigned long* rhash) {
  unsigned long hash = lh->hash(data);
  count(lh->num_hash_calls);
  *rhash = hash;
  LHASH_NODE** ret = find_in_table(lh, data, hash);
  if (*ret != nullptr || lh->node_dir == nullptr) return ret;
  // File-backed mode: a node file for this hash becomes a new item.
  char* path = hash2path(lh->node_dir, hash);
  if (path == nullptr) return ret;
  void* item = nullptr;
  if (file_exists(path)) {
    if (lh->load_node != nullptr) {
      if (lh->load_node(path, &item) == 0) item = nullptr;
    } else {
      item = read_node_file(path);
    }
  }
  std::free(path);
  if (item == nullptr) return ret;
  auto* nn = static_cast<LHASH_NODE*>(std::malloc(sizeof(LHASH_NODE)));
  if (nn == nullptr) {
    lh->error++;
    return ret;
  }
  nn->data = item;
  nn->next = nullptr;
  nn->hash = hash;
  *ret = nn;
  lh->num_insert++;
  lh->num_items++;
  // Searched again because the file is chosen by hash alone: the loaded item may not compare equal
  // to data, and the result is then still a NULL link, now behind the new node.
  return find_in_table(lh, data, hash);
}

}  // namespace

// NULL callbacks select the string hash and compare. calloc leaves the other callbacks and
// node_dir NULL, so items stay the caller's and file backing is off until those fields are set.
LHASH* lh_new(LHASH_HASH_FN h, LHASH_COMP_FN c) {
  auto* ret = static_cast<LHASH*>(std::calloc(1, sizeof(LHASH)));
  if (ret == nullptr) return nullptr;
  ret->b = static_cast<LHASH_NODE**>(std::calloc(MIN_NODES, sizeof(LHASH_NODE*)));
  if (ret->b == nullptr) {
    std::free(ret);
    return nullptr;
  }
  ret->comp = c != nullptr ? c : default_comp;
  ret->hash = h != nullptr ? h : default_hash;
  ret->num_nodes = MIN_NODES / 2;
  ret->num_alloc_nodes = MIN_NODES;
  ret->p = 0;
  ret->pmax = MIN_NODES / 2;
  ret->up_load = UP_LOAD;
  ret->down_load = DOWN_LOAD;
  return ret;
}

// Items are released only through free_item; without it they remain the caller's to free. node_dir
// goes to std::free, so it must come from malloc or strdup. Node files stay on disk.
void lh_free(LHASH* lh) {
  if (lh == nullptr) return;
  for (unsigned int i = 0; i < lh->num_nodes; i++) {
    LHASH_NODE* n = lh->b[i];
    while (n != nullptr) {
      LHASH_NODE* nn = n->next;
      if (lh->free_item != nullptr) lh->free_item(n->data);
      std::free(n);
      n = nn;
    }
  }
  std::free(lh->node_dir);
  std::free(lh->b);
  std::free(lh);
}

// Returns the item that was replaced, or NULL when the item is new, when free_item has already
// released the old one, or when memory ran out. Only the last case sets error.
void* lh_insert(LHASH* lh, void* data) {
  lh->error = 0;
  // The table grows before the look-up because expand relinks chains and may move the array, which
  // would invalidate rn. With 8 buckets and 16 items the load is 16 * 256 / 8 = 512, so the next
  // insert splits first.
  if (lh->up_load <= (lh->num_items * 256 / lh->num_nodes)) expand(lh);
  unsigned long hash;
  LHASH_NODE** rn = getrn(lh, data, &hash);
  if (*rn == nullptr) {
    auto* nn = static_cast<LHASH_NODE*>(std::malloc(sizeof(LHASH_NODE)));
    if (nn == nullptr) {
      lh->error++;
      return nullptr;
    }
    nn->data = data;
    nn->next = nullptr;
    nn->hash = hash;
    *rn = nn;
    if (lh->node_dir != nullptr) flh_insert(lh, static_cast<const char*>(data), hash);
    lh->num_insert++;
    lh->num_items++;
    return nullptr;
  }
  void* ret = (*rn)->data;
  (*rn)->data = data;
  lh->num_replace++;
  if (lh->free_item != nullptr) {
    lh->free_item(ret);
    return nullptr;
  }
  return ret;
}

// Unlinks the item and returns it. With free_item set the result is NULL even on success, so it
// does not tell whether the item was found.
void* lh_delete(LHASH* lh, const void* data) {
  lh->error = 0;
  unsigned long hash;
  LHASH_NODE** rn = getrn(lh, data, &hash);
  if (*rn == nullptr) {
    lh->num_no_delete++;
    return nullptr;
  }
  LHASH_NODE* nn = *rn;
  *rn = nn->next;
  void* ret = nn->data;
  // This runs before free_item because delete_check still reads the item; a zero answer from it
  // keeps the file.
  if (lh->node_dir != nullptr) {
    char* path = hash2path(lh->node_dir, hash);
    if (path != nullptr && file_exists(path) &&
        (lh->delete_check == nullptr || lh->delete_check(ret) != 0)) {
      if (lh->remove_node != nullptr)
        lh->remove_node(path);
      else
        unlink(path);
    }
    std::free(path);
  }
  std::free(nn);
  lh->num_delete++;
  lh->num_items--;
  // Tested after num_items drops: 20 items left in 20 buckets give 256, so one bucket is merged
  // away.
  if (lh->num_nodes > MIN_NODES && lh->down_load >= (lh->num_items * 256 / lh->num_nodes)) contract(lh);
  if (lh->free_item != nullptr) {
    lh->free_item(ret);
    return nullptr;
  }
  return ret;
}

void* lh_retrieve(LHASH* lh, const void* data) {
  // The error field is cleared only when set, so that a look-up on a sound
  // table writes nothing shared.
  if (__atomic_load_n(&lh->error, __ATOMIC_RELAXED) != 0) __atomic_store_n(&lh->error, 0, __ATOMIC_RELAXED);
  unsigned long hash;
  LHASH_NODE** rn = getrn(lh, data, &hash);
  if (*rn == nullptr) {
    count(lh->num_retrieve_miss);
    return nullptr;
  }
  count(lh->num_retrieve);
  return (*rn)->data;
}

namespace {
// The callback must not delete any item but the one it is given, since the saved next node could
// be the one freed.
template <typename F>
void doall_impl(LHASH* lh, F&& f) {
  if (lh == nullptr) return;
  // From the last bucket in use down to 0; the next node is taken first so
  // that the function may delete the item it is given.
  for (int i = static_cast<int>(lh->num_nodes) - 1; i >= 0; i--) {
    LHASH_NODE* a = lh->b[i];
    while (a != nullptr) {
      LHASH_NODE* n = a->next;
      f(a->data);
      a = n;
    }
  }
}
}  // namespace

void lh_doall(LHASH* lh, LHASH_DOALL_FN func) {
  doall_impl(lh, [func](void* d) { func(d); });
}

void lh_doall_arg(LHASH* lh, LHASH_DOALL_ARG_FN func, void* arg) {
  doall_impl(lh, [func, arg](void* d) { func(d, arg); });
}

// n rises by 0x100 per character, so the position counts as well as the value. For "a", v is 0x161
// and its square 0x1e6c1; folding in the upper bits gives 0x1e6c0. Node files are named by the
// table's hash, so changing a step here would leave files of default-hash tables unfound.
unsigned long lh_strhash(const char* c) {
  if (c == nullptr || *c == '\0') return 0;
  uint64_t ret = 0;
  uint64_t n = 0x100;
  while (*c) {
    // Characters are taken as signed 8-bit values, sign-extended.
    uint64_t v = n | static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*c)));
    n += 0x100;
    unsigned r = static_cast<unsigned>(((v >> 2) ^ v) & 0x0f);
    uint64_t rot = (ret << r) | (ret >> (32 - r));  // 64-bit ret: shift by 32 is defined
    ret = (rot & 0xFFFFFFFFull) ^ (v * v);
    c++;
  }
  return static_cast<unsigned long>((ret >> 16) ^ ret);
}

unsigned long lh_num_items(const LHASH* lh) { return lh != nullptr ? lh->num_items : 0; }

// The caller frees the result. No separator is added, so a directory prefix must end in one: "d/"
// with hash 0x1e6c0 gives "d/0001e6c0". Eight digits are a minimum, and the buffer has room for a
// full unsigned long.
char* hash2path(const char* prefix, unsigned long hash) {
  if (prefix == nullptr) return nullptr;
  size_t len = std::strlen(prefix) + 2 * sizeof(unsigned long) + 1;
  char* p = static_cast<char*>(std::malloc(len));
  if (p == nullptr) return nullptr;
  std::snprintf(p, len, "%s%08lx", prefix, hash);
  return p;
}

int write_node(LHASH* lh, const char* path, const char* text) {
  if (lh->write_node != nullptr) return lh->write_node(path, text) != 0 ? 1 : 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t n = std::strlen(text);
  size_t done = 0;
  // write may accept only part of the text, so the loop continues from what was taken; success
  // requires all of it.
  while (done < n) {
    ssize_t w = write(fd, text + done, n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
  return done == n ? 1 : 0;
}

int flh_insert(LHASH* lh, const char* text, unsigned long hash) {
  if (lh->node_dir == nullptr) return 0;
  char* path = hash2path(lh->node_dir, hash);
  if (path == nullptr) return 0;
  write_node(lh, path, text);
  std::free(path);
  return 1;
}

}  // namespace vorna

namespace vorna {

// The counters run from the table's creation. num_insert includes items that getrn loaded from
// node files.
void lh_stats_bio(const LHASH* lh, ::BIO* out) {
  ::BIO_printf(out, "num_items             = %lu\n", lh->num_items);
  ::BIO_printf(out, "num_nodes             = %u\n", lh->num_nodes);
  ::BIO_printf(out, "num_alloc_nodes       = %u\n", lh->num_alloc_nodes);
  ::BIO_printf(out, "num_expands           = %lu\n", lh->num_expands);
  ::BIO_printf(out, "num_expand_reallocs   = %lu\n", lh->num_expand_reallocs);
  ::BIO_printf(out, "num_contracts         = %lu\n", lh->num_contracts);
  ::BIO_printf(out, "num_contract_reallocs = %lu\n", lh->num_contract_reallocs);
  ::BIO_printf(out, "num_hash_calls        = %lu\n", lh->num_hash_calls);
  ::BIO_printf(out, "num_comp_calls        = %lu\n", lh->num_comp_calls);
  ::BIO_printf(out, "num_insert            = %lu\n", lh->num_insert);
  ::BIO_printf(out, "num_replace           = %lu\n", lh->num_replace);
  ::BIO_printf(out, "num_delete            = %lu\n", lh->num_delete);
  ::BIO_printf(out, "num_no_delete         = %lu\n", lh->num_no_delete);
  ::BIO_printf(out, "num_retrieve          = %lu\n", lh->num_retrieve);
  ::BIO_printf(out, "num_retrieve_miss     = %lu\n", lh->num_retrieve_miss);
  ::BIO_printf(out, "num_hash_comps        = %lu\n", lh->num_hash_comps);
}

void lh_node_stats_bio(const LHASH* lh, ::BIO* out) {
  for (unsigned int i = 0; i < lh->num_nodes; i++) {
    unsigned int num = 0;
    for (LHASH_NODE* n = lh->b[i]; n != nullptr; n = n->next) num++;
    ::BIO_printf(out, "node %6u -> %3u\n", i, num);
  }
}

void lh_node_usage_stats_bio(const LHASH* lh, ::BIO* out) {
  unsigned long total = 0, n_used = 0;
  for (unsigned int i = 0; i < lh->num_nodes; i++) {
    unsigned long num = 0;
    for (LHASH_NODE* n = lh->b[i]; n != nullptr; n = n->next) num++;
    if (num != 0) {
      n_used++;
      total += num;
    }
  }
  ::BIO_printf(out, "%lu nodes used out of %u\n", n_used, lh->num_nodes);
  ::BIO_printf(out, "%lu items\n", total);
  // Without items the second average would divide by zero. Otherwise load is the average over all
  // buckets and actual load over the occupied ones: 10 items in 5 of 8 buckets print 1.25 and
  // 2.00.
  if (n_used == 0) return;
  ::BIO_printf(out, "load %d.%02d  actual load %d.%02d\n",
               static_cast<int>(total / lh->num_nodes), static_cast<int>((total % lh->num_nodes) * 100 / lh->num_nodes),
               static_cast<int>(total / n_used), static_cast<int>((total % n_used) * 100 / n_used));
}

}  // namespace vorna
