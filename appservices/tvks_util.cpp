// File helpers and the error interface of the TVKS store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "appservices/tvks.hpp"
#include "appservices/err_text.hpp"
#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"
#include "core/path.hpp"
#include "keystore/pse_fname.hpp"

namespace vorna {
namespace {

constexpr size_t kPathMax = 1024;

}  // namespace

// On input *len is the room in the buffer, saved before it is cleared so that the early error
// exits report 0. For a 32-byte file and a room of 10 the result is -3 with *len 32, and the
// caller can retry with that size.
int TVKS_read_file(const char* path, unsigned char* buf, int* len) {
  if (len == nullptr) return -1;
  const int room = *len;
  *len = 0;
  if (path == nullptr) return -1;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -2;
  // The size must fit the int behind len, so a larger file is refused before the cast could
  // truncate it.
  if (st.st_size > INT32_MAX - 1) return -4;
  const int size = static_cast<int>(st.st_size);
  if (buf == nullptr || room < size) {
    *len = size;
    return -3;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -4;
  int got = 0;
  // A read may return fewer bytes than asked, so the loop continues from the count so far. It
  // never goes beyond the size found by stat: a file that grows meanwhile is cut at that size, and
  // one that shrinks ends the loop with a smaller count and result 0.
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
  // A path that cannot be examined takes the other branch and is handed on as a file name, so
  // TVKS_read_file reports it as -2.
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (PSE_CTX_pkey_fname(path, name) == nullptr) {
      *len = 0;
      return -1;
    }
  } else {
    const size_t n = std::strlen(path);
    // The second test keeps room for the NUL that the copy below includes.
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
  // Peeking leaves the entry queued for TVKS_GetErrorString. With an empty queue the function goes
  // on to make the same cleanup call as TVKS_ClearError, so it is not a pure query.
  if (ERR_peek_error() != 0) return 1;
  ERR_remove_state(0);
  return 0;
}

int TVKS_GetErrorString(char* buf, int* len) {
  if (len == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  return deliver_error_text(buf, len);
}

}  // namespace vorna
