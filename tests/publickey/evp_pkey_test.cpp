// The key record: folding, sizes, domain parameters, validation and the
// public part of a key.
#include <gtest/gtest.h>

#include "core/mask_bn.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts.hpp"
#include "tests/publickey/ecgost_test_util.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Code;
using test::codes;
using PkeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;

// A record holding a fresh key pair on the curve.
PkeyPtr ec_pkey(int nid, const ECURVE_PARAMS* rec) {
  // The local curve handle is released on return while the tests go on using the key's curve, so
  // the key has to hold the curve in its own right.
  test::CurvePtr c(ECURVE_init(rec));
  ECGOST* k = ECGOST_new(c.get());
  if (k == nullptr || !ECGOST_key_pair_generation(k)) {
    // Until EVP_PKEY_assign the key has no other owner, so the failure path has to free it here.
    ECGOST_free(k);
    return nullptr;
  }
  PkeyPtr p(EVP_PKEY_new());
  EVP_PKEY_assign(p.get(), nid, k);
  return p;
}

::DSA* dsa_from_fixture() {
  ::BIO* b = ::BIO_new_file(VORNA_TEST_DATA "/evp_pkey_dsa.der", "rb");
  ::DSA* d = b != nullptr ? ::d2i_DSAPrivateKey_bio(b, nullptr) : nullptr;
  ::BIO_free(b);
  return d;
}

TEST(EvpPkeyType, FoldingTable) {
  // Each pair is an input number and the type it folds to. Base types map to themselves, aliases
  // map to their base (66, 67, 70 and 113 all give 116), and numbers outside the table's known
  // set, such as 176, 275 or -1, give 0.
  const std::pair<int, int> table[] = {
      {6, 6},     {19, 6},    {28, 28},   {66, 116},  {67, 116},  {70, 116},  {113, 116}, {116, 116},
      {177, 177}, {178, 177}, {181, 181}, {182, 181}, {271, 271}, {273, 271}, {272, 272}, {274, 272},
      {388, 388}, {394, 388}, {389, 389}, {395, 389}, {176, 0},   {0, 0},     {275, 0},   {-1, 0}};
  for (auto [nid, type] : table) EXPECT_EQ(EVP_PKEY_type(nid), type) << nid;
}

TEST(EvpPkeyAssign, StoresFoldedTypeAndSaveType) {
  PkeyPtr p(EVP_PKEY_new());
  ASSERT_NE(p, nullptr);
  // A new record starts with one reference, parameter saving on and type 0, the same value that
  // folding gives an unknown number.
  EXPECT_EQ(p->references, 1);
  EXPECT_EQ(p->save_parameters, 1);
  EXPECT_EQ(p->type, 0);
  EXPECT_EQ(EVP_PKEY_assign(p.get(), 274, GOSTS_new()), 1);
  // The record keeps both numbers: type is the folded one used to choose behaviour, save_type the
  // one the caller passed. Here 274 is stored as 272 and 274.
  EXPECT_EQ(p->type, 272);
  EXPECT_EQ(p->save_type, 274);
  // Re-assigning releases the held object (leak checked under ASan).
  EXPECT_EQ(EVP_PKEY_assign(p.get(), 395, ECGOST_new_null()), 1);
  EXPECT_EQ(p->type, 389);
  EXPECT_EQ(p->save_type, 395);
  // An unknown number is not an error for assign: it succeeds and leaves type at 0. Only the null
  // record below is refused.
  EXPECT_EQ(EVP_PKEY_assign(p.get(), 176, nullptr), 1);
  EXPECT_EQ(p->type, 0);
  EXPECT_EQ(EVP_PKEY_assign(nullptr, 6, nullptr), 0);
}

