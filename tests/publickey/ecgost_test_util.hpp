// Helpers of the elliptic-curve GOST key tests: owned keys and signatures,
// keys from hex texts, the built-in records by name.
#pragma once

#include <string>
#include <vector>

#include "core/mask_bn.hpp"
#include "publickey/ecgost.hpp"
#include "tests/publickey/ec_test_util.hpp"
#include "core/rand.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna::test {

using KeyPtr = Ptr<ECGOST, ECGOST_free>;
using SigPtr = Ptr<ECGOST_SIG, ECGOST_SIG_free>;
using EcdhPtr = Ptr<ECDH, ECDH_free>;

struct NamedCurve {
  const char* name;
  const ECURVE_PARAMS* (*get)();
};

inline const std::vector<NamedCurve>& all_curves() {
  static const std::vector<NamedCurve> v = {
      {"secp112r2", ECGOST_get_secp112r2},
      {"secp128r1", ECGOST_get_secp128r1},
      {"secp256r1", ECGOST_get_secp256r1},
      {"gost256test", ECGOST_get_gost256test},
      {"cp256a", ECGOST_get_cp256a},
      {"cp256b", ECGOST_get_cp256b},
      {"cp256c", ECGOST_get_cp256c},
      {"cp256xa", ECGOST_get_cp256xa},
      {"cp256xb", ECGOST_get_cp256xb},
      {"tc26_256a", ECGOST_get_gost3410_2012_256_paramSetA},
      {"tc26_512test", ECGOST_get_gost3410_2012_512_paramSetTest},
      {"tc26_512a", ECGOST_get_gost3410_2012_512_paramSetA},
      {"tc26_512b", ECGOST_get_gost3410_2012_512_paramSetB},
      {"tc26_512c", ECGOST_get_gost3410_2012_512_paramSetC},
      {"brainpoolP512r1", ECGOST_get_brainpoolP512r1},
      {"brainpoolP512t1", ECGOST_get_brainpoolP512t1},
  };
  return v;
}

// A key on the record with the given private number (masked) and public
// point (x, y in hex; empty: computed from d).
inline KeyPtr key_from_hex(const ECURVE_PARAMS* rec, const std::string& d, const std::string& x = "",
                           const std::string& y = "") {
  CurvePtr c(ECURVE_init(rec));
  KeyPtr k(ECGOST_new(c.get()));
  if (!k) return k;
  if (!d.empty()) {
    BnPtr v = bn_hex(d);
    BN_clear_free(k->d);
    k->d = v.release();
    BN_mask(k->d);
  }
  if (!x.empty()) {
    std::string L(static_cast<size_t>(2 * ecurve_field_len(k->curve)), '0');
    auto pad = [&](const std::string& s) { return L.substr(0, L.size() - s.size()) + s; };
    ECPOINT_hex2point(&k->Q, ("04" + pad(x) + pad(y)).c_str(), k->curve);
  } else if (!d.empty()) {
    ECGOST_generate_pubkey(k.get());
  }
  return k;
}


// A big-endian byte image of a hex number in n bytes.
inline Bytes be_bytes(const std::string& h, size_t n) {
  Bytes b = unhex(std::string(h.size() % 2, '0') + h);
  while (b.size() < n) b.insert(b.begin(), 0);
  return b;
}

}  // namespace vorna::test
