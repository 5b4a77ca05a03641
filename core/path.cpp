#include "core/path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"

namespace vorna {

namespace {

constexpr int kLibCadb = 66;
constexpr int kFuncReadFile = 319;
constexpr int kFuncWriteFile = 320;
constexpr int kFuncEraseFile = 321;
constexpr int kFuncCopyFile = 328;
constexpr int kFuncMakePath = 376;
constexpr const char* kSrc = "n_io";
constexpr size_t kBlock = 4096;

void put(int func, int line) { ERR_put_error(kLibCadb, func, ERR_R_INTERNAL_ERROR, kSrc, line); }

bool too_long(const char* path) { return ::strnlen(path, CADB_PATH_MAX) >= static_cast<size_t>(CADB_PATH_MAX); }

// The normal form of path in buf; false when it does not fit.
bool normal_form(char* buf, const char* path) {
  if (too_long(path)) return false;
  std::strcpy(buf, path);
  CADB_make_fname(buf, nullptr, nullptr, nullptr);
  return true;
}

// The stream's file, to check what stdio buffered.
FILE* file_of(::BIO* b) {
  FILE* fp = nullptr;
  ::BIO_ctrl(b, BIO_C_GET_FILE_PTR, 0, &fp);
  return fp;
}

// Pushes buffered bytes to the file; false when the file refused them.
bool flushed(::BIO* b) {
  FILE* fp = file_of(b);
  return fp != nullptr && std::fflush(fp) == 0 && std::ferror(fp) == 0;
}

}  // namespace

int is_pkcs11_token(const char* path) { return path != nullptr && std::strncmp(path, "pkcs11", 6) == 0 ? 1 : 0; }

int CADB_is_token(const char* path) { return is_pkcs11_token(path); }

char* CADB_make_fname(char* buf, const char* dir, const char* name, const char* ext) {
  if (buf == nullptr) return nullptr;
  if (dir != nullptr || name != nullptr || ext != nullptr) {
    // Built aside, since a part may be the buffer itself.
    char tmp[CADB_PATH_BUF];
    size_t n = 0;
    bool fits = true;
    auto add = [&](const char* s, size_t len) {
      if (!fits || len > sizeof tmp - 1 - n) {
        fits = false;
        return;
      }
      std::memcpy(tmp + n, s, len);
      n += len;
    };
    if (dir != nullptr) {
      const size_t dl = ::strnlen(dir, sizeof tmp);
      add(dir, dl);
      if (dl == 0 || (dir[dl - 1] != '/' && dir[dl - 1] != '\\')) add("/", 1);
    }
    if (name != nullptr) add(name, ::strnlen(name, sizeof tmp));
    if (ext != nullptr) {
      if (ext[0] != '.') add(".", 1);
      add(ext, ::strnlen(ext, sizeof tmp));
    }
    if (!fits) {
      buf[0] = 0;
      return nullptr;
    }
    std::memcpy(buf, tmp, n);
    buf[n] = 0;
  }
  size_t n = 0;
  for (; buf[n] != 0; ++n)
    if (buf[n] == '\\') buf[n] = '/';
  if (n > 0 && buf[n - 1] == '/') buf[n - 1] = 0;
  return buf;
}

::BIO* BIO_open_ex(const char* path, const char* mode, uint64_t flags, void* data) {
  if (mode == nullptr) return nullptr;
  long open_flags;
  const bool write_only = std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wb") == 0;
  if (std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0)
    open_flags = BIO_CLOSE | BIO_FP_READ;
  else if (write_only)
    open_flags = BIO_CLOSE | BIO_FP_WRITE;
  else if (std::strcmp(mode, "r+") == 0 || std::strcmp(mode, "rb+") == 0 || std::strcmp(mode, "r+b") == 0 ||
           std::strcmp(mode, "wb+") == 0 || std::strcmp(mode, "w+b") == 0)
    open_flags = BIO_CLOSE | BIO_FP_READ | BIO_FP_WRITE;
  else
    return nullptr;
  ::BIO* b = ::BIO_new(BIO_s_file());
  if (b == nullptr) return nullptr;
  CADB_OPEN_DATA pair{flags, data};
  ::ERR_set_mark();
  const int attached = ::BIO_set_ex_data(b, 0, &pair);
  ::ERR_pop_to_mark();
  if (!attached) {
    ::BIO_free(b);
    return nullptr;
  }
  // Files that hold PSE parts and keys are created readable by their owner
  // only and never written through a link planted at their name; an existing
  // file keeps its mode. A read needs a regular file.
  const long ok = ::BIO_ctrl(b, BIO_C_SET_FILENAME, open_flags | BIO_FP_KEY_FILE, const_cast<char*>(path));
  ::BIO_set_ex_data(b, 0, nullptr);
  if (ok <= 0) {
    ::BIO_free(b);
    return nullptr;
  }
  return b;
}

::BIO* BIO_open(const char* path, const char* mode) { return BIO_open_ex(path, mode, 0, nullptr); }

int CADB_is_dir_ex(const char* path, uint64_t, void*) {
  struct stat st;
  return path != nullptr && !is_pkcs11_token(path) && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
int CADB_is_dir(const char* path) { return CADB_is_dir_ex(path, 0, nullptr); }

int CADB_is_file_ex(const char* path, uint64_t, void*) {
  struct stat st;
  return path != nullptr && !is_pkcs11_token(path) && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
int CADB_is_file(const char* path) { return CADB_is_file_ex(path, 0, nullptr); }

int CADB_is_link(const char* path) {
  struct stat st;
  return path != nullptr && !is_pkcs11_token(path) && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

int64_t CADB_file_size_ex(const char* path, uint64_t, void*) {
  struct stat st;
  if (path == nullptr || is_pkcs11_token(path) || ::stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}
int64_t CADB_file_size(const char* path) { return CADB_file_size_ex(path, 0, nullptr); }

int CADB_file_exists_ex(const char* path, uint64_t, void*) {
  if (path == nullptr) return 0;
  if (is_pkcs11_token(path)) return pkcs11_file_exists(path) != 0 ? 1 : 0;
  return ::access(path, F_OK) == 0 ? 1 : 0;
}
int CADB_file_exists(const char* path) { return CADB_file_exists_ex(path, 0, nullptr); }

int CADB_access(const char* path, int mode) { return path != nullptr && ::access(path, mode) == 0 ? 1 : 0; }

int CADB_chmod(const char* path, mode_t mode) { return path != nullptr && ::chmod(path, mode) == 0 ? 1 : 0; }

int CADB_make_path(const char* path) {
  if (path == nullptr) return 0;
  char buf[CADB_PATH_BUF];
  if (too_long(path)) {
    put(kFuncMakePath, __LINE__);
    return 0;
  }
  std::strcpy(buf, path);
  for (char* p = buf; *p != 0; ++p)
    if (*p == '\\') *p = '/';
  char* last = std::strrchr(buf, '/');
  if (last == nullptr) return 1;
  last[1] = 0;
  char* p = buf;
  if (std::strncmp(buf, "//", 2) == 0) {  // a host name is not created
    p = std::strchr(buf + 2, '/');
    if (p == nullptr) return 1;
  }
  for (char* slash = std::strchr(p, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
    if (slash == buf) continue;  // the root
    *slash = 0;
    if (::access(buf, F_OK) != 0 && ::mkdir(buf, 0700) != 0 && !(errno == EEXIST && CADB_is_dir(buf))) {
      put(kFuncMakePath, __LINE__);
      return 0;
    }
    *slash = '/';
  }
  return 1;
}

int CADB_mkdir_ex(const char* path, uint64_t, void*) {
  if (path == nullptr) return 0;
  // A token has no directories: a name no token object has gets its local
  // parent directories; an existing one is answered by the local file system.
  if (is_pkcs11_token(path) && !pkcs11_file_exists(path)) return CADB_make_path(path);
  char buf[CADB_PATH_BUF];
  if (!normal_form(buf, path)) return 0;
  struct stat st;
  if (::stat(buf, &st) == 0) return S_ISDIR(st.st_mode) ? 1 : 0;
  if (is_pkcs11_token(path)) return 0;
  if (!CADB_make_path(buf)) return 0;
  return ::mkdir(buf, 0700) == 0 || (errno == EEXIST && CADB_is_dir(buf)) ? 1 : 0;
}
int CADB_mkdir(const char* path) { return CADB_mkdir_ex(path, 0, nullptr); }

int CADB_rmdir_ex(const char* path, uint64_t flags, void* data) {
  // The directory's own mode is left alone: a directory that is not empty stays usable.
  if (!CADB_is_dir_ex(path, flags, data)) return 0;
  return ::rmdir(path) == 0 ? 1 : 0;
}
int CADB_rmdir(const char* path) { return CADB_rmdir_ex(path, 0, nullptr); }

int CADB_read_file_ex(const char* path, void* buf, int len, uint64_t flags, void* data) {
  if (path == nullptr || buf == nullptr || len < 0 || too_long(path)) {
    put(kFuncReadFile, __LINE__);
    ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
    return -1;
  }
  ::BIO* b = BIO_open_ex(path, "rb", flags, data);
  if (b == nullptr) {
    ERR_set_last_error(LAST_ERROR_FILE_READ);
    put(kFuncReadFile, __LINE__);
    ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
    return -1;
  }
  int n = len > 0 ? ::BIO_read(b, buf, len) : 0;
  FILE* fp = file_of(b);
  // More bytes than the file's size: a file whose size says nothing of its
  // contents (such as those of /proc), which is not read as a short one.
  const int64_t size = BIO_get_size(b);
  if (n < 0 || (n < len && (fp == nullptr || std::ferror(fp))) || size < 0 || n > size) {
    if (n > 0) secure_zero(buf, static_cast<size_t>(n));
    ::BIO_free(b);
    ERR_set_last_error(LAST_ERROR_FILE_READ);
    put(kFuncReadFile, __LINE__);
    ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
    return -1;
  }
  ::BIO_free(b);
  return n;
}
int CADB_read_file(const char* path, void* buf, int len) { return CADB_read_file_ex(path, buf, len, 0, nullptr); }

int CADB_write_file_ex(const char* path, const void* bytes, int len, uint64_t flags, void* data) {
  char buf[CADB_PATH_BUF];
  ::BIO* b = nullptr;
  if (path == nullptr || bytes == nullptr || len < 0 || !normal_form(buf, path)) {
    put(kFuncWriteFile, __LINE__);
  } else if (!CADB_make_path(buf)) {
    put(kFuncWriteFile, __LINE__);
  } else if ((b = BIO_open_ex(buf, "wb", flags, data)) == nullptr) {
    ERR_set_last_error(LAST_ERROR_FILE_WRITE);
    put(kFuncWriteFile, __LINE__);
  } else {
    // One write; stdio's buffer is flushed here so that a full disk counts as a short write.
    const bool whole = (len == 0 || ::BIO_write(b, bytes, len) == len) && flushed(b);
    ::BIO_free(b);
    if (whole) return len;
    ERR_set_last_error(LAST_ERROR_FILE_WRITE);
    put(kFuncWriteFile, __LINE__);
  }
  if (len != 0) {
    ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
    put(kFuncWriteFile, __LINE__);
  }
  return 0;
}
int CADB_write_file(const char* path, const void* bytes, int len) {
  return CADB_write_file_ex(path, bytes, len, 0, nullptr);
}

namespace {

// Overwrites size bytes of the open file with zeros, block by block.
bool overwrite_zeros(::BIO* b, int64_t size) {
  static const unsigned char zeros[kBlock] = {};
  for (int64_t left = size; left > 0;) {
    const int n = static_cast<int>(left < static_cast<int64_t>(kBlock) ? left : static_cast<int64_t>(kBlock));
    if (::BIO_write(b, zeros, n) != n) return false;
    left -= n;
  }
  return flushed(b);
}

int erase_failed(int line) {
  put(kFuncEraseFile, line);
  ERR_set_last_error_soft(LAST_ERROR_FILE_OR_BUFFER);
  return 0;
}

}  // namespace

int CADB_erase_file_ex(const char* path, uint64_t flags, void* data) {
  char buf[CADB_PATH_BUF];
  if (path == nullptr || !normal_form(buf, path)) return erase_failed(__LINE__);
  if (is_pkcs11_token(buf)) {
    // Absent counts as erased; a token that could not be asked does not.
    if (!pkcs11_file_exists(buf)) return ERR_get_last_token_error() == 0 ? 1 : erase_failed(__LINE__);
    return pkcs11_file_destroy(buf) ? 1 : erase_failed(__LINE__);
  }
  struct stat st;
  if (::lstat(buf, &st) != 0) return ::access(buf, F_OK) != 0 ? 1 : erase_failed(__LINE__);
  // A link is removed itself; its target keeps its contents and its mode.
  if (S_ISLNK(st.st_mode)) return ::unlink(buf) == 0 ? 1 : erase_failed(__LINE__);
  if (S_ISREG(st.st_mode)) ::chmod(buf, 0600);  // a read-only file can still be overwritten
  ::BIO* b = BIO_open_ex(buf, "r+b", flags, data);
  if (b == nullptr) return erase_failed(__LINE__);
  const bool zeroed = overwrite_zeros(b, static_cast<int64_t>(st.st_size));
  ::BIO_free(b);
  if (!zeroed) return erase_failed(__LINE__);
  return ::unlink(buf) == 0 ? 1 : erase_failed(__LINE__);
}
int CADB_erase_file(const char* path) { return CADB_erase_file_ex(path, 0, nullptr); }

int CADB_copy_file(const char* src, const char* dst, int keep_existing) {
  auto fail = [](int line) {
    put(kFuncCopyFile, line);
    return 0;
  };
  if (src == nullptr || dst == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return fail(__LINE__);
  }
  char from[CADB_PATH_BUF];
  char to[CADB_PATH_BUF];
  if (!normal_form(from, src) || !normal_form(to, dst)) return fail(__LINE__);
  const int exists = is_pkcs11_token(from) ? pkcs11_file_exists(from) : ::access(from, F_OK) == 0;
  if (!exists) {
    ERR_set_last_error_soft(LAST_ERROR_NO_SOURCE_FILE);
    return fail(__LINE__);
  }
  struct stat sst;
  if (::stat(from, &sst) != 0 || sst.st_size < 0) return fail(__LINE__);
  struct stat dst_st;
  const bool dst_exists = ::stat(to, &dst_st) == 0;
  if (dst_exists && keep_existing) return fail(__LINE__);
  // Opening the destination truncates it, so a copy onto the source itself would lose it.
  if (dst_exists && dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino) return fail(__LINE__);
  ::BIO* in = BIO_open(from, "rb");
  if (in == nullptr) return fail(__LINE__);
  ::BIO* out = BIO_open(to, "wb");
  if (out == nullptr) {
    ::BIO_free(in);
    return fail(__LINE__);
  }
  unsigned char block[kBlock];
  bool ok = true;
  for (int64_t left = sst.st_size; ok && left > 0;) {
    const int n = static_cast<int>(left < static_cast<int64_t>(kBlock) ? left : static_cast<int64_t>(kBlock));
    ok = ::BIO_read(in, block, n) == n && ::BIO_write(out, block, n) == n;
    left -= n;
  }
  ok = ok && flushed(out);
  secure_zero(block, sizeof block);  // the block may have held key file bytes
  ::BIO_free(in);
  ::BIO_free(out);
  return ok ? 1 : fail(__LINE__);
}

namespace {

// A directory being walked, linked to the one above it: a link back to any of
// them is not entered again. The chain lives on the stack, so a walk never
// allocates.
struct DirLink {
  dev_t dev;
  ino_t ino;
  const DirLink* up;
};

bool on_chain(const DirLink* c, const struct stat& st) {
  for (; c != nullptr; c = c->up)
    if (c->dev == st.st_dev && c->ino == st.st_ino) return true;
  return false;
}

// Walks the directory `dir` (normal form); `chain` is `dir` itself and the
// directories above it.
int walk_dir(const char* dir, uint64_t flags, CADB_BY_DIR_CB cb, void* arg, const DirLink* chain) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  char full[CADB_PATH_BUF];
  int result = 1;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (CADB_make_fname(full, dir, e->d_name, nullptr) == nullptr) {
      result = 0;  // a name that does not fit is not cut to another one
      break;
    }
    struct stat st;
    const bool is_dir = ::stat(full, &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir && (flags & CADB_BY_DIR_RECURSIVE) != 0 && !on_chain(chain, st)) {
      const DirLink here{st.st_dev, st.st_ino, chain};
      walk_dir(full, flags, cb, arg, &here);
    }
    if (cb != nullptr && cb(full, arg) == 0) {
      result = 0;
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

int CADB_by_dir(const char* path, uint64_t flags, CADB_BY_DIR_CB cb, void* arg) {
  if (path == nullptr) return 0;
  if (is_pkcs11_token(path)) return pkcs11_by_dir(path, flags, cb, arg) != 0 ? 1 : 0;
  char buf[CADB_PATH_BUF];
  if (!normal_form(buf, path)) return 0;
  if (::access(buf, F_OK) != 0) return 1;  // an absent directory is an empty one
  struct stat st;
  if (::stat(buf, &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return cb == nullptr || cb(buf, arg) != 0 ? 1 : 0;
  const DirLink top{st.st_dev, st.st_ino, nullptr};
  return walk_dir(buf, flags, cb, arg, &top);
}

}  // namespace vorna