TEST(EvpPkeySize, SignatureSizesAndBits) {
  test::RandScope rnd;
  // Type 181 signatures have the size of a DER sequence of two integers. For 256 bits that is 2 +
  // 2 * (2 + 33) = 72. For 512 bits it is 3 + 2 * (2 + 65) = 137, since a body of 134 bytes needs
  // a longer length field. The other types have two raw halves: 2 * 32 = 64 or 2 * 64 = 128.
  struct Case {
    int nid;
    const ECURVE_PARAMS* (*rec)();
    int size, bits;
  } cases[] = {{181, ECGOST_get_cp256a, 72, 256},
               {181, ECGOST_get_gost3410_2012_512_paramSetA, 137, 512},
               {271, ECGOST_get_cp256a, 64, 256},
               {388, ECGOST_get_gost3410_2012_256_paramSetA, 64, 256},
               {389, ECGOST_get_gost3410_2012_512_paramSetA, 128, 512}};
  for (const auto& c : cases) {
    PkeyPtr p = ec_pkey(c.nid, c.rec());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(EVP_PKEY_size(p.get()), c.size) << c.nid;
    EXPECT_EQ(EVP_PKEY_bits(p.get()), c.bits) << c.nid;
  }
  PkeyPtr d(EVP_PKEY_new());
  EVP_PKEY_assign(d.get(), 116, dsa_from_fixture());
  EXPECT_EQ(EVP_PKEY_bits(d.get()), 1024);
  EXPECT_EQ(EVP_PKEY_size(d.get()), ::DSA_size(d->key.dsa));
  // A null record has size and bit count 0, so a caller that sizes a buffer from it gets zero
  // bytes and not a negative length.
  EXPECT_EQ(EVP_PKEY_size(nullptr), 0);
  EXPECT_EQ(EVP_PKEY_bits(nullptr), 0);
}

TEST(EvpPkeyParameters, EcCopySharesTheCurve) {
  test::RandScope rnd;
  PkeyPtr from = ec_pkey(181, ECGOST_get_gost3410_2012_256_paramSetA());
  // Three different values are set, so a field that is skipped or copied from the wrong place
  // shows up in the checks after the copy.
  from->key.ecgost->version = 3;
  from->key.ecgost->param_form = 2;
  from->key.ecgost->compressed = 1;
  PkeyPtr to(EVP_PKEY_new());
  EVP_PKEY_assign(to.get(), 181, ECGOST_new_null());
  // A key object without a curve counts as missing its parameters. Comparing it with a complete
  // key gives 0, the same answer as for different parameters.
  EXPECT_EQ(EVP_PKEY_missing_parameters(to.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(to.get(), from.get()), 0);
  // The count is read before the copy. Growth by exactly one, together with equal pointers, shows
  // that the curve is shared and not duplicated.
  const int refs = from->key.ecgost->curve->references;
  ASSERT_EQ(EVP_PKEY_copy_parameters(to.get(), from.get()), 1);
  EXPECT_EQ(to->key.ecgost->curve, from->key.ecgost->curve);
  EXPECT_EQ(from->key.ecgost->curve->references, refs + 1);
  EXPECT_EQ(to->key.ecgost->version, 3);
  EXPECT_EQ(to->key.ecgost->param_form, 2);
  EXPECT_EQ(to->key.ecgost->compressed, 1);
  EXPECT_EQ(EVP_PKEY_missing_parameters(to.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(to.get(), from.get()), 1);
  // Missing parameters in the source.
  PkeyPtr empty(EVP_PKEY_new());
  EVP_PKEY_assign(empty.get(), 181, ECGOST_new_null());
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_copy_parameters(to.get(), empty.get()), 0);
  // The middle number 109 also appears for the type mismatch in the next test, so only the last
  // number separates the two refusals: 111 when the source lacks parameters, 105 when the types
  // differ.
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 109, 111}}));
  // For an EC key the mode goes into the key object's param_form, which the copy had set to 2. The
  // DSA case in the next test changes the record's own save_parameters instead.
  EXPECT_EQ(EVP_PKEY_save_parameters(to.get(), 0), 0);
  EXPECT_EQ(to->key.ecgost->param_form, 0);
}

