// The signing-key cache.
#include "keystore/jni/pkey_cache.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/err.hpp"
#include "core/lhash.hpp"
#include "core/lock.hpp"
#include "core/startup.hpp"
#include "symmetric/gosth.hpp"

namespace vorna {

struct PKEY_CACHE_LOCK {
  std::mutex use;
  int references = 1;  // under lock 10
};

namespace {

struct PKEY_CACHE {
  int initialised;
  LHASH* table;
};

// Set by init and cleared by close (under lock 10), which the loader runs
// once each; read by every operation.
std::atomic<PKEY_CACHE*> cache{nullptr};

void lock_unref(PKEY_CACHE_LOCK* l) {
  if (l == nullptr) return;
  if (CRYPTO_add(&l->references, -1, CRYPTO_LOCK_EVP_PKEY) > 0) return;
  delete l;
}

// A probe holds only the path.
PKEY_CACHE_ENTRY* probe(const char* path) { return PKEY_CACHE_ENTRY_new(path, -1, nullptr); }

bool ready() {
  PKEY_CACHE* c = cache.load();
  return c != nullptr && c->initialised == 1 && c->table != nullptr;
}

LHASH* table() { return cache.load()->table; }

// The table's hash: the digest taken when the entry was made, so that no
// digest runs under lock 10.
unsigned long stored_hash(const void* item) { return static_cast<const PKEY_CACHE_ENTRY*>(item)->hash; }

void free_item(void* e) { PKEY_CACHE_ENTRY_free(static_cast<PKEY_CACHE_ENTRY*>(e)); }

// Under lock 10: the entry of the probe with a new reference to its context
// and, when asked, a new count of its use lock.
PKEY_CTX* find(PKEY_CACHE_ENTRY* p, PKEY_CACHE_LOCK** lock) {
  PKEY_CTX* ctx = nullptr;
  CRYPTO_w_lock(CRYPTO_LOCK_EVP_PKEY);
  if (ready()) {
    auto* e = static_cast<PKEY_CACHE_ENTRY*>(lh_retrieve(table(), p));
    if (e != nullptr && e->ctx != nullptr) {
      ctx = e->ctx;
      CRYPTO_add(&ctx->references, 1, CRYPTO_LOCK_EVP_PKEY);
      if (lock != nullptr) {
        *lock = e->lock;
        CRYPTO_add(&e->lock->references, 1, CRYPTO_LOCK_EVP_PKEY);
      }
    }
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_EVP_PKEY);
  return ctx;
}

// Inserts a new entry for ctx, whose use lock the caller holds when hold is
// given (taken before the entry can be found). A context already cached
// under the path stays in its entry, with its use lock, which is then waited
// for outside lock 10. A replaced entry is released outside lock 10.
int insert(const char* path, PKEY_CTX* ctx, PKEY_CACHE_HOLD* hold) {
  if (hold != nullptr) hold->lock = nullptr;
  if (!ready() || path == nullptr || ctx == nullptr) return 0;
  PKEY_CACHE_ENTRY* e = PKEY_CACHE_ENTRY_new(path, -1, ctx);
  if (e == nullptr) {
    ERR_remove_state(0);
    return 0;
  }
  PKEY_CACHE_ENTRY* old = nullptr;
  PKEY_CACHE_LOCK* shared = nullptr;
  bool stored = false, same = false;
  CRYPTO_w_lock(CRYPTO_LOCK_EVP_PKEY);
  if (ready()) {
    auto* have = static_cast<PKEY_CACHE_ENTRY*>(lh_retrieve(table(), e));
    if (have != nullptr && have->ctx == ctx) {
      same = stored = true;
      if (hold != nullptr) {
        shared = have->lock;
        CRYPTO_add(&shared->references, 1, CRYPTO_LOCK_EVP_PKEY);
      }
    } else {
      if (hold != nullptr) {
        // A fresh lock: nobody else can hold it yet, so this never waits.
        CRYPTO_add(&e->lock->references, 1, CRYPTO_LOCK_EVP_PKEY);
        e->lock->use.lock();
        hold->lock = e->lock;
      }
      old = static_cast<PKEY_CACHE_ENTRY*>(lh_insert(table(), e));
      stored = old != nullptr || table()->error == 0;
    }
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_EVP_PKEY);
  PKEY_CACHE_ENTRY_free(old);
  if (!stored) PKEY_CACHE_release(hold);
  if (!stored || same) PKEY_CACHE_ENTRY_free(e);
  if (shared != nullptr) {
    shared->use.lock();
    hold->lock = shared;
  }
  ERR_remove_state(0);
  return stored ? 1 : 0;
}

}  // namespace

PKEY_CACHE_ENTRY* PKEY_CACHE_ENTRY_new(const char* path, int len, PKEY_CTX* ctx) {
  auto* e = static_cast<PKEY_CACHE_ENTRY*>(std::calloc(1, sizeof(PKEY_CACHE_ENTRY)));
  if (e == nullptr) return nullptr;
  if (path != nullptr) {
    const int n = len >= 0 ? len : static_cast<int>(std::strlen(path));
    e->path = BUFFER_fill(path, n);
    if (e->path == nullptr) {
      std::free(e);
      return nullptr;
    }
  }
  e->hash = PKEY_CACHE_ENTRY_hash(e);
  if (ctx != nullptr) {
    e->lock = new (std::nothrow) PKEY_CACHE_LOCK;
    if (e->lock == nullptr) {
      PKEY_CACHE_ENTRY_free(e);
      return nullptr;
    }
    CRYPTO_add(&ctx->references, 1, CRYPTO_LOCK_EVP_PKEY);
    e->ctx = ctx;
  }
  return e;
}

void PKEY_CACHE_ENTRY_free(PKEY_CACHE_ENTRY* e) {
  if (e == nullptr) return;
  PKEY_CTX_free(e->ctx);
  lock_unref(e->lock);
  BUFFER_free(e->path);
  std::free(e);
}

unsigned long PKEY_CACHE_ENTRY_hash(const void* item) {
  const auto* e = static_cast<const PKEY_CACHE_ENTRY*>(item);
  const unsigned char* data = nullptr;
  uint32_t len = 0;
  if (e != nullptr && e->path != nullptr && e->path->data != nullptr) {
    data = e->path->data;
    len = static_cast<uint32_t>(e->path->length);
  }
  unsigned char digest[32];
  static const unsigned char kEmpty = 0;
  if (GOSTH(data != nullptr ? data : &kEmpty, len, nullptr, nullptr, digest) == nullptr) return 0;
  uint64_t h;
  std::memcpy(&h, digest, sizeof h);
  return static_cast<unsigned long>(h);
}

int PKEY_CACHE_ENTRY_cmp(const void* a, const void* b) {
  const auto* x = static_cast<const PKEY_CACHE_ENTRY*>(a);
  const auto* y = static_cast<const PKEY_CACHE_ENTRY*>(b);
  if (x == nullptr || y == nullptr || x->path == nullptr || y->path == nullptr) return 1;
  // An empty path (no data) is still a path: equal to another empty one.
  if (x->path->length == 0 || y->path->length == 0) return x->path->length == y->path->length ? 0 : 1;
  return BUFFER_cmp(x->path, y->path);
}

int PKEY_CACHE_init() {
  if (PKEY_CACHE* have = cache.load()) return have->initialised == 1 ? 1 : 0;
  auto* c = static_cast<PKEY_CACHE*>(std::calloc(1, sizeof(PKEY_CACHE)));
  if (c == nullptr) return 0;
  c->table = lh_new(stored_hash, PKEY_CACHE_ENTRY_cmp);
  if (c->table == nullptr) {
    std::free(c);
    return 0;
  }
  c->initialised = 1;
  cache = c;
  return 1;
}

void PKEY_CACHE_close() {
  CRYPTO_w_lock(CRYPTO_LOCK_EVP_PKEY);
  PKEY_CACHE* c = cache.exchange(nullptr);
  CRYPTO_w_unlock(CRYPTO_LOCK_EVP_PKEY);
  if (c == nullptr) return;
  if (c->table != nullptr) {
    lh_doall(c->table, free_item);
    lh_free(c->table);
  }
  std::free(c);
}

PKEY_CTX* PKEY_CACHE_get_pkey(const char* path) {
  PKEY_CTX* ctx = nullptr;
  if (ready() && path != nullptr) {
    PKEY_CACHE_ENTRY* p = probe(path);
    if (p != nullptr) ctx = find(p, nullptr);
    PKEY_CACHE_ENTRY_free(p);
    ERR_remove_state(0);
  }
  return ctx;
}

PKEY_CTX* PKEY_CACHE_get_pkey_held(const char* path, PKEY_CACHE_HOLD* hold) {
  if (hold == nullptr) return nullptr;
  hold->lock = nullptr;
  PKEY_CTX* ctx = nullptr;
  if (ready() && path != nullptr) {
    PKEY_CACHE_ENTRY* p = probe(path);
    PKEY_CACHE_LOCK* lock = nullptr;
    if (p != nullptr) ctx = find(p, &lock);
    PKEY_CACHE_ENTRY_free(p);
    ERR_remove_state(0);
    // Outside lock 10: only users of this one context wait here.
    if (lock != nullptr) {
      lock->use.lock();
      hold->lock = lock;
    }
  }
  return ctx;
}

int PKEY_CACHE_put_pkey(const char* path, PKEY_CTX* ctx) { return insert(path, ctx, nullptr); }

int PKEY_CACHE_put_pkey_held(const char* path, PKEY_CTX* ctx, PKEY_CACHE_HOLD* hold) {
  if (hold == nullptr) return 0;
  return insert(path, ctx, hold);
}

void PKEY_CACHE_release(PKEY_CACHE_HOLD* hold) {
  if (hold == nullptr || hold->lock == nullptr) return;
  PKEY_CACHE_LOCK* l = hold->lock;
  hold->lock = nullptr;
  l->use.unlock();
  lock_unref(l);
}

int PKEY_CACHE_remove_pkey(const char* path) {
  if (!ready() || path == nullptr) return 0;
  PKEY_CACHE_ENTRY* p = probe(path);
  if (p == nullptr) return 0;
  PKEY_CACHE_ENTRY* e = nullptr;
  CRYPTO_w_lock(CRYPTO_LOCK_EVP_PKEY);
  if (ready()) e = static_cast<PKEY_CACHE_ENTRY*>(lh_delete(table(), p));
  CRYPTO_w_unlock(CRYPTO_LOCK_EVP_PKEY);
  PKEY_CACHE_ENTRY_free(e);
  PKEY_CACHE_ENTRY_free(p);
  return 1;
}

unsigned long PKEY_CACHE_num_entries() {
  unsigned long n = 0;
  CRYPTO_w_lock(CRYPTO_LOCK_EVP_PKEY);
  if (ready()) n = lh_num_items(table());
  CRYPTO_w_unlock(CRYPTO_LOCK_EVP_PKEY);
  return n;
}

}  // namespace vorna
