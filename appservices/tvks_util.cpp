// File helpers and the error interface of the TVKS store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "appservices/tvks.hpp"
#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"
#include "core/path.hpp"
#include "keystore/pse_fname.hpp"

namespace vorna {
namespace {

constexpr size_t kPathMax = 1024;

// The queue as text lines without taking it: the ring positions and codes are
// saved, every entry is taken and printed, then the ring is put back.
bool queue_text(ERR_STATE* es, std::string* out) {
  const int top = es->top;
  const int bottom = es->bottom;
  uint64_t codes[ERR_NUM_ERRORS];
  std::memcpy(codes, es->err_buffer, sizeof codes);
  const unsigned long t = CRYPTO_thread_id();
  bool ok = true;
  try {
    const char *file, *data;
    int line, flags;
    char text[256];
    for (;;) {
      const unsigned long e = ERR_get_error_line_data(&file, &line, &data, &flags);
      if (e == 0) break;
      ERR_error_string(e, text);
      char head[600];
      std::snprintf(head, sizeof head, "%lu:%s:%s:%d:", t, text, file, line);
      out->append(head);
      if ((flags & ERR_TXT_STRING) != 0 && data != nullptr) out->append(data);
      out->push_back('\n');
    }
  } catch (...) {
    ok = false;
  }
  es->top = top;
  es->bottom = bottom;
  std::memcpy(es->err_buffer, codes, sizeof codes);
  return ok;
}

}  // namespace

int TVKS_read_file(const char* path, unsigned char* buf, int* len) {
  if (len == nullptr) return -1;
  const int room = *len;
  *len = 0;
  if (path == nullptr) return -1;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -2;
  if (st.st_size > INT32_MAX - 1) return -4;
  const int size = static_cast<int>(st.st_size);
  if (buf == nullptr || room < size) {
    *len = size;
    return -3;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -4;
  int got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, static_cast<size_t>(size - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return -4;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  ::close(fd);
  *len = got;
  return 0;
}

int TVKS_read_private_key(const char* path, unsigned char* buf, int* len) {
  if (len == nullptr) return -1;
  if (path == nullptr) {
    *len = 0;
    return -1;
  }
  struct stat st;
  char name[CADB_PATH_BUF];
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (PSE_CTX_pkey_fname(path, name) == nullptr) {
      *len = 0;
      return -1;
    }
  } else {
    const size_t n = std::strlen(path);
    if (n > kPathMax || n >= sizeof name) {
      *len = 0;
      return -1;
    }
    std::memcpy(name, path, n + 1);
  }
  return TVKS_read_file(name, buf, len);
}

void TVKS_SetLastError(long code) { ERR_set_last_error(code); }
long TVKS_GetLastError() { return static_cast<long>(ERR_get_last_error()); }
void TVKS_ClearError() { ERR_remove_state(0); }

int TVKS_HaveError() {
  if (ERR_peek_error() != 0) return 1;
  ERR_remove_state(0);
  return 0;
}

int TVKS_GetErrorString(char* buf, int* len) {
  if (len == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  ERR_STATE* es = ERR_peek_error() != 0 ? ERR_get_state() : nullptr;
  if (es == nullptr) {
    *len = 0;
    ERR_remove_state(0);
    return 1;
  }
  std::string text;
  if (!queue_text(es, &text)) return 0;
  const int need = static_cast<int>(text.size()) + 1;
  if (buf == nullptr) {
    *len = need;
    return 1;
  }
  if (*len < need) {
    // Nothing written and the queue kept: a short buffer is no delivery.
    *len = need;
    return 0;
  }
  std::memcpy(buf, text.c_str(), static_cast<size_t>(need));
  *len = need;
  ERR_remove_state(0);
  return 1;
}

}  // namespace vorna
