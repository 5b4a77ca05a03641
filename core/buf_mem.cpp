/*
 * Keeps unread bytes in two kinds of growable buffer and wipes each block before it is released.
 * BUF_MEM_grow only sets the length and makes room; the caller moves the bytes and may advance
 * data past base as they are consumed. BUFFER_MEM does its own copying: writes append behind the
 * unread bytes and reads move offset forward. Both kinds are allocated with the C library, not
 * with the memory hooks.
 */
#include "core/buf_mem.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {
constexpr int LIB_BUF = 7;
constexpr int F_BUF_MEM_GROW = 100;
constexpr int F_BUF_MEM_NEW = 101;
constexpr int F_BUF_STRDUP = 102;
}  // namespace

BUF_MEM* BUF_MEM_new() {
  auto* ret = static_cast<BUF_MEM*>(std::calloc(1, sizeof(BUF_MEM)));
  if (ret == nullptr) ERR_put_error(LIB_BUF, F_BUF_MEM_NEW, ERR_R_MALLOC_FAILURE, "buffer", 74);
  return ret;
}

int BUF_MEM_grow(BUF_MEM* str, int len) {
  if (str == nullptr || len < 0) {
    ERR_put_error(LIB_BUF, F_BUF_MEM_GROW, ERR_R_MALLOC_FAILURE, "buffer", 165);
    return 0;
  }
  // Shortening only lowers length; the bytes beyond it stay in the block.
  if (str->length >= len) {
    str->length = len;
    return len;
  }
  // The bytes between base and data count against the capacity, and data keeps this distance in a
  // new block.
  long long offset = str->data != nullptr ? str->data - str->base : 0;
  if (str->base != nullptr && len <= str->max - offset) {
    // An earlier shortening may have left old bytes here, so the added range is zeroed.
    std::memset(str->data + str->length, 0, static_cast<size_t>(len - str->length));
    str->length = len;
    return len;
  }
  // The old size plus the new length and a third more; refused when it would
  // not fit in an int.
  long long n = static_cast<long long>(str->max) + (static_cast<long long>(len) + 3) / 3 * 4;
  char* p = n <= INT_MAX ? static_cast<char*>(std::calloc(1, static_cast<size_t>(n))) : nullptr;
  if (p == nullptr) {
    ERR_put_error(LIB_BUF, F_BUF_MEM_GROW, ERR_R_MALLOC_FAILURE, "buffer", 165);
    return 0;
  }
  // Copy into the new block and wipe the old one: realloc could leave the
  // bytes behind in freed memory.
  if (str->base != nullptr) {
    // The whole block is copied, not just the unread part, so that data can sit at the same
    // offset.
    std::memcpy(p, str->base, static_cast<size_t>(str->max));
    secure_zero(str->base, static_cast<size_t>(str->max));
    std::free(str->base);
  }
  str->base = p;
  str->data = p + offset;
  str->length = len;
  str->max = static_cast<int>(n);
  return len;
}

void BUF_MEM_free(BUF_MEM* a) {
  if (a == nullptr) return;
  if (a->base != nullptr) {
    // Wipes from base over the full allocation, which also covers bytes already consumed and bytes
    // beyond length.
    secure_zero(a->base, static_cast<size_t>(a->max));
    std::free(a->base);
  }
  std::free(a);
}

char* BUF_strdup(const char* str) {
  if (str == nullptr) return nullptr;
  size_t n = std::strlen(str);
  auto* ret = static_cast<char*>(std::malloc(n + 1));
  if (ret == nullptr) {
    ERR_put_error(LIB_BUF, F_BUF_STRDUP, ERR_R_MALLOC_FAILURE, "buffer", 189);
    return nullptr;
  }
  std::memcpy(ret, str, n + 1);
  return ret;
}

BUFFER_MEM* BUFFER_MEM_new() {
  auto* ret = static_cast<BUFFER_MEM*>(std::calloc(1, sizeof(BUFFER_MEM)));
  if (ret == nullptr) ERR_put_error(LIB_BUF, F_BUF_MEM_NEW, ERR_R_MALLOC_FAILURE, "buffer", 206);
  return ret;
}

namespace {
void wipe_queue_data(BUFFER_MEM* b) {
  if (b->data != nullptr) {
    // Reads offset and length to find the extent, so callers must not zero them first.
    secure_zero(b->data, static_cast<size_t>(b->offset) + static_cast<size_t>(b->length));
    std::free(b->data);
  }
  b->data = nullptr;
}
}  // namespace

void BUFFER_MEM_free(BUFFER_MEM* b) {
  if (b == nullptr) return;
  wipe_queue_data(b);
  std::free(b);
}

int BUFFER_MEM_reset(BUFFER_MEM* b) {
  if (b == nullptr) return 0;
  wipe_queue_data(b);
  b->length = b->offset = 0;
  return 1;
}

int BUFFER_MEM_get_length(const BUFFER_MEM* b) { return b != nullptr ? b->length : 0; }

// Each write moves everything to a block of exact size, including bytes already read, so offset
// stays valid. After writing 5 and reading 2, a write of 4 allocates 9 bytes and leaves offset 2
// and length 7. The space of read bytes comes back only with a reset or free.
int BUFFER_MEM_write(BUFFER_MEM* b, const unsigned char* in, int count) {
  if (b == nullptr || in == nullptr || count <= 0) return 0;
  long long used = static_cast<long long>(b->offset) + b->length;
  long long n = used + count;
  auto* p = n <= INT_MAX ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n))) : nullptr;
  if (p == nullptr) {
    ERR_put_error(LIB_BUF, F_BUF_MEM_GROW, ERR_R_MALLOC_FAILURE, "buffer", 238);
    return 0;
  }
  if (b->data != nullptr) {
    std::memcpy(p, b->data, static_cast<size_t>(used));
    secure_zero(b->data, static_cast<size_t>(used));
    std::free(b->data);
  }
  std::memcpy(p + used, in, static_cast<size_t>(count));
  b->data = p;
  b->length += count;
  return count;
}

int BUFFER_MEM_read(BUFFER_MEM* b, unsigned char* out, int count) {
  if (b == nullptr || out == nullptr || count <= 0) return 0;
  // All or nothing: a request for more than is queued takes no bytes.
  if (count > b->length) {
    ERR_put_error(LIB_BUF, F_BUF_MEM_GROW, ERR_R_INTERNAL_ERROR, "buffer", 258);
    return 0;
  }
  if (b->data == nullptr) {
    ERR_put_error(LIB_BUF, F_BUF_MEM_GROW, ERR_R_MALLOC_FAILURE, "buffer", 263);
    return 0;
  }
  std::memcpy(out, b->data + b->offset, static_cast<size_t>(count));
  // Bytes that were read stay in the block until the next write, reset or free wipes them.
  b->length -= count;
  b->offset += count;
  return count;
}

}  // namespace vorna
