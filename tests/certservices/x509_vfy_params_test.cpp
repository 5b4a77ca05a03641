/*
 * Checks how missing DSA parameters are looked up along a certificate chain and copied to the keys
 * below, and to a key the caller passes in. Each row spells its chain as letters, one certificate
 * per letter; the test builds it, makes one call, and compares the result, the queued errors and
 * which keys are still incomplete afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "certservices/x509_vfy.hpp"
#include "core/openssl.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

::DSA* full_dsa() {
  ::BIO* b = ::BIO_new_file(VORNA_TEST_DATA "/evp_pkey_dsa.der", "rb");
  ::DSA* d = b != nullptr ? ::d2i_DSAPrivateKey_bio(b, nullptr) : nullptr;
  ::BIO_free(b);
  return d;
}

// A certificate whose decoded key is the given one ('F' full DSA, 'b' DSA
// without parameters, 'x' none that decodes, 'r' RSA).
X509* cert_with(char kind) {
  X509* x = X509_new();
  // The key field stays as X509_new left it, with no decoded key planted, so asking for the public
  // key fails.
  if (kind == 'x') return x;
  EVP_PKEY* k = EVP_PKEY_new();
  if (kind == 'r') EVP_PKEY_assign(k, 6, ::RSA_new());
  else EVP_PKEY_assign(k, 116, kind == 'F' ? full_dsa() : ::DSA_new());
  // The key is planted in decoded form, so no encoded key bytes are needed. It now belongs to the
  // certificate and isn't freed here.
  x->cert_info->key->pkey = k;
  return x;
}

void free_chain(Stack<X509>* s) { stack_pop_free(s, X509_free); }
using Chain = test::Ptr<Stack<X509>, free_chain>;
using PkeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;

struct Row {
  const char* name;
  const char* chain;  // from the target up
  char key;           // 0: none given
  int result;
  std::vector<test::Code> queued;
  const char* missing_after;  // per chain member, '1' still missing
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class PubkeyParameters : public testing::TestWithParam<Row> {};

TEST_P(PubkeyParameters, FirstCompleteKeyFillsThoseBelow) {
  const Row& r = GetParam();
  Chain chain(stack_new<X509>());
  for (const char* c = r.chain; *c; ++c) stack_push(chain.get(), cert_with(*c));
  PkeyPtr key;
  if (r.key != 0) {
    key.reset(EVP_PKEY_new());
    EVP_PKEY_assign(key.get(), 116, r.key == 'F' ? full_dsa() : ::DSA_new());
  }
  ERR_clear_error();
  EXPECT_EQ(X509_get_pubkey_parameters(key.get(), chain.get()), r.result);
  EXPECT_EQ(test::codes(), r.queued);
  std::string after;
  for (int i = 0, n = stack_num(chain.get()); i < n; ++i) {
    PkeyPtr k(X509_get_pubkey(stack_value(chain.get(), i)));
    // A certificate without a readable key also counts as '0'. In "bxF" the result "100" therefore
    // says only that the first key is still bare.
    after += k != nullptr && EVP_PKEY_missing_parameters(k.get()) ? '1' : '0';
  }
  EXPECT_EQ(after, r.missing_after);
  // A given key ends up complete exactly when the call succeeds. If it was complete from the
  // start, the chain is left alone: "bb" stays "11".
  if (key != nullptr) {
    EXPECT_EQ(EVP_PKEY_missing_parameters(key.get()), r.result == 1 ? 0 : 1);
  }
}

const test::Code k107{ERR_LIB_X509, X509_F_X509_GET_PUBKEY_PARAMETERS, X509_R_UNABLE_TO_FIND_PARAMETERS_IN_CHAIN};
const test::Code k108{ERR_LIB_X509, X509_F_X509_GET_PUBKEY_PARAMETERS, X509_R_UNABLE_TO_GET_CERTS_PUBLIC_KEY};

INSTANTIATE_TEST_SUITE_P(
    Rows, PubkeyParameters,
    testing::Values(Row{"TargetComplete", "Fb", 0, 1, {}, "01"}, Row{"TwoBareBelowTheRoot", "bbF", 0, 1, {}, "000"},
                    Row{"KeyGivenTakesThem", "bF", 'b', 1, {}, "00"}, Row{"KeyGivenComplete", "bb", 'F', 1, {}, "11"},
                    Row{"RsaNeedsNone", "r", 0, 1, {}, "0"}, Row{"NoneHasThem", "bb", 0, 0, {k107}, "11"},
                    Row{"EmptyChain", "", 0, 0, {k107}, ""}, Row{"KeyDoesNotDecode", "bxF", 0, 0, {k108}, "100"}),
    [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
