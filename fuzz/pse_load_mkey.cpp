// Master-key files from outside ("mk.db3", "masks.db3"): the reader with
// caller-held shares and the merge. No crash, no overread; the first input
// byte picks the caller's share count and S-box, and a key that merges must
// split and merge again to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bio.hpp"
#include "core/buffer.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/pse_mkey.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/mask_key.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

namespace vorna {
namespace {

void one_input(const uint8_t* data, size_t size) {
  const int caller_len = 32 * (data[0] & 7) - ((data[0] & 8) ? 1 : 0);
  const int sbox_id = PSE_SBOX_TRY_ORDER[(data[0] >> 4) % 6];
  const unsigned char* sbox = GOSTE_nid2sbox(sbox_id);
  std::vector<unsigned char> in(data + 1, data + size);
  const size_t take = caller_len > 0 ? std::min(in.size(), static_cast<size_t>(caller_len)) : 0;
  std::vector<unsigned char> caller(in.end() - static_cast<long>(take), in.end());
  in.resize(in.size() - take);

  ::BIO* bio = ::BIO_new(BIO_s_mem());
  if (!in.empty()) ::BIO_write(bio, in.data(), static_cast<int>(in.size()));
  GOSTE_KEY rec{};
  // The caller's length never exceeds the bytes it has.
  const int len = caller_len > static_cast<int>(take) ? static_cast<int>(take) : caller_len;
  if (PSE_load_mkey_bio(bio, &rec, caller.empty() ? nullptr : caller.data(), len, sbox)) {
    if (!GOSTE_KEY_unmask(&rec)) abort();
    unsigned char key[32];
    std::memcpy(key, rec.key, 32);
    unsigned char blob[38];
    int blob_len = sizeof blob;
    if (!PSE_mkey_split(key, 1, blob, &blob_len, sbox)) abort();
    BUFFER* b = BUFFER_fill(blob, blob_len);
    GOSTE_KEY again{};
    if (b == nullptr || !PSE_mkey_merge(&again, b, sbox) || !GOSTE_KEY_unmask(&again) ||
        std::memcmp(again.key, key, 32) != 0)
      abort();
    BUFFER_free(b);
    GOSTE_KEY_destroy(&again);
  }
  GOSTE_KEY_destroy(&rec);
  ::BIO_free(bio);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0) vorna::one_input(data, size);
  return 0;
}
