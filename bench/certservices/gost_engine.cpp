// The GOST engine as libcrypto's default for keys, digests and signatures,
// in this program only.
#include "bench/gost_peers.hpp"

namespace bench_certservices {

bool load_gost_engine() {
  ::ENGINE* e = bench_gost::engine();
  return e != nullptr && ::ENGINE_set_default(e, ENGINE_METHOD_ALL) == 1;
}

}  // namespace bench_certservices
