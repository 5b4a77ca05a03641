/*
 * Tests memory by filling the whole block with one pattern before reading any of it back, then
 * repeating with the next.
 */
#include "core/check_ram.hpp"

#include "core/err.hpp"

namespace vorna {

int HVXLIB_check_ram(void* block, int n) {
  if (n < 1) return 1;
  if (block == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  // volatile: every write and read must really reach the memory.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(block);
  // 0x00 must stay last, since that pass is what leaves the block zeroed.
  static constexpr unsigned char kPatterns[] = {0xFF, 0xAA, 0x55, 0x00};
  for (unsigned char pat : kPatterns) {
    for (int i = 0; i < n; i++) p[i] = pat;
    for (int i = 0; i < n; i++) {
      if (p[i] != pat) {
        ERR_set_last_error(LAST_ERROR_INTERNAL);
        return 0;
      }
    }
  }
  return 1;
}

}  // namespace vorna
