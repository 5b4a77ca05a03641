// The memory test that constructors of key-holding objects run over a fresh
// block before they use it.
#pragma once

namespace vorna {

// Writes 0xFF, 0xAA, 0x55 and 0x00 to each of the n bytes in turn and reads
// every pattern back. Returns 1 with the block zeroed; the first byte that
// reads back differently sets last error 12 and returns 0. n below 1 returns 1
// and touches nothing; a NULL block with n above 0 fails with last error 1.
int HVXLIB_check_ram(void* block, int n);

}  // namespace vorna
