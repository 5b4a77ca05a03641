// Path-based file operations.
//
// A path names a local file or directory or, when it begins with "pkcs11", an
// object on a PKCS#11 token (those go to core/path_token.hpp). Names are
// built in buffers of CADB_PATH_BUF bytes; the read, write, erase and copy
// operations refuse a path of CADB_PATH_MAX characters or more, and a joined
// name that does not fit fails instead of being cut.
//
// The _ex variants carry a flags word and user data down to BIO_open_ex, which
// attaches them to the new file stream for the time of the open.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/openssl.hpp"
#include "core/path_token.hpp"

namespace vorna {

inline constexpr int CADB_PATH_MAX = 1024;  // paths are shorter than this
inline constexpr int CADB_PATH_BUF = 1024;  // a name buffer: CADB_PATH_MAX - 1 characters and a NUL

// Walk flag: enter subdirectories (their entries come before the directory).
inline constexpr uint64_t CADB_BY_DIR_RECURSIVE = 0x01;

// The pair attached to a file stream's application-data slot 0 while it opens.
struct CADB_OPEN_DATA {
  uint64_t flags;
  void* data;
};

int is_pkcs11_token(const char* path);
int CADB_is_token(const char* path);

// Joins directory, "/", name, "." and extension (absent parts skipped) into
// buf, then turns every '\' into '/' and drops one trailing '/'. With all
// three parts NULL it normalises buf in place. NULL when buf is NULL or the
// name does not fit (buf then holds the empty text).
char* CADB_make_fname(char* buf, const char* dir, const char* name, const char* ext);

// A file stream on the local path, on one close-on-exec descriptor. Modes:
// "r"/"rb" read a regular file (anything else fails at once), "w"/"wb" write
// (created or truncated, never through a symbolic link at the name; new files
// get mode 0600 whatever the umask), "r+", "rb+", "r+b", "wb+", "w+b" read and
// write an existing file without truncating it.
::BIO* BIO_open_ex(const char* path, const char* mode, uint64_t flags, void* data);
::BIO* BIO_open(const char* path, const char* mode);

int CADB_is_dir_ex(const char* path, uint64_t flags, void* data);
int CADB_is_dir(const char* path);
int CADB_is_file_ex(const char* path, uint64_t flags, void* data);
int CADB_is_file(const char* path);
int CADB_is_link(const char* path);
int64_t CADB_file_size_ex(const char* path, uint64_t flags, void* data);
int64_t CADB_file_size(const char* path);
int CADB_file_exists_ex(const char* path, uint64_t flags, void* data);
int CADB_file_exists(const char* path);
int CADB_access(const char* path, int mode);
int CADB_chmod(const char* path, mode_t mode);

// Creates the missing parent directories of path with mode 0700.
int CADB_make_path(const char* path);
int CADB_mkdir_ex(const char* path, uint64_t flags, void* data);
int CADB_mkdir(const char* path);
int CADB_rmdir_ex(const char* path, uint64_t flags, void* data);
int CADB_rmdir(const char* path);

// Reads up to len bytes with one read; the count, or -1 (also for a file
// that yields more bytes than its size, as those of /proc do).
int CADB_read_file_ex(const char* path, void* buf, int len, uint64_t flags, void* data);
int CADB_read_file(const char* path, void* buf, int len);
// Writes len bytes, creating missing directories; len when every byte was
// written, else 0.
int CADB_write_file_ex(const char* path, const void* bytes, int len, uint64_t flags, void* data);
int CADB_write_file(const char* path, const void* bytes, int len);
// Overwrites a local file with zeros, then unlinks it; destroys a token object.
int CADB_erase_file_ex(const char* path, uint64_t flags, void* data);
int CADB_erase_file(const char* path);
// Copies a file; with keep_existing a present destination makes it fail.
int CADB_copy_file(const char* src, const char* dst, int keep_existing);
// Calls cb for every entry of a directory (or once for a file).
int CADB_by_dir(const char* path, uint64_t flags, CADB_BY_DIR_CB cb, void* arg);

}  // namespace vorna
