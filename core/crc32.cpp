/*
 * Computes a CRC-32 byte by byte through a table built at compile time. The caller owns the
 * register: initialise it, update it with the pieces in order, then finish; CRC32 does this for a
 * single block.
 */
#include "core/crc32.hpp"

#include <array>

namespace vorna {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Eight single-bit steps, so that one lookup later replaces them.
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

int CRC32_init(uint32_t* reg) {
  if (reg == nullptr) return 0;
  *reg = 0xFFFFFFFFu;
  return 1;
}

int CRC32_update(uint32_t* reg, const void* data, int len) {
  if (reg == nullptr || data == nullptr || len <= 0) return 0;
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t r = *reg;
  for (int i = 0; i < len; i++) r = (r >> 8) ^ kTable[(r ^ p[i]) & 0xFF];
  *reg = r;
  return len;
}

uint32_t CRC32_final(uint32_t* reg) {
  if (reg == nullptr) return 0;
  // The replacement is stored too, so register and result agree.
  if (*reg == 0) *reg = 0xFFFFFFFFu;
  return *reg;
}

uint32_t CRC32(const void* data, int len) {
  uint32_t r;
  CRC32_init(&r);
  if (data == nullptr || len <= 0) return 0xFFFFFFFFu;
  CRC32_update(&r, data, len);
  return CRC32_final(&r);
}

}  // namespace vorna
