// The token operations that the path layer hands every "pkcs11" path to.
//
// This is the one place where token paths leave the path layer. The PKCS#11
// token layer defines them (keystore/pkcs11/pkcs11_files.cpp).
#pragma once

#include <cstdint>

namespace vorna {

// Walk callback: called with a full name and the caller's argument; 0 stops.
using CADB_BY_DIR_CB = int (*)(const char* path, void* arg);

// 1 when a token object has the name (or a name below it); never leaves an
// entry on the error queue.
int pkcs11_file_exists(const char* path);
// Destroys the objects of that name; 1 on success or when nothing has it.
int pkcs11_file_destroy(const char* path);
// Lists token objects as file names through the callback; 1 or 0.
int pkcs11_by_dir(const char* path, uint64_t flags, CADB_BY_DIR_CB cb, void* arg);

}  // namespace vorna
