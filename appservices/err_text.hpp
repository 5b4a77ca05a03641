// The buffer protocol, error text and hex dumps shared by the procedural
// interfaces.
#ifndef VORNA_APPSERVICES_ERR_TEXT_HPP
#define VORNA_APPSERVICES_ERR_TEXT_HPP

#include <string>

#include "core/bio.hpp"
#include "core/err.hpp"

namespace vorna {

// The buffer protocol (len not NULL): a NULL buffer gives the length n and
// 1; a buffer of fewer than n bytes gives the length and 0, nothing written;
// otherwise the n bytes are copied, *len = n, 1.
int deliver_bytes(const void* data, int n, void* buf, int* len);

// The queue as lines "thread:error text:file:line:data\n" without taking it:
// the ring's positions and codes are saved, every entry is taken and printed,
// then the ring is put back. False when memory ran out (the ring is back).
bool queue_text(ERR_STATE* es, std::string* out);

// The error-text buffer protocol over the calling thread's queue (len not
// NULL): an empty queue gives length 0 and 1; a NULL buffer gives the length
// with its terminating NUL and 1, the queue kept; a short buffer gives the
// length and 0, the queue kept; a large enough one receives the text, the
// queue goes, 1.
int deliver_error_text(char* buf, int* len);

// Writes "%li: %s (%i):\n" (thread, label, length) and the hex dump of data
// into the memory stream b, and returns the stream's text as a new
// NUL-terminated string (NULL when empty or out of memory). The stream's
// memory is wiped, since the dump may show secret bytes.
char* dump_text(::BIO* b, const char* label, const unsigned char* data, int len);

}  // namespace vorna

#endif
