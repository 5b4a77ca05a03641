/*
 * Renders the calling thread's error queue as text and turns a hex dump into a string.
 * deliver_error_text has queue_text print the queue, hands the text to deliver_bytes, and lets
 * that result decide whether the queue is dropped. A size query followed by a delivery therefore
 * prints the queue twice, so an error raised in between changes the length. dump_text works apart
 * from these, on a memory stream that the caller supplies.
 */
#include "appservices/err_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"

namespace vorna {

int deliver_bytes(const void* data, int n, void* buf, int* len) {
  if (buf == nullptr) {
    *len = n;
    return 1;
  }
  if (*len < n) {
    *len = n;
    return 0;
  }
  if (n > 0) std::memcpy(buf, data, static_cast<size_t>(n));
  *len = n;
  return 1;
}

bool queue_text(ERR_STATE* es, std::string* out) {
  const int top = es->top;
  const int bottom = es->bottom;
  uint64_t codes[ERR_NUM_ERRORS];
  std::memcpy(codes, es->err_buffer, sizeof codes);
  const unsigned long tid = CRYPTO_thread_id();
  bool ok = true;
  try {
    const char* file;
    const char* data;
    int line, flags;
    char text[256];
    char head[600];
    while (const unsigned long e = ERR_get_error_line_data(&file, &line, &data, &flags)) {
      ERR_error_string(e, text);
      std::snprintf(head, sizeof head, "%lu:%s:%s:%d:", tid, text, file, line);
      out->append(head);
      if ((flags & ERR_TXT_STRING) != 0 && data != nullptr) out->append(data);
      out->push_back('\n');
    }
  } catch (...) {
    ok = false;
  }
  // Reached after a normal end and after an exception alike, so a half-taken ring is put back too.
  es->top = top;
  es->bottom = bottom;
  std::memcpy(es->err_buffer, codes, sizeof codes);
  return ok;
}

int deliver_error_text(char* buf, int* len) {
  ERR_STATE* es = ERR_peek_error() != 0 ? ERR_get_state() : nullptr;
  if (es == nullptr) {
    *len = 0;
    ERR_remove_state(0);
    return 1;
  }
  std::string text;
  // The size limit leaves room for the terminating NUL: the size plus 1 still fits an int.
  if (!queue_text(es, &text) || text.size() >= static_cast<size_t>(INT32_MAX)) return 0;
  // A size query or a short buffer delivers nothing: the queue stays.
  const int r = deliver_bytes(text.c_str(), static_cast<int>(text.size()) + 1, buf, len);
  if (r == 1 && buf != nullptr) ERR_remove_state(0);
  return r;
}

char* dump_text(::BIO* b, const char* label, const unsigned char* data, int len) {
  ::BIO_printf(b, "%li: %s (%i):\n", static_cast<long>(CRYPTO_thread_id()), label != nullptr ? label : "", len);
  if (len > 0) vorna::BIO_dump(b, data, len);
  char* p = nullptr;
  const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  char* ret = nullptr;
  if (n > 0 && p != nullptr) {
    ret = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (ret != nullptr) {
      std::memcpy(ret, p, static_cast<size_t>(n));
      ret[n] = '\0';
    }
  }
  // The wipe must follow the copy, as p points into the stream's own memory; it also runs when
  // malloc failed.
  if (p != nullptr && n > 0) secure_zero(p, static_cast<size_t>(n));
  return ret;
}

}  // namespace vorna
