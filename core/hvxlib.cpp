/*
 * Checks tagged handles, reverses and wipes buffers, prints bytes for diagnosis and supplies name
 * and build texts. The helpers keep no state between calls. HVXLIB_dump_fp formats through a
 * memory BIO while HVXLIB_display prints directly; both hold static lock 18 from first to last
 * piece so that their output does not interleave. The two array-literal printers share
 * display_items and differ only in header and cast.
 */
#include "core/hvxlib.hpp"

#include <cstdlib>
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"

#ifndef VORNA_PRODUCT_LINE
// A build may supply its own text here. The string in HVXLIB_get_subjectSignTool is a separate
// literal and does not follow this macro.
#define VORNA_PRODUCT_LINE "Halvex 3.3"
#endif

namespace vorna {

namespace {
constexpr int kLibHvx = 89;
constexpr int kFuncCheckType = 270;
}  // namespace

int HVX_check_type(const void* handle, uint64_t tag) {
  if (handle == nullptr) {
    ERR_put_error(kLibHvx, kFuncCheckType, ERR_R_PASSED_NULL_PARAMETER, "hvx_lib", 113);
  } else {
    uint64_t first;
    // Copied rather than read through a cast pointer, so the handle needs no particular alignment,
    // but at least 8 bytes must be readable there.
    std::memcpy(&first, handle, sizeof first);
    if (first == tag) return 1;
    ERR_put_error(kLibHvx, kFuncCheckType, ERR_R_INVALID_PARAMETER_TYPE, "hvx_lib", 119);
  }
  ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
  return 0;
}

unsigned char* HVXLIB_invert(void* bytes, int len) {
  auto* p = static_cast<unsigned char*>(bytes);
  if (p == nullptr || len < 2) return p;
  // The indexes meet in the middle: with len 5 the pairs 0-4 and 1-3 swap and byte 2 stays.
  for (int i = 0, j = len - 1; i < j; ++i, --j) {
    unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
  return p;
}

void HVXLIB_mem_clear_free(void* p, int len) {
  if (p == nullptr) return;
  // The wipe has to come before the release. With len 0 or below nothing is wiped, yet the block
  // is still freed.
  if (len > 0) secure_zero(p, static_cast<size_t>(len));
  std::free(p);
}

void HVXLIB_mem_free(void* p) {
  if (p != nullptr) std::free(p);
}

void HVXLIB_dump_fp(FILE* fp, const char* label, const void* p, int len) {
  if (fp == nullptr) fp = stdout;
  CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_MALLOC, "hvxlib", 336);
  if (p != nullptr && len > 0) {
    std::fprintf(fp, "%s (%i):\n", label != nullptr ? label : "", len);
    if (::BIO* mem = ::BIO_new(BIO_s_mem())) {
      vorna::BIO_dump(mem, p, len);
      char* text = nullptr;
      // text points into the stream's own buffer, so it must be written out before BIO_free.
      const long n = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &text);
      if (text != nullptr && n > 0) std::fwrite(text, 1, static_cast<size_t>(n), fp);
      ::BIO_free(mem);
    }
    std::fflush(fp);
  }
  CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_MALLOC, "hvxlib", 350);
}

void HVXLIB_dump(const char* label, const void* p, int len) { HVXLIB_dump_fp(stdout, label, p, len); }

void HVXLIB_display(const char* label, const void* p, int len) {
  const auto* b = static_cast<const unsigned char*>(p);
  CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_MALLOC, "hvxlib", 270);
  std::printf("%li: %s (%i): ", static_cast<long>(CRYPTO_thread_id()), label != nullptr ? label : "", len);
  // NULL bytes still give a line with the label and len, just without hex digits.
  for (int i = 0; b != nullptr && i < len; ++i) std::printf("%02x", b[i]);
  std::printf("\n");
  std::fflush(stdout);
  CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_MALLOC, "hvxlib", 283);
}

namespace {

void display_items(bool java, const unsigned char* b, int len) {
  for (int i = 0; i < len; ++i) {
    // A new row starts before bytes 0, 8, 16 and so on, so 10 bytes print as rows of 8 and 2. The
    // Java form needs the cast because its byte type is signed and 0x80 upwards would not fit.
    if (i % 8 == 0) std::printf("\n\t");
    std::printf(java ? "(byte)0x%02x," : "0x%02x,", b[i]);
  }
  std::printf("\n};\n");
  std::fflush(stdout);
}

}  // namespace

void HVXLIB_display_byte(const char* name, const void* p, int len) {
  const auto* b = static_cast<const unsigned char*>(p);
  if (b == nullptr || len <= 0) return;
  std::printf("byte[] %s= {", name != nullptr ? name : "");
  display_items(true, b, len);
}

void HVXLIB_display_c(const char* name, const void* p, int len) {
  const auto* b = static_cast<const unsigned char*>(p);
  if (b == nullptr || len <= 0) return;
  std::printf("unsigned char %s[%d] = {", name != nullptr ? name : "", len);
  display_items(false, b, len);
}

int HVXLIB_get_subjectSignTool(char* buf, int* len) {
  // СКЗИ "Halvex 3.3" in CP1251.
  static const char kSignTool[] = "\xD1\xCA\xC7\xC8 \"Halvex 3.3\"";
  if (len == nullptr) return 0;
  int n = 0;
  char* text = ansi2insymset(kSignTool, static_cast<int>(sizeof kSignTool - 1), &n);
  if (text == nullptr) return 0;
  // The caller's size must be saved before *len is overwritten with the needed one. A NULL buf is
  // a size query and returns 1; a buffer that is too small returns 0 and stays untouched, with the
  // needed size in *len.
  const int room = *len;
  *len = n + 1;
  int ok = 1;
  if (buf != nullptr) {
    if (room >= n + 1) {
      std::memcpy(buf, text, static_cast<size_t>(n));
      buf[n] = 0;
    } else {
      ok = 0;
    }
  }
  std::free(text);
  return ok;
}

const char* HVXLIB_get_lastupdate() { return __DATE__ " " __TIME__; }

const char* HVXLIB_get_copyright() { return VORNA_PRODUCT_LINE; }

}  // namespace vorna
