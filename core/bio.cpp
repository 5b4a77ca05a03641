#include "core/bio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

constexpr int LIB_SYS = 2;
constexpr int LIB_BIO = 32;
constexpr int F_FOPEN = 1;
constexpr int F_BIO_NEW_FILE = 111;
constexpr int F_FILE_CTRL = 118;
constexpr int F_MEM_WRITE = 119;
constexpr int R_SYS_LIB = 2;
constexpr int R_BAD_FOPEN_MODE = 101;
constexpr int R_NULL_PARAMETER = 118;

// What a stream of ours keeps beside libcrypto's BIO record.
struct StreamData {
  BUF_MEM* buf;  // memory stream
  FILE* fp;      // file stream
  unsigned char* iobuf;  // file stream: stdio's buffer for fp, wiped when fp closes
  int num;       // memory stream: what a read returns at end of data
  int64_t size;  // file size recorded on open by name, -1 unknown
};

StreamData* data_of(::BIO* b) { return static_cast<StreamData*>(::BIO_get_data(b)); }

void clear_retry(::BIO* b) { ::BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY); }

StreamData* new_data() {
  auto* d = static_cast<StreamData*>(std::calloc(1, sizeof(StreamData)));
  if (d != nullptr) d->size = -1;
  return d;
}

// ---- memory stream ----

int mem_new(::BIO* b) {
  StreamData* d = new_data();
  if (d == nullptr) return 0;
  d->buf = BUF_MEM_new();
  if (d->buf == nullptr) {
    std::free(d);
    return 0;
  }
  d->num = -1;
  ::BIO_set_data(b, d);
  ::BIO_set_shutdown(b, 1);
  ::BIO_set_init(b, 1);
  return 1;
}

void mem_release_buf(::BIO* b, StreamData* d) {
  if (::BIO_get_shutdown(b) && ::BIO_get_init(b) && d->buf != nullptr) BUF_MEM_free(d->buf);
  d->buf = nullptr;
}

int mem_free(::BIO* b) {
  if (b == nullptr) return 0;
  StreamData* d = data_of(b);
  if (d == nullptr) return 1;
  mem_release_buf(b, d);
  std::free(d);
  ::BIO_set_data(b, nullptr);
  return 1;
}

int mem_read(::BIO* b, char* out, int outl) {
  if (outl <= 0) return 0;
  clear_retry(b);
  StreamData* d = data_of(b);
  BUF_MEM* bm = d != nullptr ? d->buf : nullptr;
  if (bm == nullptr) return 0;
  int n = outl < bm->length ? outl : bm->length;
  if (n >= 1) {
    if (out != nullptr) std::memcpy(out, bm->data, static_cast<size_t>(n));
    bm->length -= n;
    secure_zero(bm->data, static_cast<size_t>(n));
    if (bm->length > 0)
      bm->data += n;
    else
      bm->data = bm->base;
    return n;
  }
  if (d->num != 0) ::BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  return d->num;
}

int mem_write(::BIO* b, const char* in, int inl) {
  if (in == nullptr) {
    ERR_put_error(LIB_BIO, F_MEM_WRITE, R_NULL_PARAMETER, "bss_mem", 169);
    return -1;
  }
  clear_retry(b);
  if (inl <= 0) return 0;
  StreamData* d = data_of(b);
  BUF_MEM* bm = d != nullptr ? d->buf : nullptr;
  if (bm == nullptr) return -1;
  int blen = bm->length;
  if (inl > INT32_MAX - blen) {
    ERR_put_error(7, 100, ERR_R_MALLOC_FAILURE, "buffer", 165);
    return -1;
  }
  if (BUF_MEM_grow(bm, blen + inl) != blen + inl) return -1;
  std::memcpy(bm->data + blen, in, static_cast<size_t>(inl));
  return inl;
}

int mem_puts(::BIO* b, const char* str) {
  if (str == nullptr) return mem_write(b, nullptr, 0);
  size_t n = std::strlen(str);
  return mem_write(b, str, n > INT32_MAX ? INT32_MAX : static_cast<int>(n));
}

int mem_gets(::BIO* b, char* buf, int size) {
  clear_retry(b);
  StreamData* d = data_of(b);
  BUF_MEM* bm = d != nullptr ? d->buf : nullptr;
  if (buf == nullptr || size <= 0) return 0;
  buf[0] = '\0';
  if (bm == nullptr || bm->length <= 0) return 0;
  int j = bm->length;
  int n = size - 1;
  if (j < n) n = j;
  int i = 0;
  bool newline = false;
  for (; i < n; i++) {
    if (bm->data[i] == '\n') {
      i++;
      newline = true;
      break;
    }
  }
  // No newline among the unread bytes: mark for a retried read (the read
  // below clears the mark again).
  if (!newline && i == j) ::BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  int got = mem_read(b, buf, i);
  if (got > 0) buf[got] = '\0';
  return got;
}