TEST(EvpPkeyParameters, DifferentTypesAndDsa) {
  test::RandScope rnd;
  PkeyPtr ec = ec_pkey(181, ECGOST_get_cp256a());
  PkeyPtr dsa(EVP_PKEY_new());
  EVP_PKEY_assign(dsa.get(), 116, dsa_from_fixture());
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_copy_parameters(ec.get(), dsa.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 109, 105}}));
  // The comparison has three results: 1 for equal, 0 for different or missing, and -1 when the
  // types differ and no comparison is possible.
  EXPECT_EQ(EVP_PKEY_cmp_parameters(ec.get(), dsa.get()), -1);

  // A fresh DSA object has no p, q or g, so it counts as missing its parameters until the copy
  // fills them in.
  PkeyPtr bare(EVP_PKEY_new());
  EVP_PKEY_assign(bare.get(), 116, ::DSA_new());
  EXPECT_EQ(EVP_PKEY_missing_parameters(bare.get()), 1);
  ASSERT_EQ(EVP_PKEY_copy_parameters(bare.get(), dsa.get()), 1);
  EXPECT_EQ(EVP_PKEY_missing_parameters(bare.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(bare.get(), dsa.get()), 1);
  EXPECT_EQ(EVP_PKEY_save_parameters(bare.get(), 0), 0);
  EXPECT_EQ(bare->save_parameters, 0);
  // Other equal types copy nothing and succeed; RSA never misses parameters.
  PkeyPtr r1(EVP_PKEY_new()), r2(EVP_PKEY_new());
  EVP_PKEY_assign(r1.get(), 6, ::RSA_new());
  EVP_PKEY_assign(r2.get(), 6, ::RSA_new());
  EXPECT_EQ(EVP_PKEY_copy_parameters(r1.get(), r2.get()), 1);
  EXPECT_EQ(EVP_PKEY_missing_parameters(r1.get()), 0);
  // For RSA the call returns 0 and changes nothing: save_parameters stays at its initial 1.
  EXPECT_EQ(EVP_PKEY_save_parameters(r1.get(), 0), 0);
  EXPECT_EQ(r1->save_parameters, 1);
}

TEST(EvpPkeyParameters, Gosts) {
  PkeyPtr from(EVP_PKEY_new()), to(EVP_PKEY_new());
  GOSTS* g = GOSTS_new();
  // The parameter set is loaded before g is handed to the record. The record owns g after the
  // assign.
  ASSERT_TRUE(CP_R3410_nid2params(g, 276));
  EVP_PKEY_assign(from.get(), 177, g);
  EVP_PKEY_assign(to.get(), 177, GOSTS_new());
  EXPECT_EQ(EVP_PKEY_missing_parameters(to.get()), 1);
  ASSERT_EQ(EVP_PKEY_copy_parameters(to.get(), from.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(to.get(), from.get()), 1);
  // The target had no parameters at first, so the 1024 bits can only come from the set that was
  // copied in.
  EXPECT_EQ(EVP_PKEY_bits(to.get()), 1024);
}

TEST(EvpPkeyNid2Params, Tables) {
  // The first table maps 276..282 to 3..9 and all other tested numbers to 1. The second maps
  // 283..287 to 12..16 and falls back to 11. The ranges touch, so 282 and 283 are each tried
  // against both functions to catch an off-by-one bound.
  for (int n = 276; n <= 282; ++n) EXPECT_EQ(R3410_nid2params(n), n - 273);
  EXPECT_EQ(R3410_nid2params(275), 1);
  EXPECT_EQ(R3410_nid2params(283), 1);
  for (int n = 283; n <= 287; ++n) EXPECT_EQ(ECGOST_nid2params(n), n - 271);
  EXPECT_EQ(ECGOST_nid2params(282), 11);
  EXPECT_EQ(ECGOST_nid2params(288), 11);  // TC 26 sets fall to the default
}

TEST(EvpPkeyValid, NullRsaAndWrongType) {
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(nullptr, 1), 0);
  // A failed check leaves two entries, the cause first and then a closing entry ending in 6.
  // codes() has to empty the queue as it reads, because the type 28 check below expects only its
  // own entries without a clear in between.
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 124, 12}, {6, 124, 6}}));
  PkeyPtr r(EVP_PKEY_new());
  EVP_PKEY_assign(r.get(), 6, ::RSA_new());
  // An RSA object with no numbers set still passes, so success for RSA tells nothing about the
  // key's values.
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(r.get(), 1), 1);
  PkeyPtr dh(EVP_PKEY_new());
  // The object is null, yet the entry has reason 127 and not the 12 seen for other failures, so
  // the unsupported type decides the result.
  EVP_PKEY_assign(dh.get(), 28, nullptr);
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(dh.get(), 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 124, 127}, {6, 124, 6}}));
}

