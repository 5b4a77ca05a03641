/*
 * Routes allocations through replaceable hooks and, in the CRYPTO_dbg_ variants, keeps a hash
 * table of live blocks keyed by address. CRYPTO_mem_ctrl decides whether new blocks are recorded;
 * CRYPTO_dbg_realloc and CRYPTO_dbg_free look up the record whatever the mode. The reports sort
 * the records by allocation order, and CRYPTO_mem_leaks also wipes and releases the blocks and
 * drops the table. The tracker's records and report arrays come from the system allocator, not the
 * hooks, so replacing a hook does not affect them.
 */
#include "core/mem.hpp"

#include <cstdlib>
#include <cstring>

#include "core/bio.hpp"
#include "core/buf_mem.hpp"
#include "core/lhash.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

// The hooks, set at load to the system functions.
CRYPTO_malloc_fn malloc_hook = std::malloc;
CRYPTO_realloc_fn realloc_hook = std::realloc;
CRYPTO_free_fn free_hook = std::free;
CRYPTO_malloc_fn malloc_locked_hook = std::malloc;
CRYPTO_free_fn free_locked_hook = std::free;
CRYPTO_memmove_fn memmove_hook = std::memmove;
CRYPTO_memcpy_fn memcpy_hook = std::memcpy;
CRYPTO_memset_fn memset_hook = std::memset;

// Tracker state, under lock 18.
int mh_mode = 0;
// Advances only when a block is recorded, so the numbers in a report follow the order of recorded
// allocations.
unsigned long order_counter = 0;
// Created by the first recorded allocation and null again after CRYPTO_mem_leaks has emptied it.
// It owns its records.
LHASH* mh = nullptr;

char* leaks_path = nullptr;
FILE* leaks_fp = nullptr;

struct MemRecord {
  void* addr;
  int num;
  const char* file;
  int line;
  unsigned long order;
};

unsigned long mem_hash(const void* a) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(static_cast<const MemRecord*>(a)->addr));
}

// Tells only equal from different, which is enough for a hash table; it gives no order to sort by.
int mem_cmp(const void* a, const void* b) {
  return static_cast<const MemRecord*>(a)->addr == static_cast<const MemRecord*>(b)->addr ? 0 : 1;
}

bool recording() { return (mh_mode & CRYPTO_MEM_CHECK_ENABLE) != 0; }

// The records in allocation order, in a malloc'd array (NULL when none or
// when memory is short).
MemRecord** sorted_records(unsigned long* n) {
  *n = 0;
  if (mh == nullptr || lh_num_items(mh) == 0) return nullptr;
  struct Collect {
    // The array holds pointers to records that still belong to the table, so a caller frees the
    // array and leaves the records to whoever empties the table.
    MemRecord** out;
    unsigned long n;
  } c{static_cast<MemRecord**>(std::calloc(lh_num_items(mh), sizeof(MemRecord*))), 0};
  if (c.out == nullptr) return nullptr;
  lh_doall_arg(
      mh, [](void* item, void* arg) { auto* cc = static_cast<Collect*>(arg); cc->out[cc->n++] = static_cast<MemRecord*>(item); },
      &c);
  std::qsort(c.out, c.n, sizeof(MemRecord*), [](const void* a, const void* b) {
    unsigned long x = (*static_cast<MemRecord* const*>(a))->order, y = (*static_cast<MemRecord* const*>(b))->order;
    return x < y ? -1 : x > y ? 1 : 0;
  });
  *n = c.n;
  return c.out;
}

}  // namespace

void CRYPTO_set_mem_functions(CRYPTO_malloc_fn m, CRYPTO_realloc_fn r, CRYPTO_free_fn f) {
  if (m == nullptr || r == nullptr || f == nullptr) return;
  malloc_hook = m;
  realloc_hook = r;
  free_hook = f;
  // This replaces a locked pair installed earlier, so CRYPTO_set_locked_mem_functions has to be
  // called after this function to have an effect.
  malloc_locked_hook = m;
  free_locked_hook = f;
}

void CRYPTO_set_locked_mem_functions(CRYPTO_malloc_fn m, CRYPTO_free_fn f) {
  if (m == nullptr || f == nullptr) return;
  malloc_locked_hook = m;
  free_locked_hook = f;
}

void CRYPTO_set_memove_functions(CRYPTO_memmove_fn mv, CRYPTO_memcpy_fn cp, CRYPTO_memset_fn st) {
  if (mv == nullptr || cp == nullptr || st == nullptr) return;
  memmove_hook = mv;
  memcpy_hook = cp;
  memset_hook = st;
}