long mem_ctrl(::BIO* b, int cmd, long num, void* ptr) {
  StreamData* d = data_of(b);
  if (d == nullptr) return 0;
  BUF_MEM* bm = d->buf;
  switch (cmd) {
    case BIO_CTRL_RESET:
      if (bm != nullptr) {
        if (bm->base != nullptr) {
          secure_zero(bm->base, static_cast<size_t>(bm->max));
          bm->data = bm->base;
        }
        bm->length = 0;
      }
      return 1;
    case BIO_CTRL_EOF:
      return bm == nullptr || bm->length == 0 ? 1 : 0;
    case BIO_CTRL_INFO:
      if (ptr != nullptr) *static_cast<char**>(ptr) = bm != nullptr ? bm->data : nullptr;
      return bm != nullptr ? bm->length : 0;
    case BIO_CTRL_GET_CLOSE:
      return ::BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
      ::BIO_set_shutdown(b, static_cast<int>(num));
      return 1;
    case BIO_CTRL_PENDING:
      return bm != nullptr ? bm->length : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_SET_BUF_MEM:
      mem_release_buf(b, d);
      d->buf = static_cast<BUF_MEM*>(ptr);
      ::BIO_set_shutdown(b, static_cast<int>(num));
      return 1;
    case BIO_C_GET_BUF_MEM_PTR:
      if (ptr != nullptr) *static_cast<BUF_MEM**>(ptr) = bm;
      return 1;
    case BIO_C_SET_BUF_MEM_EOF_RETURN:
      d->num = static_cast<int>(num);
      return 1;
    default:
      return 0;
  }
}

// ---- file stream ----
//
// libcrypto's BIO core refuses reads and writes on a stream whose init flag
// is 0 (with an entry on libcrypto's own queue). A file stream therefore stays
// initialised in libcrypto's sense and tracks "a file is attached" itself, so
// that a stream without a file reads and writes 0 bytes.

int file_new(::BIO* b) {
  StreamData* d = new_data();
  if (d == nullptr) return 0;
  ::BIO_set_data(b, d);
  ::BIO_set_shutdown(b, 0);
  ::BIO_set_init(b, 1);
  return 1;
}

// stdio's buffer of a file the stream opens: the library's own block, so
// that the file's bytes are wiped when the file is closed.
constexpr size_t kIoBuf = 4096;

void release_iobuf(StreamData* d) {
  if (d->iobuf == nullptr) return;
  secure_zero(d->iobuf, kIoBuf);
  CRYPTO_free(d->iobuf);
  d->iobuf = nullptr;
}

void file_close_attached(::BIO* b, StreamData* d) {
  const bool close = ::BIO_get_shutdown(b) && d->fp != nullptr;
  if (close) std::fclose(d->fp);
  if (close || d->fp == nullptr)
    release_iobuf(d);
  else
    d->iobuf = nullptr;  // the close flag was taken back: the open file keeps its buffer
  d->fp = nullptr;
}

// Gives fp a buffer of the library's (or none, when memory is short); the
// stream then owns both.
FILE* own_buffer(StreamData* d, FILE* fp) {
  auto* buf = static_cast<unsigned char*>(CRYPTO_malloc(kIoBuf));
  if (buf != nullptr && std::setvbuf(fp, reinterpret_cast<char*>(buf), _IOFBF, kIoBuf) == 0) {
    d->iobuf = buf;
  } else {
    CRYPTO_free(buf);
    std::setvbuf(fp, nullptr, _IONBF, 0);
  }
  return fp;
}

