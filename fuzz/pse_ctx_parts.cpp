// PSE parts from outside, given to a context in memory (no files): the share
// blob, the masks part (with the encryptedData recognition) and the sealed
// KEK, read without the random bring-up; and the legacy S-box shares and
// key-file header of the older layout. No crash, no overread; a read that
// succeeds leaves a PSE whose KEK seals and opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/buffer.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/pse30.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_kek.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

namespace vorna {
namespace {

void one_input(const uint8_t* data, size_t size) {
  // Byte 0: length of the masks part; the KEK part is the last 36 bytes (or
  // fewer); the master-key part is the rest.
  const size_t masks_len = data[0];
  std::vector<unsigned char> in(data + 1, data + size);
  const size_t kek_len = in.size() < 36 ? in.size() : 36;
  std::vector<unsigned char> kek(in.end() - static_cast<long>(kek_len), in.end());
  in.resize(in.size() - kek_len);
  const size_t m = masks_len < in.size() ? masks_len : in.size();
  std::vector<unsigned char> masks(in.end() - static_cast<long>(m), in.end());
  in.resize(in.size() - m);

  PSE_CTX* ctx = PSE_CTX_new();
  ctx->flags = PSE_CTX_FLAG_NO_RAND;
  if (!in.empty()) PSE_CTX_set_mkey(ctx, in.data(), static_cast<int>(in.size()));
  if (!masks.empty()) PSE_CTX_set_masks(ctx, masks.data(), static_cast<int>(masks.size()));
  if (!kek.empty()) PSE_CTX_set_kek(ctx, kek.data(), static_cast<int>(kek.size()));
  if (PSE_CTX_read(ctx)) {
    PSE* pse = PSE_CTX_get_pse(ctx);
    unsigned char clear[32] = {1, 2, 3}, sealed[36], back[32];
    if (pse == nullptr || PSE_write_opaque(pse, clear, sealed) == nullptr ||
        PSE_read_opaque(pse, sealed, back) == nullptr || std::memcmp(clear, back, 32) != 0)
      abort();
  }
  PSE_CTX_free(ctx);

  if (size >= PSE30_SBOX_FILE_SIZE) {
    PSE* pse = PSE_new();
    PSE_load_sbox_old(pse, data);
    if (size >= PSE30_SBOX_FILE_SIZE + PSE30_KEY_FILE_SIZE) {
      unsigned char out[32];
      PSE_load_kek_old(pse, data + PSE30_SBOX_FILE_SIZE);
      PSE_read_opaque_old(pse, data + PSE30_SBOX_FILE_SIZE, out);
    }
    PSE_free(pse);
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0) vorna::one_input(data, size);
  return 0;
}
