// CRC-32 (the reflected polynomial 0xEDB88320) as a bare register: initial
// 0xFFFFFFFF and no final inversion. It is the check word of masked keys and
// numbers; a result of 0 is replaced by 0xFFFFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna {

int CRC32_init(uint32_t* reg);
int CRC32_update(uint32_t* reg, const void* data, int len);
uint32_t CRC32_final(uint32_t* reg);
uint32_t CRC32(const void* data, int len);

}  // namespace vorna
