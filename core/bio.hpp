// The toolkit's memory and file streams, as libcrypto BIO methods, so that
// every ::BIO_* call (and libcrypto functions that take a ::BIO, such as
// ::ASN1_i2d_bio) works on them:
//
//   ::BIO* b = ::BIO_new(vorna::BIO_s_mem());
//   ::BIO_write(b, p, n);  ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &ptr) ...; ::BIO_free(b);
//
// The memory stream wipes every byte as soon as it has been read; its read at
// end of data returns the end-of-data value (-1 by default, with the retry
// flags set). The file stream records the file's size when it opens a file by
// name (command BIO_C_SET_FILENAME); BIO_get_size reads it back. Every file
// it opens is close-on-exec, and stdio buffers the file's bytes in a block of
// the library's that is wiped when the stream closes the file, so no copy of
// a key file's contents stays behind in freed memory.
//
// libcrypto's macros are not available (core/openssl.hpp removes them): use
// ::BIO_ctrl with the commands below.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/buf_mem.hpp"
#include "core/openssl.hpp"

namespace vorna {

inline constexpr int BIO_TYPE_MEM = 1025;   // "memory buffer"
inline constexpr int BIO_TYPE_FILE = 1026;  // "FILE pointer"

// Control commands.
inline constexpr int BIO_CTRL_RESET = 1;
inline constexpr int BIO_CTRL_EOF = 2;
inline constexpr int BIO_CTRL_INFO = 3;  // memory: length, stores char* data; file: tell
inline constexpr int BIO_CTRL_GET_CLOSE = 8;
inline constexpr int BIO_CTRL_SET_CLOSE = 9;
inline constexpr int BIO_CTRL_PENDING = 10;
inline constexpr int BIO_CTRL_FLUSH = 11;
inline constexpr int BIO_CTRL_DUP = 12;
inline constexpr int BIO_CTRL_WPENDING = 13;
inline constexpr int BIO_C_SET_FILE_PTR = 106;  // ptr FILE*, number: close flag
inline constexpr int BIO_C_GET_FILE_PTR = 107;  // ptr FILE**
inline constexpr int BIO_C_SET_FILENAME = 108;  // ptr path, number: BIO_CLOSE | BIO_FP_* bits
inline constexpr int BIO_C_SET_BUF_MEM = 114;   // ptr BUF_MEM*, number: close flag
inline constexpr int BIO_C_GET_BUF_MEM_PTR = 115;  // ptr BUF_MEM**
inline constexpr int BIO_C_FILE_SEEK = 128;
inline constexpr int BIO_C_SET_BUF_MEM_EOF_RETURN = 130;
inline constexpr int BIO_C_FILE_TELL = 133;

inline constexpr int BIO_NOCLOSE = 0;
inline constexpr int BIO_CLOSE = 1;
inline constexpr int BIO_FP_READ = 2;
inline constexpr int BIO_FP_WRITE = 4;
inline constexpr int BIO_FP_APPEND = 8;
// The toolkit's own bit for BIO_C_SET_FILENAME: a file of keys or PSE parts.
// Opened for writing it is created or truncated without following a symbolic
// link at its name, and a file it creates gets mode 0600 whatever the umask;
// opened for reading it must be a regular file (a FIFO or a device fails at
// once instead of blocking).
inline constexpr int BIO_FP_KEY_FILE = 0x100;

// Retry flags (libcrypto's values).
inline constexpr int BIO_FLAGS_READ = 1;
inline constexpr int BIO_FLAGS_WRITE = 2;
inline constexpr int BIO_FLAGS_IO_SPECIAL = 4;
inline constexpr int BIO_FLAGS_RWS = 7;
inline constexpr int BIO_FLAGS_SHOULD_RETRY = 8;

// The methods (made once; NULL only when memory is short).
const ::BIO_METHOD* BIO_s_mem();
const ::BIO_METHOD* BIO_s_file();

// Opens path with fopen(path, mode) (close-on-exec) and returns a file stream that owns the
// file, or NULL with (2, 1, errno) + "fopen('path','mode')" and (32, 111, 2).
::BIO* BIO_new_file(const char* path, const char* mode);
// A file stream on an open file; close_flag BIO_CLOSE makes it own the file.
// (Call as vorna::BIO_new_fp: libcrypto's function of that name is found too.)
::BIO* BIO_new_fp(FILE* fp, int close_flag);

// The size in bytes recorded when a file stream opened a file by name; -1 for
// every other stream (and for NULL).
int64_t BIO_get_size(::BIO* b);

}  // namespace vorna
