// Helpers of the key-handle tests: owned handles and a PSE handle holding a
// PSE keyed from the engine-made fixture.
#pragma once

#include <gtest/gtest.h>

#include "appservices/hvx_pkey.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace hvx_pkey {

using KeyH = Ptr<PKEY_CTX, PKEY_CTX_free>;
using PseH = Ptr<PSE_CTX, PSE_CTX_free>;

// A PSE handle whose PSE is open, keyed from tests/data/pse_rand_opq.txt.
inline PseH open_pse() {
  PseH h(HVX_PSENew());
  if (h != nullptr) h->pse = make_pse(pse_fixture()["kek"]);
  return h;
}

// The bytes of encoding `code`, or empty.
inline Bytes encoded(PKEY_CTX* k, int code) {
  int len = 0;
  HVX_KeyPairGetEncoded(k, nullptr, &len, code);
  ERR_clear_error();
  Bytes out(static_cast<size_t>(len > 0 ? len : 0));
  if (len <= 0 || HVX_KeyPairGetEncoded(k, out.data(), &len, code) != 1) return {};
  return out;
}

// A key pair of the two ids under the PSE, or NULL.
inline KeyH generated(PSE_CTX* pse, int alg, int set) {
  KeyH k(HVX_KeyPairNew());
  if (k == nullptr || HVX_KeyPairSetPSE(k.get(), pse) != 1 || HVX_KeyPairGenerate(k.get(), alg, set) != 1) return nullptr;
  return k;
}

}  // namespace hvx_pkey
}  // namespace vorna::test
