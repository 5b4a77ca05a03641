// Growable byte buffers: BUF_MEM (the buffer under the memory stream), the
// little byte queue BUFFER_MEM, and BUF_strdup.
//
// Both kinds wipe their bytes before releasing memory, and growing a buffer
// copies into a fresh block and wipes the old one, so no copy of the contents
// is ever left behind in freed memory.
#pragma once

namespace vorna {

// length bytes are unread, starting at data; the allocation is max bytes at
// base. data lies in [base, base + max] and data + length <= base + max.
struct BUF_MEM {
  int length;
  char* data;
  int max;
  char* base;
};

// Zeroed record, or NULL with (7, 101, 33) queued.
BUF_MEM* BUF_MEM_new();
// Sets the unread length to len, growing the allocation when needed; returns
// len, or 0 with (7, 100, 33) queued when memory is short or the size would not
// fit in an int (the buffer is then unchanged).
int BUF_MEM_grow(BUF_MEM* str, int len);
// Wipes and releases; NULL is ignored.
void BUF_MEM_free(BUF_MEM* a);
// A malloc'd copy (release with free), NULL for NULL or with (7, 102, 33).
char* BUF_strdup(const char* str);

// Byte queue: length bytes not yet read follow offset bytes already read.
struct BUFFER_MEM {
  int length;
  int offset;
  unsigned char* data;
};

BUFFER_MEM* BUFFER_MEM_new();
void BUFFER_MEM_free(BUFFER_MEM* b);
int BUFFER_MEM_reset(BUFFER_MEM* b);
int BUFFER_MEM_get_length(const BUFFER_MEM* b);
// Appends count bytes; returns count, or 0.
int BUFFER_MEM_write(BUFFER_MEM* b, const unsigned char* in, int count);
// Takes count bytes from the front; returns count, or 0 when fewer are queued.
int BUFFER_MEM_read(BUFFER_MEM* b, unsigned char* out, int count);

}  // namespace vorna
