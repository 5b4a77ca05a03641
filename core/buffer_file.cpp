// Whole-file reads and writes of a BUFFER, through the path layer.
#include <climits>
#include <cstring>

#include "core/bio.hpp"
#include "core/buffer.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "core/path.hpp"

namespace vorna {

namespace {

BUFFER* read_failed(::BIO* b, int line) {
  ERR_put_error(7, 106, ERR_R_INTERNAL_ERROR, "n_buffer", line);
  ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
  if (b != nullptr) ::BIO_free(b);
  return nullptr;
}

}  // namespace

BUFFER* BUFFER_read_file_ex(const char* path, uint64_t flags, void* data) {
  if (path == nullptr) return read_failed(nullptr, 200);
  if (::strnlen(path, CADB_PATH_MAX) >= static_cast<size_t>(CADB_PATH_MAX)) return read_failed(nullptr, 205);
  char name[CADB_PATH_BUF];
  std::strcpy(name, path);
  CADB_make_fname(name, nullptr, nullptr, nullptr);
  ::BIO* b = BIO_open_ex(name, "rb", flags, data);
  if (b == nullptr) return read_failed(nullptr, 214);
  // A size that the int length of a BUFFER cannot hold is refused, never wrapped.
  const int64_t size = BIO_get_size(b);
  if (size < 0 || size > INT_MAX - 1) return read_failed(b, 220);
  BUFFER* buf = BUFFER_fill(nullptr, static_cast<int>(size));
  if (buf == nullptr) return read_failed(b, 227);
  const int got = size > 0 ? ::BIO_read(b, buf->data, static_cast<int>(size)) : 0;
  // One byte beyond the size means the size did not describe the contents
  // (a /proc file reports 0): fail rather than return a cut copy.
  unsigned char beyond;
  if (got != static_cast<int>(size) || ::BIO_read(b, &beyond, 1) > 0) {
    secure_zero(&beyond, 1);
    BUFFER_free(buf);
    return read_failed(b, 233);
  }
  ::BIO_free(b);
  return buf;
}

BUFFER* BUFFER_read_file(const char* path) { return BUFFER_read_file_ex(path, 0, nullptr); }

int BUFFER_write_file_ex(const char* path, const BUFFER* b, uint64_t flags, void* data) {
  if (path == nullptr || b == nullptr) return -1;
  return CADB_write_file_ex(path, b->data, b->length, flags, data);
}

int BUFFER_write_file(const char* path, const BUFFER* b) { return BUFFER_write_file_ex(path, b, 0, nullptr); }

}  // namespace vorna
