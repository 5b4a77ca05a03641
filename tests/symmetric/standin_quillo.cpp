// Stand-in for the companion entropy library, built by the tests: an entropy
// callback that records clock events until the estimate says enough.
#include <cstdint>

extern "C" {

using update_fn = int (*)(void* record);

__attribute__((visibility("default"))) int entropy_gathering_cb(void* record, int count, void* key_cb,
                                                                void* key_data, update_fn update) {
  (void)count;
  (void)key_cb;
  (void)key_data;
  if (record == nullptr || update == nullptr) return 0;
  for (int i = 0; i < 100000; i++) {
    volatile uint64_t spin = 0;
    for (int k = 0; k < (i * 7919) % 997; k++) spin = spin + static_cast<uint64_t>(k);
    if (update(record)) return 1;
  }
  return 0;
}

}  // extern "C"