void CRYPTO_get_mem_functions(CRYPTO_malloc_fn* m, CRYPTO_realloc_fn* r, CRYPTO_free_fn* f) {
  if (m != nullptr) *m = malloc_hook;
  if (r != nullptr) *r = realloc_hook;
  if (f != nullptr) *f = free_hook;
}

void CRYPTO_get_locked_mem_functions(CRYPTO_malloc_fn* m, CRYPTO_free_fn* f) {
  if (m != nullptr) *m = malloc_locked_hook;
  if (f != nullptr) *f = free_locked_hook;
}

void* CRYPTO_malloc(size_t num) { return malloc_hook(num); }
void* CRYPTO_realloc(void* addr, size_t num) { return realloc_hook(addr, num); }
void CRYPTO_free(void* addr) { free_hook(addr); }
void* CRYPTO_malloc_locked(size_t num) { return malloc_locked_hook(num); }
void CRYPTO_free_locked(void* addr) { free_locked_hook(addr); }

// Contents are not carried over. The old block goes first, so it is gone even when the new
// allocation returns NULL.
void* CRYPTO_remalloc(void* addr, size_t num) {
  if (addr != nullptr) free_hook(addr);
  return malloc_hook(num);
}

void CRYPTO_malloc_close() {}

int CRYPTO_mem_ctrl(int mode) {
  LockGuard g(CRYPTO_LOCK_MALLOC, "mem", 1);
  int ret = mh_mode;
  switch (mode) {
    case CRYPTO_MEM_CHECK_OFF:
      mh_mode = 0;
      break;
    case CRYPTO_MEM_CHECK_ON:
      // ON sets both bits, giving 3. DISABLE then leaves 1, which pauses recording, and ENABLE
      // brings it back to 3.
      mh_mode = CRYPTO_MEM_CHECK_ON | CRYPTO_MEM_CHECK_ENABLE;
      break;
    case CRYPTO_MEM_CHECK_ENABLE:
      // Without the ON bit ENABLE does nothing, so a tracker that is off stays at 0.
      if (mh_mode & CRYPTO_MEM_CHECK_ON) mh_mode |= CRYPTO_MEM_CHECK_ENABLE;
      break;
    case CRYPTO_MEM_CHECK_DISABLE:
      mh_mode &= ~CRYPTO_MEM_CHECK_ENABLE;
      break;
    default:
      break;
  }
  return ret;
}

void* CRYPTO_dbg_malloc(int num, const char* file, int line) {
  // A negative count would turn into a huge size_t in the cast below.
  if (num < 0) return nullptr;
  void* ret = malloc_hook(static_cast<size_t>(num));
  if (ret == nullptr) return nullptr;
  LockGuard g(CRYPTO_LOCK_MALLOC, "mem", 2);
  if (!recording()) return ret;
  if (mh == nullptr) mh = lh_new(mem_hash, mem_cmp);
  auto* m = mh != nullptr ? static_cast<MemRecord*>(std::malloc(sizeof(MemRecord))) : nullptr;
  // A block that cannot be recorded is given back and the call fails, so while recording is on a
  // caller does not get a block the report would miss.
  if (m == nullptr) {
    free_hook(ret);
    return nullptr;
  }
  *m = MemRecord{ret, num, file, line, order_counter++};
  void* old = lh_insert(mh, m);
  if (mh->error != 0) {
    std::free(m);
    free_hook(ret);
    return nullptr;
  }
  // An older record with the same address can remain when its block was released without
  // CRYPTO_dbg_free and the allocator reused the address. The new record has taken its place.
  std::free(old);
  return ret;
}

// A record follows its block whether or not recording is still enabled, so
// that a report never touches a block that was moved or released.
void* CRYPTO_dbg_realloc(void* addr, int num, const char* file, int line) {
  if (addr == nullptr) return CRYPTO_dbg_malloc(num, file, line);
  if (num < 0) return nullptr;
  // The lock covers the move as well. Another thread may be given the old address at once, but it
  // cannot insert its record until this one has left that address.
  LockGuard g(CRYPTO_LOCK_MALLOC, "mem", 3);
  void* ret = realloc_hook(addr, static_cast<size_t>(num));
  if (ret == nullptr) return nullptr;
  MemRecord key{addr, 0, nullptr, 0, 0};
  // The address is the hash key, so the record has to be taken out, changed and inserted again;
  // changing it in place would leave it in the wrong bucket.
  auto* m = mh != nullptr ? static_cast<MemRecord*>(lh_delete(mh, &key)) : nullptr;
  if (m != nullptr) {
    m->addr = ret;
    m->num = num;  // the recorded size is what a later release wipes
    lh_insert(mh, m);
    if (mh->error != 0) std::free(m);
  }
  return ret;
}

