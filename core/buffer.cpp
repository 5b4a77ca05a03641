/*
 * Builds, extends, joins and compares byte strings that carry a 0 byte after their contents, and
 * keeps them in stacks. Records come from calloc and data from the memory hooks, so each part must
 * go back through its own release call. Contents grow only by filling a fresh block and then
 * wiping the old one, so a failure leaves the inputs intact. Most failures queue a specific error
 * first and then a general one with reason 66.
 */
#include "core/buffer.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"

namespace vorna {

namespace {

constexpr int kLibBuf = 7;
constexpr int kFuncNew = 103;
constexpr int kFuncFill = 104;
constexpr int kFuncCat = 105;
constexpr const char* kSrc = "n_buffer";

void put(int func, int reason, int line) { ERR_put_error(kLibBuf, func, reason, kSrc, line); }

// n bytes and a 0 byte; n has been checked to be at most INT_MAX - 1. The
// bytes may be secrets: they live in blocks of the memory hooks and are wiped
// before release.
unsigned char* alloc_data(size_t n) { return static_cast<unsigned char*>(CRYPTO_malloc(n + 1)); }

// n is the content length; the 0 byte behind it needs no wiping.
void wipe_free(unsigned char* p, size_t n) {
  if (p == nullptr) return;
  secure_zero(p, n);
  CRYPTO_free(p);
}

}  // namespace

BUFFER* BUFFER_new() {
  auto* b = static_cast<BUFFER*>(std::calloc(1, sizeof(BUFFER)));
  if (b == nullptr) put(kFuncNew, ERR_R_MALLOC_FAILURE, 24);
  return b;
}

BUFFER* BUFFER_fill(const void* src, int len) {
  if (len < 0 && src != nullptr) {
    size_t n = std::strlen(static_cast<const char*>(src));
    // A text too long for an int becomes -1 and fails the range check. A negative len without a
    // source stays negative and fails there too.
    len = n < static_cast<size_t>(INT_MAX) ? static_cast<int>(n) : -1;
  }
  BUFFER* b = nullptr;
  // INT_MAX itself is refused, because the 0 byte needs one more. "abc" with len -1 gives length 3
  // in a block of 4 bytes; len 0 still gives a block of 1, so data is not NULL.
  if (len >= 0 && len < INT_MAX && (b = BUFFER_new()) != nullptr) {
    b->data = alloc_data(static_cast<size_t>(len));
    if (b->data != nullptr) {
      if (src != nullptr) {
        if (len > 0) std::memcpy(b->data, src, static_cast<size_t>(len));
      } else {
        std::memset(b->data, 0, static_cast<size_t>(len));
      }
      b->data[len] = 0;
      b->length = len;
      return b;
    }
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    put(kFuncFill, ERR_R_MALLOC_FAILURE, 69);
    // Only the record exists at this point, so a plain free is enough.
    std::free(b);
  }
  put(kFuncFill, 66, 84);
  return nullptr;
}

int BUFFER_write(BUFFER* b, const void* src, int len) {
  if (b != nullptr && src != nullptr) {
    if (len < 0) {
      size_t n = std::strlen(static_cast<const char*>(src));
      len = n < static_cast<size_t>(INT_MAX) ? static_cast<int>(n) : 0;
    }
    // A buffer without data counts as empty whatever its length field says.
    const int old = b->data != nullptr ? b->length : 0;
    if (len > 0) {
      // Grow by a fresh block so no unwiped copy of the old bytes stays behind.
      unsigned char* p = len < INT_MAX - old ? alloc_data(static_cast<size_t>(old) + static_cast<size_t>(len)) : nullptr;
      if (p != nullptr) {
        if (old > 0) std::memcpy(p, b->data, static_cast<size_t>(old));
        std::memcpy(p + old, src, static_cast<size_t>(len));
        p[old + len] = 0;
        // The old block goes only after src has been copied, so src may point into the buffer's
        // own data.
        wipe_free(b->data, static_cast<size_t>(old));
        b->data = p;
        b->length = old + len;
        return len;
      }
      put(kFuncFill, ERR_R_MALLOC_FAILURE, 171);
    }
  }
  // Reached by a missing argument, by zero bytes to append and by a failed growth, which has then
  // queued its own error already.
  ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
  put(kFuncFill, 66, 184);
  return 0;
}

BUFFER* BUFFER_cat(BUFFER* a, BUFFER* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  const int la = a->data != nullptr ? a->length : 0;
  const int lb = b->data != nullptr ? b->length : 0;
  BUFFER* r = BUFFER_new();
  if (r != nullptr) {
    // The test is written as a subtraction so that it cannot overflow; it leaves room for the 0
    // byte.
    r->data = lb < INT_MAX - la ? alloc_data(static_cast<size_t>(la) + static_cast<size_t>(lb)) : nullptr;
    if (r->data != nullptr) {
      if (la > 0) std::memcpy(r->data, a->data, static_cast<size_t>(la));
      if (lb > 0) std::memcpy(r->data + la, b->data, static_cast<size_t>(lb));
      r->data[la + lb] = 0;
      r->length = la + lb;
      // The inputs are released only once the result is complete, so after a failure the caller
      // still owns both.
      BUFFER_free(a);
      if (b != a) BUFFER_free(b);  // a buffer joined to itself is released once
      return r;
    }
    put(kFuncCat, ERR_R_MALLOC_FAILURE, 140);
    std::free(r);
  }
  put(kFuncCat, 66, 156);
  return nullptr;
}

int BUFFER_cmp(const BUFFER* a, const BUFFER* b) {
  if (a == nullptr || b == nullptr || a->data == nullptr || b->data == nullptr) return -1;
  // Length decides before content, so this is not dictionary order: "b" against "aa" gives 1 - 2 =
  // -1. Two buffers without data also give -1, not 0.
  if (a->length != b->length) return a->length - b->length;
  return std::memcmp(a->data, b->data, static_cast<size_t>(a->length));
}

void BUFFER_clean(BUFFER* b) {
  if (b == nullptr) return;
  // Uses length as the extent to wipe, so it must come before the fields are reset.
  wipe_free(b->data, b->length > 0 ? static_cast<size_t>(b->length) : 0);
  b->data = nullptr;
  b->length = 0;
}

void BUFFER_free(BUFFER* b) {
  if (b == nullptr) return;
  BUFFER_clean(b);
  std::free(b);
}

BUFFER* BUFFER_rand_bytes(int count) {
  if (count < 1) {
    put(kFuncFill, ERR_R_INVALID_PARAMETER, 98);
  } else if (count >= INT_MAX) {
    // Leaves this branch chain before the allocation, where count + 1 bytes are needed.
    put(kFuncFill, ERR_R_MALLOC_FAILURE, 105);
  } else if (BUFFER* b = BUFFER_new(); b == nullptr || (b->data = alloc_data(static_cast<size_t>(count))) == nullptr) {
    // b is NULL or a record without data here, and free accepts both.
    std::free(b);
    put(kFuncFill, ERR_R_MALLOC_FAILURE, 105);
  } else {
    // Set before the generator runs, so that BUFFER_free wipes the bytes if fewer than count
    // arrive.
    b->length = count;
    b->data[count] = 0;
    if (RAND_bytes(b->data, count) == count) return b;
    put(kFuncFill, ERR_R_INTERNAL_ERROR, 111);
    BUFFER_free(b);
  }
  put(kFuncFill, 66, 119);
  return nullptr;
}

namespace {
::OPENSSL_STACK* raw(stack_st_BUFFER* sk) { return reinterpret_cast<::OPENSSL_STACK*>(sk); }
// The typed stack is never defined as a struct of its own; its pointers are libcrypto stack
// pointers under another type.
const ::OPENSSL_STACK* raw(const stack_st_BUFFER* sk) { return reinterpret_cast<const ::OPENSSL_STACK*>(sk); }
}  // namespace

stack_st_BUFFER* sk_BUFFER_new_null() { return reinterpret_cast<stack_st_BUFFER*>(::OPENSSL_sk_new_null()); }

// Stores the pointer, not a copy. On failure the caller still owns b, and libcrypto's error
// entries are dropped.
int sk_BUFFER_push(stack_st_BUFFER* sk, BUFFER* b) {
  if (sk == nullptr) return 0;
  ::ERR_set_mark();
  const int n = ::OPENSSL_sk_push(raw(sk), b);
  ::ERR_pop_to_mark();
  return n > 0 ? n : 0;
}

int sk_BUFFER_num(const stack_st_BUFFER* sk) { return ::OPENSSL_sk_num(raw(sk)); }

BUFFER* sk_BUFFER_value(const stack_st_BUFFER* sk, int i) {
  return static_cast<BUFFER*>(::OPENSSL_sk_value(raw(sk), i));
}

void sk_BUFFER_pop_free(stack_st_BUFFER* sk, void (*free_fn)(BUFFER*)) {
  if (sk == nullptr) return;
  // Without free_fn only the stack goes and the buffers stay with their owner. With it, each entry
  // is passed on, NULL entries included.
  if (free_fn != nullptr)
    for (int i = 0, n = ::OPENSSL_sk_num(raw(sk)); i < n; ++i) free_fn(static_cast<BUFFER*>(::OPENSSL_sk_value(raw(sk), i)));
  ::OPENSSL_sk_free(raw(sk));
}

}  // namespace vorna
