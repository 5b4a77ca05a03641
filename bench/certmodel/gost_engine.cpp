// The GOST engine with its key methods registered, so that libcrypto's own
// printers can show GOST keys; in this program only.
#include "bench/gost_peers.hpp"

namespace bench_certmodel {

bool load_gost_engine() {
  ::ENGINE* e = bench_gost::engine();
  return e != nullptr && ::ENGINE_register_pkey_asn1_meths(e) == 1;
}

}  // namespace bench_certmodel
