// Small services every layer leans on: the type-tag check of tagged handles,
// in-place byte reversal of GOST values, diagnostic dumps to standard output,
// the signing-tool name and the version texts.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vorna {

// 1 when the handle is not NULL and its first 64-bit word is `tag`; otherwise
// pushes "passed a null parameter" or "invalid parameter type", records last
// error 1 and returns 0.
int HVX_check_type(const void* handle, uint64_t tag);

// Reverses the first len bytes in place; NULL or len < 2 leaves them alone.
unsigned char* HVXLIB_invert(void* p, int len);

// Wipes len bytes, then releases the block; NULL is ignored.
void HVXLIB_mem_clear_free(void* p, int len);
void HVXLIB_mem_free(void* p);

// "label (len):" and a hex dump of the bytes to fp (NULL: standard output).
void HVXLIB_dump_fp(FILE* fp, const char* label, const void* p, int len);
void HVXLIB_dump(const char* label, const void* p, int len);
// "tid: label (len): " and the bytes in hex on one line.
void HVXLIB_display(const char* label, const void* p, int len);
// The bytes as a Java / C array literal.
void HVXLIB_display_byte(const char* name, const void* p, int len);
void HVXLIB_display_c(const char* name, const void* p, int len);

// The signing-tool name in the input character set. *len is the size of buf
// on entry and the needed size (text + 0 byte) on return.
int HVXLIB_get_subjectSignTool(char* buf, int* len);
// The build date and time ("Jul  4 2018 18:02:24").
const char* HVXLIB_get_lastupdate();
// The product's name-and-version line.
const char* HVXLIB_get_copyright();

}  // namespace vorna