TEST(EvpPkeyValid, DsaPublicValue) {
  PkeyPtr d(EVP_PKEY_new());
  EVP_PKEY_assign(d.get(), 116, dsa_from_fixture());
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(d.get(), 1), 1);
  // y = 2: below p but not of order q: only the full check sees it.
  ::DSA_set0_key(d->key.dsa, ::BN_dup(::BN_value_one()), nullptr);
  ::BN_add_word(const_cast<::BIGNUM*>(::DSA_get0_pub_key(d->key.dsa)), 1);
  // With 0 as second argument only the range of y is checked, so 2 passes. With 1 the order is
  // checked too, and 2 fails.
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(d.get(), 0), 1);
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(d.get(), 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 124, 12}, {6, 124, 6}}));
  // y = p.
  ::DSA_set0_key(d->key.dsa, ::BN_dup(::DSA_get0_p(d->key.dsa)), nullptr);
  // A value equal to p is already out of range, so even the short check refuses it.
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(d.get(), 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 124, 12}, {6, 124, 6}}));
}

TEST(EvpPkeyValid, GostsPublicValue) {
  GOSTS* g = GOSTS_new();
  ASSERT_TRUE(CP_R3410_nid2params(g, 276));
  g->x = test::bn_hex("1123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF").release();
  BN_mask(g->x);
  // y is derived from the private value just set, so the first check runs on a matching pair.
  ASSERT_TRUE(R3410_generate_pubkey(g));
  PkeyPtr k(EVP_PKEY_new());
  // The record now owns g, but the pointer stays valid while k lives. The edits to g->y below
  // therefore change the key that k validates.
  EVP_PKEY_assign(k.get(), 272, g);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(k.get(), 1), 1);
  // The old y belongs to g, so it is freed before the field is overwritten. Otherwise it would
  // leak.
  BN_free(g->y);
  g->y = BN_dup(g->p);
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(k.get(), 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 124, 12}, {6, 124, 6}}));
  BN_free(g->y);
  g->y = test::bn_hex("02").release();
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(k.get(), 0), 1);
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(k.get(), 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 124, 12}, {6, 124, 6}}));
}

TEST(EvpPkeyValid, EcPoint) {
  test::RandScope rnd;
  PkeyPtr k = ec_pkey(388, ECGOST_get_gost3410_2012_256_paramSetA());
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(k.get(), 1), 1);
  // The point at infinity lies on the curve's group but is no usable public key, so validation has
  // to fail.
  ECPOINT_set_infinity(k->key.ecgost->Q);
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(k.get(), 1), 0);
  auto c = codes();
  ASSERT_FALSE(c.empty());
  // Only the last entry is compared, which leaves room for entries that the point check itself may
  // put in front.
  EXPECT_EQ(c.back(), (Code{6, 124, 6}));
  PkeyPtr none(EVP_PKEY_new());
  // The type is a supported one but there is no key object behind it. This is refused like a bad
  // value, not like an unknown type.
  EVP_PKEY_assign(none.get(), 271, nullptr);
  EXPECT_EQ(EVP_PKEY_is_pubkey_valid(none.get(), 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 124, 12}, {6, 124, 6}}));
}

TEST(EvpPkeyPubkey, GeneratesOnlyWhatIsMissing) {
  test::RandScope rnd;
  PkeyPtr r(EVP_PKEY_new());
  EVP_PKEY_assign(r.get(), 6, ::RSA_new());
  ERR_clear_error();
  // RSA needs no generation, so the call succeeds on an empty object and leaves no entries.
  EXPECT_EQ(EVP_PKEY_generate_pubkey(r.get(), nullptr), 1);
  EXPECT_TRUE(codes().empty());
  PkeyPtr k = ec_pkey(271, ECGOST_get_cp256a());
  // A duplicate is needed because the next line overwrites the key's own point in place.
  test::Ptr<ECPOINT, ECPOINT_free> want(ECPOINT_dup(k->key.ecgost->Q));
  // Infinity stands for a public point that has not been computed. Generation then rebuilds it
  // from the private key, and the result must equal the saved copy.
  ECPOINT_set_infinity(k->key.ecgost->Q);
  ASSERT_EQ(EVP_PKEY_generate_pubkey(k.get(), nullptr), 1);
  EXPECT_EQ(ECPOINT_cmp(k->key.ecgost->Q, want.get()), 0);
  EXPECT_EQ(EVP_PKEY_generate_pubkey(nullptr, nullptr), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 120, 74}}));
}

}  // namespace
}  // namespace vorna
