// The signing-key cache: every key context that the signing native opened,
// kept by its path so that later signatures with the same path skip the PSE
// read, the token session and the login. No size bound, no expiry: an entry
// leaves when a failed signature removes it or when the library unloads.
//
// Locks: lock 10 "evp_pkey" guards the table and the reference counts only,
// for the time of a probe, an insertion or a removal; the path's digest is
// taken before, when the entry or probe is made. Beside it every cached
// context has a use lock of its own, so that one cached key serves one thread
// at a time (its session, token object and user data are not shareable)
// while keys of different paths never wait on each other. The use lock is
// taken outside lock 10.
//
// The cache reports nothing: NULL or 0. Get and put end by removing the
// calling thread's error state.
#pragma once

#include "core/buffer.hpp"
#include "keystore/pkey_ctx.hpp"

namespace vorna {

// The use lock of one cached context; counted under lock 10 by the entry
// and by every holder.
struct PKEY_CACHE_LOCK;

struct PKEY_CACHE_ENTRY {
  PKEY_CTX* ctx;          // one reference, owned
  BUFFER* path;           // the path bytes without the NUL, owned
  PKEY_CACHE_LOCK* lock;  // one count, owned; NULL in a probe
  unsigned long hash;     // PKEY_CACHE_ENTRY_hash of the path, taken once when made
};

// An entry with its own copy of the path (len < 0: up to the NUL), a new
// reference to ctx (NULL: none) and, with ctx, a new use lock. NULL when
// memory runs out.
PKEY_CACHE_ENTRY* PKEY_CACHE_ENTRY_new(const char* path, int len, PKEY_CTX* ctx);
// Drops the context reference and the lock count, wipes and frees the path.
void PKEY_CACHE_ENTRY_free(PKEY_CACHE_ENTRY* e);
// First 8 bytes, host order, of the GOST R 34.11-94 digest of the path
// (default S-box, zero start); no path hashes the empty input.
unsigned long PKEY_CACHE_ENTRY_hash(const void* e);
// 0 when both paths exist and are equal bytes.
int PKEY_CACHE_ENTRY_cmp(const void* a, const void* b);

// 1, or 0 with the cache absent (every other call then does nothing).
// Again after a success: 1, nothing changes.
int PKEY_CACHE_init();
// Releases every entry once and the table.
void PKEY_CACHE_close();

// The cached context of the path with a new reference, or NULL.
PKEY_CTX* PKEY_CACHE_get_pkey(const char* path);
// Stores ctx under the path with a reference of the cache's own; an entry
// of the same path is replaced and released (the same context put again
// stays in its entry). A context is cached under one path at a time: its use
// lock belongs to its entry. 1 or 0.
int PKEY_CACHE_put_pkey(const char* path, PKEY_CTX* ctx);
// 1 when the request could be made (found or not), 0 without a cache or a
// path, or when memory ran out.
int PKEY_CACHE_remove_pkey(const char* path);

// A held use lock of a cached context.
struct PKEY_CACHE_HOLD {
  PKEY_CACHE_LOCK* lock;
};

// As PKEY_CACHE_get_pkey, and on a hit waits for the context's use lock,
// which *hold then holds until PKEY_CACHE_release.
PKEY_CTX* PKEY_CACHE_get_pkey_held(const char* path, PKEY_CACHE_HOLD* hold);
// As PKEY_CACHE_put_pkey, and the new entry's use lock is held by *hold
// before another thread can find the entry.
int PKEY_CACHE_put_pkey_held(const char* path, PKEY_CTX* ctx, PKEY_CACHE_HOLD* hold);
// Lets the held use lock go; an empty hold is ignored.
void PKEY_CACHE_release(PKEY_CACHE_HOLD* hold);

// Number of cached entries (0 without a cache).
unsigned long PKEY_CACHE_num_entries();

}  // namespace vorna
