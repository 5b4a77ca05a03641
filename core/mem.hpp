// Replaceable allocation hooks and the allocation tracker with its leak
// report. The blocks that carry secrets (key objects and contexts, masks,
// number digits, BUFFER bytes, file stream buffers) are allocated and
// released through the hooks, always wiped before release, so that a test
// allocator installed here can look at each block as it goes back; all else
// uses the system allocator directly. The hooks default to the system
// functions and never touch libcrypto's allocator.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/openssl.hpp"

namespace vorna {

using CRYPTO_malloc_fn = void* (*)(size_t);
using CRYPTO_realloc_fn = void* (*)(void*, size_t);
using CRYPTO_free_fn = void (*)(void*);
using CRYPTO_memmove_fn = void* (*)(void*, const void*, size_t);
using CRYPTO_memcpy_fn = void* (*)(void*, const void*, size_t);
using CRYPTO_memset_fn = void* (*)(void*, int, size_t);

// Each setter changes nothing unless every argument is given; the first also
// installs its allocate/release pair as the locked pair.
void CRYPTO_set_mem_functions(CRYPTO_malloc_fn m, CRYPTO_realloc_fn r, CRYPTO_free_fn f);
void CRYPTO_set_locked_mem_functions(CRYPTO_malloc_fn m, CRYPTO_free_fn f);
void CRYPTO_set_memove_functions(CRYPTO_memmove_fn mv, CRYPTO_memcpy_fn cp, CRYPTO_memset_fn st);
void CRYPTO_get_mem_functions(CRYPTO_malloc_fn* m, CRYPTO_realloc_fn* r, CRYPTO_free_fn* f);
void CRYPTO_get_locked_mem_functions(CRYPTO_malloc_fn* m, CRYPTO_free_fn* f);

void* CRYPTO_malloc(size_t num);
void* CRYPTO_realloc(void* addr, size_t num);
void CRYPTO_free(void* addr);
void* CRYPTO_malloc_locked(size_t num);
void CRYPTO_free_locked(void* addr);
void* CRYPTO_remalloc(void* addr, size_t num);
void CRYPTO_malloc_close();

// Tracker modes.
inline constexpr int CRYPTO_MEM_CHECK_OFF = 0;
inline constexpr int CRYPTO_MEM_CHECK_ON = 1;
inline constexpr int CRYPTO_MEM_CHECK_ENABLE = 2;
inline constexpr int CRYPTO_MEM_CHECK_DISABLE = 3;
// Changes the tracker mode; returns the previous mode.
int CRYPTO_mem_ctrl(int mode);

void* CRYPTO_dbg_malloc(int num, const char* file, int line);
void* CRYPTO_dbg_realloc(void* addr, int num, const char* file, int line);
void CRYPTO_dbg_free(void* addr);
void* CRYPTO_dbg_remalloc(void* addr, int num, const char* file, int line);

// Leak reports (call as vorna::CRYPTO_mem_leaks...: libcrypto's functions of
// the same names are found by argument lookup too). They wipe and release every recorded block: call them only at
// the end of a process, when no recorded block is still in use.
void CRYPTO_mem_leaks(::BIO* b);
void CRYPTO_mem_leaks_fp(FILE* fp);  // NULL: standard error
using CRYPTO_MEM_LEAK_CB = void (*)(unsigned long order, const char* file, int line, int num_bytes, void* addr);
void CRYPTO_mem_leaks_cb(CRYPTO_MEM_LEAK_CB cb);
void CRYPTO_mem_stats(::BIO* b);

void HVX_set_leaks_file(const char* path);
void HVX_set_leaks_fp(FILE* fp);

}  // namespace vorna
