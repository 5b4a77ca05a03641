// Token keys and certificates as files: existence, destroy, rename and
// directory listing of token objects by name.
//
// An object's name is its CKA_ID; a backslash inside a name acts as a
// directory separator, so a directory exists only as a prefix of names. Every
// operation makes its own token object on the base path of the given path
// and frees it before returning. The path layer's token hooks
// (core/path_token.hpp: pkcs11_file_exists, pkcs11_file_destroy,
// pkcs11_by_dir) are defined here.
#pragma once

#include <cstdint>

#include "core/path_token.hpp"

namespace vorna {

// Listing flags of pkcs11_by_dir (the path layer's walk flags).
inline constexpr uint64_t PKCS11_BY_DIR_RECURSIVE = 0x01;
inline constexpr uint64_t PKCS11_BY_DIR_PRIVATE_KEYS = 0x04;
inline constexpr uint64_t PKCS11_BY_DIR_USER_CERTS = 0x08;
inline constexpr uint64_t PKCS11_BY_DIR_CA_CERTS = 0x10;
inline constexpr uint64_t PKCS11_BY_DIR_PUBLIC_KEYS = 0x20;
inline constexpr uint64_t PKCS11_BY_DIR_CERTS = 0x40;
inline constexpr uint64_t PKCS11_BY_DIR_USER_DATA = 0x80;

// Renames a key pair (both halves must exist); a pair already holding the
// new name is destroyed first. Equal names: reason 12.
int pkcs11_file_rename(const char* old_path, const char* new_path);
int pkcs11_certificate_rename(const char* old_path, const char* new_path);
// base_path NULL: taken from path. 1 also when nothing has the name.
int pkcs11_certificate_destroy(const char* base_path, const char* path);
int pkcs11_private_key_destroy(const char* base_path, const char* path);

}  // namespace vorna
