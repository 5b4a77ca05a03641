// Blobs from outside opened under one fixed password (one PBKDF2 round, so
// that a run stays fast): no crash, no overread of the input block; what opens
// seals again (when a generator runs) and opens to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/buffer.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "messages/cms_blob.hpp"

namespace {
const char kPassword[] = "fuzz";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A block of exactly the input's size: a read past its end shows.
  std::vector<unsigned char> buf(data, data + size);
  for (int raw : {1, 0}) {
    vorna::BUFFER* out =
        vorna::_BUFFER_decrypt_ex(buf.data(), static_cast<int>(size), kPassword, 4, 1, raw);
    if (out != nullptr && out->length > 0) {
      vorna::BUFFER* blob = vorna::_BUFFER_encrypt_ex(out->data, out->length, 44, kPassword, 4, 1, 0, 1, 1);
      // Sealing draws an IV: without a running generator there is no blob.
      vorna::BUFFER* back = blob != nullptr ? vorna::_BUFFER_decrypt_ex(blob->data, blob->length, kPassword, 4, 1, 1)
                                            : nullptr;
      if (blob != nullptr && (back == nullptr || vorna::BUFFER_cmp(back, out) != 0)) std::abort();
      vorna::BUFFER_free(back);
      vorna::BUFFER_free(blob);
    }
    vorna::BUFFER_free(out);
  }
  if (std::memcmp(buf.data(), data, size) != 0) std::abort();
  vorna::ERR_clear_error();
  return 0;
}
