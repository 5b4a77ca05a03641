// BUFFER, the owned byte string that carries data between all layers.
//
// Whenever data is not NULL it points to length + 1 bytes, the last of them 0,
// so the contents can always be read as a text too. A BUFFER owns its data;
// the bytes are overwritten with zeros before they are released, because a
// BUFFER often holds keys, passwords and PSE parts.
#pragma once

#include <cstdint>

#include "core/openssl.hpp"

namespace vorna {

struct BUFFER {
  unsigned char* data;  // NULL for an empty buffer that owns no memory
  int length;
};

// An empty buffer (data NULL, length 0).
BUFFER* BUFFER_new();
// A copy of len bytes and a 0 byte; len < 0 means up to the source's first
// NUL; no source gives len zero bytes.
BUFFER* BUFFER_fill(const void* src, int len);
// Appends len bytes (len < 0: up to the first NUL); returns the count
// appended, 0 on failure (also for zero bytes). A failed growth keeps the old
// contents.
int BUFFER_write(BUFFER* b, const void* src, int len);
// The concatenation of a and b; both are wiped and released. With one of them
// NULL the other is returned as it is. On failure both stay as they were.
BUFFER* BUFFER_cat(BUFFER* a, BUFFER* b);
// -1 when a buffer or its data is missing; else the length difference, else
// the bytewise comparison.
int BUFFER_cmp(const BUFFER* a, const BUFFER* b);
// Wipes and releases the data; the buffer becomes empty.
void BUFFER_clean(BUFFER* b);
// BUFFER_clean, then releases the record.
void BUFFER_free(BUFFER* b);

// Reads a whole file with one read into a buffer of the file's size. flags and
// data travel with the file stream (BIO_open_ex).
BUFFER* BUFFER_read_file_ex(const char* path, uint64_t flags, void* data);
BUFFER* BUFFER_read_file(const char* path);
// Writes the buffer's bytes with CADB_write_file_ex; the length on success, 0
// on failure, -1 for a missing path or buffer.
int BUFFER_write_file_ex(const char* path, const BUFFER* b, uint64_t flags, void* data);
int BUFFER_write_file(const char* path, const BUFFER* b);

// count random bytes from the installed random generator.
BUFFER* BUFFER_rand_bytes(int count);

// A stack of BUFFERs: libcrypto's stack container with a typed face.
struct stack_st_BUFFER;
stack_st_BUFFER* sk_BUFFER_new_null();
// The new count, or 0 on failure.
int sk_BUFFER_push(stack_st_BUFFER* sk, BUFFER* b);
// The count; -1 for NULL.
int sk_BUFFER_num(const stack_st_BUFFER* sk);
// The i-th buffer; NULL when out of range.
BUFFER* sk_BUFFER_value(const stack_st_BUFFER* sk, int i);
// Releases every buffer with free_fn (when given), then the stack.
void sk_BUFFER_pop_free(stack_st_BUFFER* sk, void (*free_fn)(BUFFER*));

}  // namespace vorna