// Opens a key file (BIO_FP_KEY_FILE) on one descriptor: for writing without
// following a link at the name, a new file made 0600; for reading only a
// regular file (a file opened for update may be another kind). NULL with
// errno set.
FILE* open_key_file(const char* path, long num) {
  const bool rd = (num & BIO_FP_READ) != 0, wr = (num & (BIO_FP_WRITE | BIO_FP_APPEND)) != 0;
  int fd = -1;
  const char* mode = "r";
  if (wr && !rd && !(num & BIO_FP_APPEND)) {
    mode = "w";
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::fchmod(fd, 0600) != 0) {  // the umask may have taken owner bits
        const int e = errno;
        ::close(fd);
        ::unlink(path);
        errno = e;
        return nullptr;
      }
    } else if (errno == EEXIST) {
      // An existing file keeps its mode; a link at the name fails (ELOOP).
      fd = ::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    }
  } else {
    const int acc = rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    mode = rd && wr ? "r+" : wr ? "a" : "r";
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    fd = ::open(path, acc | (num & BIO_FP_APPEND ? O_APPEND | O_CREAT : 0) | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0 || (!wr && !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  if (fd < 0) return nullptr;
  FILE* fp = ::fdopen(fd, mode);
  if (fp == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return fp;
}

int file_free(::BIO* b) {
  if (b == nullptr) return 0;
  StreamData* d = data_of(b);
  if (d != nullptr) {
    file_close_attached(b, d);
    std::free(d);
    ::BIO_set_data(b, nullptr);
  }
  ::BIO_set_init(b, 0);
  return 1;
}

int file_read(::BIO* b, char* out, int outl) {
  StreamData* d = data_of(b);
  if (d == nullptr || d->fp == nullptr || out == nullptr || outl <= 0) return 0;
  return static_cast<int>(std::fread(out, 1, static_cast<size_t>(outl), d->fp));
}

int file_write(::BIO* b, const char* in, int inl) {
  StreamData* d = data_of(b);
  if (d == nullptr || d->fp == nullptr || in == nullptr || inl <= 0) return 0;
  return std::fwrite(in, static_cast<size_t>(inl), 1, d->fp) == 1 ? inl : 0;
}

int file_puts(::BIO* b, const char* str) {
  if (str == nullptr) return 0;
  size_t n = std::strlen(str);
  return file_write(b, str, n > INT32_MAX ? INT32_MAX : static_cast<int>(n));
}

int file_gets(::BIO* b, char* buf, int size) {
  StreamData* d = data_of(b);
  if (buf == nullptr || size <= 0) return 0;
  buf[0] = '\0';
  if (d == nullptr || d->fp == nullptr) return 0;
  if (std::fgets(buf, size, d->fp) == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<int>(std::strlen(buf));
}

long file_pending(StreamData* d) {
  if (d->fp == nullptr) return 1;
  int fd = fileno(d->fp);
  if (fd < 0) {
    ERR_put_error(LIB_BIO, F_FILE_CTRL, R_SYS_LIB, "bss_file", 297);
    return 1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return 1;
  return static_cast<long>(st.st_size);
}

void push_fopen_error(int line_sys, int line_bio, int func, const char* path, const char* mode, int err) {
  ERR_put_error(LIB_SYS, F_FOPEN, err, "bss_file", line_sys);
  ERR_add_error_data(5, "fopen('", path, "','", mode, "')");
  ERR_put_error(LIB_BIO, func, R_SYS_LIB, "bss_file", line_bio);
}

long file_set_filename(::BIO* b, StreamData* d, long num, const char* path) {
  file_close_attached(b, d);
  ::BIO_set_shutdown(b, static_cast<int>(num & BIO_CLOSE));
  const char* mode;
  if (num & BIO_FP_APPEND)
    mode = (num & BIO_FP_READ) ? "a+" : "a";
  else if ((num & BIO_FP_READ) && (num & BIO_FP_WRITE))
    mode = "r+";
  else if (num & BIO_FP_WRITE)
    mode = "w";
  else if (num & BIO_FP_READ)
    mode = "r";
  else {
    ERR_put_error(LIB_BIO, F_FILE_CTRL, R_BAD_FOPEN_MODE, "bss_file", 245);
    return 0;
  }
  FILE* fp = nullptr;
  int err = ENOENT;
  if (path != nullptr && path[0] != '\0') {
    errno = 0;
    if (num & BIO_FP_KEY_FILE) {
      fp = open_key_file(path, num);
    } else {
      char m[4] = {};
      std::strcpy(m, mode);
      std::strcat(m, "e");  // close-on-exec
      fp = std::fopen(path, m);
    }
    err = errno;
  }
  if (fp == nullptr) {
    push_fopen_error(257, 259, F_FILE_CTRL, path, mode, err);
    return 0;
  }
  d->fp = ::BIO_get_shutdown(b) ? own_buffer(d, fp) : fp;
  struct stat st;
  if (fstat(fileno(fp), &st) == 0) d->size = static_cast<int64_t>(st.st_size);
  return 1;
}

long file_ctrl(::BIO* b, int cmd, long num, void* ptr) {
  StreamData* d = data_of(b);
  if (d == nullptr || cmd > 133) return 0;
  switch (cmd) {
    case BIO_CTRL_RESET:
    case BIO_C_FILE_SEEK:
      return d->fp != nullptr ? std::fseek(d->fp, num, SEEK_SET) : -1;
    case BIO_CTRL_EOF:
      return d->fp != nullptr ? std::feof(d->fp) : 1;
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL:
      return d->fp != nullptr ? std::ftell(d->fp) : -1;
    case BIO_CTRL_GET_CLOSE:
      return ::BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
      ::BIO_set_shutdown(b, static_cast<int>(num));
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return file_pending(d);
    case BIO_CTRL_FLUSH:
      // A flush that fails (a full disk) is a failure, not a success.
      if (d->fp != nullptr && std::fflush(d->fp) != 0) return 0;
      return 1;
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_SET_FILE_PTR:
      file_close_attached(b, d);
      d->fp = static_cast<FILE*>(ptr);
      ::BIO_set_shutdown(b, static_cast<int>(num & BIO_CLOSE));
      return 1;
    case BIO_C_GET_FILE_PTR:
      if (ptr != nullptr) *static_cast<FILE**>(ptr) = d->fp;
      return 1;
    case BIO_C_SET_FILENAME:
      return file_set_filename(b, d, num, static_cast<const char*>(ptr));
    default:
      return 0;
  }
}

// ---- method records ----

struct Method {
  ::BIO_METHOD* meth;
  const char* name;  // the name record inside meth: identifies our streams
};

Method make_method(int type, const char* name, int (*wr)(::BIO*, const char*, int), int (*rd)(::BIO*, char*, int),
                   int (*pu)(::BIO*, const char*), int (*ge)(::BIO*, char*, int), long (*ct)(::BIO*, int, long, void*),
                   int (*cr)(::BIO*), int (*de)(::BIO*)) {
  Method m{nullptr, nullptr};
  ::BIO_METHOD* meth = ::BIO_meth_new(type, name);
  if (meth == nullptr) return m;
  ::BIO_meth_set_write(meth, wr);
  ::BIO_meth_set_read(meth, rd);
  ::BIO_meth_set_puts(meth, pu);
  ::BIO_meth_set_gets(meth, ge);
  ::BIO_meth_set_ctrl(meth, ct);
  ::BIO_meth_set_create(meth, cr);
  ::BIO_meth_set_destroy(meth, de);
  // libcrypto keeps its own copy of the name; a stream's method name pointer
  // equals it only for streams made with this method.
  ::BIO* probe = ::BIO_new(meth);
  if (probe == nullptr) {
    ::BIO_meth_free(meth);
    return m;
  }
  m.name = ::BIO_method_name(probe);
  ::BIO_free(probe);
  m.meth = meth;
  return m;
}

const Method& mem_method() {
  static const Method m =
      make_method(BIO_TYPE_MEM, "memory buffer", mem_write, mem_read, mem_puts, mem_gets, mem_ctrl, mem_new, mem_free);
  return m;
}

const Method& file_method() {
  static const Method m = make_method(BIO_TYPE_FILE, "FILE pointer", file_write, file_read, file_puts, file_gets,
                                      file_ctrl, file_new, file_free);
  return m;
}

}  // namespace

const ::BIO_METHOD* BIO_s_mem() { return mem_method().meth; }
const ::BIO_METHOD* BIO_s_file() { return file_method().meth; }

::BIO* BIO_new_file(const char* path, const char* mode) {
  FILE* fp = nullptr;
  int err = EINVAL;
  if (path != nullptr && mode != nullptr && std::strlen(mode) < 8) {
    char m[10];
    std::strcpy(m, mode);
    std::strcat(m, "e");  // close-on-exec
    errno = 0;
    fp = std::fopen(path, m);
    err = errno;
  }
  if (fp == nullptr) {
    push_fopen_error(109, 111, F_BIO_NEW_FILE, path, mode, err);
    return nullptr;
  }
  ::BIO* b = ::BIO_new(BIO_s_file());
  if (b == nullptr) {
    std::fclose(fp);
    ERR_put_error(LIB_BIO, F_BIO_NEW_FILE, ERR_R_MALLOC_FAILURE, "bss_file", 114);
    return nullptr;
  }
  ::BIO_ctrl(b, BIO_C_SET_FILE_PTR, BIO_CLOSE, fp);
  own_buffer(data_of(b), fp);
  return b;
}

::BIO* BIO_new_fp(FILE* fp, int close_flag) {
  ::BIO* b = ::BIO_new(BIO_s_file());
  if (b == nullptr) return nullptr;
  ::BIO_ctrl(b, BIO_C_SET_FILE_PTR, close_flag, fp);
  return b;
}

int64_t BIO_get_size(::BIO* b) {
  if (b == nullptr) return -1;
  const char* name = ::BIO_method_name(b);
  if (name == nullptr || (name != mem_method().name && name != file_method().name)) return -1;
  StreamData* d = data_of(b);
  return d != nullptr ? d->size : -1;
}

}  // namespace vorna