void CRYPTO_dbg_free(void* addr) {
  {
    LockGuard g(CRYPTO_LOCK_MALLOC, "mem", 4);
    // Hash and comparison read only the address, so the other fields can stay empty.
    MemRecord key{addr, 0, nullptr, 0, 0};
    auto* m = mh != nullptr && addr != nullptr ? static_cast<MemRecord*>(lh_delete(mh, &key)) : nullptr;
    if (m != nullptr) {
      // The wipe needs the block's size, and only the record holds it.
      secure_zero(addr, static_cast<size_t>(m->num));
      std::free(m);
    }
  }
  // The record is gone before the address can be handed out again, so a new block there cannot
  // meet the old entry.
  free_hook(addr);
}

void* CRYPTO_dbg_remalloc(void* addr, int num, const char* file, int line) {
  if (addr != nullptr) CRYPTO_dbg_free(addr);
  return CRYPTO_dbg_malloc(num, file, line);
}

void CRYPTO_mem_leaks(::BIO* b) {
  LockGuard g(CRYPTO_LOCK_MALLOC, "mem", 5);
  if (mh == nullptr) return;
  unsigned long n = 0;
  MemRecord** recs = sorted_records(&n);
  long total = 0;
  int chunks = 0;
  for (unsigned long i = 0; i < n; i++) {
    MemRecord* m = recs[i];
    // The output BIO may itself be a recorded block. It is neither listed nor counted, and below
    // it keeps its memory and loses just its record, because the caller is still using it.
    if (m->addr == static_cast<void*>(b)) continue;
    if (b != nullptr)
      ::BIO_printf(b, "%5lu file=%s, line=%d, number=%d, address=%08lX\n", m->order, m->file != nullptr ? m->file : "",
                   m->line, m->num, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m->addr)));
    total += m->num;
    chunks++;
  }
  if (chunks > 0 && b != nullptr) ::BIO_printf(b, "%ld bytes leaked in %d chunks\n", total, chunks);
  for (unsigned long i = 0; i < n; i++) {
    MemRecord* m = recs[i];
    if (m->addr != static_cast<void*>(b)) {
      secure_zero(m->addr, static_cast<size_t>(m->num));
      free_hook(m->addr);
    }
    std::free(m);
  }
  std::free(recs);
  // A null array with records still in the table means that memory was short. The table then
  // stays, so a later report can try again.
  if (recs != nullptr || lh_num_items(mh) == 0) {
    lh_free(mh);
    mh = nullptr;
  }
}

void CRYPTO_mem_leaks_fp(FILE* fp) {
  LockGuard g(CRYPTO_LOCK_MALLOC, "mem", 6);
  if (mh == nullptr) return;
  ::BIO* b = vorna::BIO_new_fp(fp != nullptr ? fp : stderr, BIO_NOCLOSE);
  if (b == nullptr) return;
  // The callee takes the same lock while it is held here, so the lock has to let its holder enter
  // twice.
  vorna::CRYPTO_mem_leaks(b);
  ::BIO_free(b);
}

void CRYPTO_mem_leaks_cb(CRYPTO_MEM_LEAK_CB cb) {
  LockGuard g(CRYPTO_LOCK_MALLOC, "mem", 7);
  if (mh == nullptr || cb == nullptr) return;
  unsigned long n = 0;
  MemRecord** recs = sorted_records(&n);
  // The callback runs under the lock and gets the live address. Blocks and records stay as they
  // are.
  for (unsigned long i = 0; i < n; i++) cb(recs[i]->order, recs[i]->file, recs[i]->line, recs[i]->num, recs[i]->addr);
  std::free(recs);
}

void CRYPTO_mem_stats(::BIO* b) {
  LockGuard g(CRYPTO_LOCK_MALLOC, "mem", 8);
  if (mh != nullptr && b != nullptr) lh_stats_bio(mh, b);
}

void HVX_set_leaks_file(const char* path) {
  char* copy = BUF_strdup(path);
  // A failed copy keeps the path set before.
  if (path != nullptr && copy == nullptr) return;
  std::free(leaks_path);
  leaks_path = copy;
}

void HVX_set_leaks_fp(FILE* fp) { leaks_fp = fp; }

}  // namespace vorna
