// The token's PKCS#11 conventions, its answers to bad input and its fault
// knobs, through raw calls; pkcs11-tool as an independent client; two
// threads signing at once.
#include <functional>
#include <thread>

#include "vtoken_client.hpp"

namespace vtoken_test {
namespace {

// The function-local static keeps its own copy, so the reference stays valid for the whole run.
// The number is a position in key_cases(): putting a case in front of it changes which key the
// tests use, here and in the two functions below.
const KeyCase& case2001() {
  static const KeyCase c = key_cases()[0];
  return c;
}
const KeyCase& case256() {
  static const KeyCase c = key_cases()[10];  // 2012-256 on TC 26 A
  return c;
}
const KeyCase& case512() {
  static const KeyCase c = key_cases()[11];
  return c;
}

bool engine_here() { return vorna::test::have_gost_engine(); }

// Put first in tests that need keys or hashes. The tests of sessions, PINs, slots and plain
// objects go without it and so run where the engine is absent.
#define NEED_ENGINE() \
  if (!engine_here()) VORNA_PEER_MISSING("GOST engine")

// ---- conventions ----

TEST_F(VtokenTest, SignLengthQueryAndShortBufferKeepTheOperation) {
  NEED_ENGINE();
  ASSERT_EQ(login(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(case512(), pub, priv);
  CK_MECHANISM m = {VT_CKM_GOSTR3410_512, nullptr, 0};
  Bytes in(64, 7), sig(128);
  ASSERT_EQ(p11()->C_SignInit(s, &m, priv), CKR_OK);
  // A null buffer asks for the length and a short one is refused, and both report the needed 128
  // bytes while the operation goes on. The third call passes the n left by the refusal, which is
  // now large enough, and it is this successful call that ends the operation.
  CK_ULONG n = 0;
  EXPECT_EQ(p11()->C_Sign(s, in.data(), in.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 128u);
  n = 10;
  EXPECT_EQ(p11()->C_Sign(s, in.data(), in.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(p11()->C_Sign(s, in.data(), in.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(n, 128u);
  // the signature ended the operation
  EXPECT_EQ(p11()->C_Sign(s, in.data(), in.size(), sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  // a second C_SignInit while one is active is refused
  ASSERT_EQ(p11()->C_SignInit(s, &m, priv), CKR_OK);
  // The C_SignInit before this one has not been followed by a C_Sign, so its operation still holds
  // the session.
  EXPECT_EQ(p11()->C_SignInit(s, &m, priv), CKR_OPERATION_ACTIVE);
}

TEST_F(VtokenTest, DigestLengthQueryAndShortBufferKeepTheOperation) {
  NEED_ENGINE();
  // A digest uses no key, so this test does not log in.
  CK_MECHANISM m = {VT_CKM_GOSTR3411_2012_512, nullptr, 0};
  Bytes data(3, 1), out(64);
  ASSERT_EQ(p11()->C_DigestInit(s, &m), CKR_OK);
  CK_ULONG n = 0;
  EXPECT_EQ(p11()->C_Digest(s, data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 64u);
  // Half of the 64 bytes needed. The refusal must write the full length back into n, because the
  // next call uses that value as its buffer size.
  n = 32;
  EXPECT_EQ(p11()->C_Digest(s, data.data(), data.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(p11()->C_Digest(s, data.data(), data.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(p11()->C_Digest(s, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(VtokenTest, GetAttributeValueMarksWhatItCannotAnswer) {
  NEED_ENGINE();
  ASSERT_EQ(login(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(case2001(), pub, priv);
  unsigned char id[8], small[4];
  // One call mixes an answerable attribute with four that fail for different reasons: a sensitive
  // value, an attribute the key lacks, a buffer too small and an unknown type. A failing entry
  // must not keep the others from being processed.
  CK_ATTRIBUTE t[] = {{CKA_ID, id, sizeof id},
                      {CKA_VALUE, nullptr, 0},
                      {CKA_CERTIFICATE_CATEGORY, nullptr, 0},
                      {CKA_GOSTR3410_PARAMS, small, sizeof small},
                      {CKA_LABEL + 0x7000, nullptr, 0}};
  CK_RV rv = p11()->C_GetAttributeValue(s, priv, t, 5);
  // Several entries fail at once, and PKCS#11 lets the module return the code of any one of them,
  // so the test does not depend on the order of processing.
  EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL) << rv;
  // The good entry is filled in although the call as a whole returned an error; a failed entry is
  // recognised by its length field, not by the return code.
  EXPECT_EQ(t[0].ulValueLen, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 2), "k1");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(t[i].ulValueLen, CK_UNAVAILABLE_INFORMATION) << i;
  // one at a time, each its own code
  struct {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG len;
    CK_RV rv;
  } rows[] = {{CKA_VALUE, 0, CKR_ATTRIBUTE_SENSITIVE},
              {CKA_CERTIFICATE_CATEGORY, 0, CKR_ATTRIBUTE_TYPE_INVALID},
              {CKA_GOSTR3410_PARAMS, 4, CKR_BUFFER_TOO_SMALL}};
  for (auto& r : rows) {
    // A zero length goes with a null pointer, which asks for the length only. Even that is refused
    // for the sensitive value, so its size is not disclosed either.
    CK_ATTRIBUTE a = {r.type, r.len != 0 ? small : nullptr, r.len};
    EXPECT_EQ(p11()->C_GetAttributeValue(s, priv, &a, 1), r.rv) << r.type;
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
  // the public value is readable: 64 bytes
  EXPECT_EQ(attr(pub, CKA_VALUE).size(), 64u);
}

TEST_F(VtokenTest, LoginBelongsToTheTokenAndEndsWithItsLastSession) {
  CK_SESSION_HANDLE s2 = 0;
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2), CKR_OK);
  // Follows the login state through two sessions on one token. Logging in or out through either
  // one changes both, and a second login is refused through the other session as well, with a
  // separate code when the other user type tries.
  EXPECT_EQ(session_state(s2), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(login(s), CKR_OK);
  EXPECT_EQ(session_state(s2), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(login(s2), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(s2, VTOKEN_SO_PIN, CKU_SO), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(p11()->C_Logout(s2), CKR_OK);
  EXPECT_EQ(session_state(s), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(p11()->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(s2), CKR_OK);
  // Closing the session s leaves the login in place because s2 is still open. Closing s2 then ends
  // the last session and the login with it, so the reopened s starts as public.
  EXPECT_EQ(p11()->C_CloseSession(s), CKR_OK);
  EXPECT_EQ(session_state(s2), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(p11()->C_CloseSession(s2), CKR_OK);
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(session_state(s), CKS_RW_PUBLIC_SESSION);
  // a read-only session sees the user's login too
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
  ASSERT_EQ(login(s), CKR_OK);
  // The login was made through the read-write session s; s2 reports the same login in its
  // read-only form.
  EXPECT_EQ(session_state(s2), CKS_RO_USER_FUNCTIONS);
}

TEST_F(VtokenTest, SessionObjectsEndWithTheirSession) {
  CK_SESSION_HANDLE s2 = 0;
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2), CKR_OK);
  Tmpl t;
  // CKA_TOKEN decides the lifetime: false ties the object to the session that created it, true
  // keeps it on the token. Neither object is private, so no login is needed.
  t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, false).text(CKA_LABEL, "scratch").text(CKA_VALUE, "abc");
  CK_OBJECT_HANDLE o = 0, kept = 0;
  ASSERT_EQ(p11()->C_CreateObject(s2, t.data(), t.size(), &o), CKR_OK);
  Tmpl tt;
  tt.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).text(CKA_LABEL, "kept").text(CKA_VALUE, "xyz");
  ASSERT_EQ(p11()->C_CreateObject(s2, tt.data(), tt.size(), &kept), CKR_OK);
  // Two objects exist, but the count is 1 because the one named "kept" belongs to the token.
  EXPECT_EQ(ctl_number("session-objects"), 1u);
  EXPECT_EQ(attr(o, CKA_VALUE), Bytes({'a', 'b', 'c'}));  // visible from the other session
  ASSERT_EQ(p11()->C_CloseSession(s2), CKR_OK);
  EXPECT_EQ(ctl_number("session-objects"), 0u);
  // The handle is used through s, which is still open, so the error comes from the object's end
  // and not from a closed session.
  CK_RV rv = CKR_OK;
  attr(o, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(attr(kept, CKA_VALUE), Bytes({'x', 'y', 'z'}));
  // a read-only session cannot make token objects
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
  // The template asks for a token object; that is what a read-only session may not create, nor may
  // it destroy one.
  EXPECT_EQ(p11()->C_CreateObject(s2, tt.data(), tt.size(), &o), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(p11()->C_DestroyObject(s2, kept), CKR_SESSION_READ_ONLY);
}

TEST_F(VtokenTest, PrivateObjectsAreHiddenAndRefusedBeforeLogin) {
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true).text(CKA_LABEL, "mk.db3")
      .text(CKA_VALUE, "secret");
  CK_OBJECT_HANDLE o = 0;
  // The refusal comes from CKA_PRIVATE: the tests above create ordinary data objects without a
  // login.
  EXPECT_EQ(p11()->C_CreateObject(s, t.data(), t.size(), &o), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(s), CKR_OK);
  ASSERT_EQ(p11()->C_CreateObject(s, t.data(), t.size(), &o), CKR_OK);
  Tmpl q;
  q.ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "mk.db3");
  EXPECT_EQ(find(q).size(), 1u);
  ASSERT_EQ(p11()->C_Logout(s), CKR_OK);
  // After logout the two ways to the object differ. A search leaves it out without an error, while
  // its known handle gives CKR_USER_NOT_LOGGED_IN and not an invalid handle: the object still
  // exists, since it is a token object.
  EXPECT_TRUE(find(q).empty());
  CK_RV rv = CKR_OK;
  attr(o, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(p11()->C_DestroyObject(s, o), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(VtokenTest, AttributesKeepTheirBytes) {
  ASSERT_EQ(login(s), CKR_OK);
  // A zero byte and 0xFF show that values are kept by length and not as text: read as a C string,
  // this one would be empty.
  const Bytes odd = {0x00, 0x01, 0xFF};
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).flag(CKA_TOKEN, true)
      .ulong(CKA_CERTIFICATE_CATEGORY, 2).add(CKA_ID, odd).text(CKA_SUBJECT, "subj").text(CKA_VALUE, "cert")
      .add(0x80001234UL, Bytes{9, 8, 7});
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(p11()->C_CreateObject(s, t.data(), t.size(), &o), CKR_OK);
  // The type 0x80001234 lies in the range PKCS#11 leaves to vendors. The token need not know what
  // it means and must still return the bytes it was given.
  EXPECT_EQ(attr(o, CKA_ID), odd);
  EXPECT_EQ(attr(o, 0x80001234UL), Bytes({9, 8, 7}));
  Tmpl q;
  q.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_CATEGORY, 2);
  EXPECT_EQ(find(q), std::vector<CK_OBJECT_HANDLE>{o});
  Tmpl set;
  set.add(CKA_ID, Bytes{'n', 'e', 'w'});
  ASSERT_EQ(p11()->C_SetAttributeValue(s, o, set.data(), set.size()), CKR_OK);
  EXPECT_EQ(attr(o, CKA_ID), Bytes({'n', 'e', 'w'}));
  Tmpl cls;
  cls.ulong(CKA_CLASS, CKO_DATA);
  // The identifier may change after creation, as shown above, but the class is fixed for the
  // object's life.
  EXPECT_EQ(p11()->C_SetAttributeValue(s, o, cls.data(), cls.size()), CKR_ATTRIBUTE_READ_ONLY);
}

// ---- bad input ----

struct BadCase {
  const char* name;
  CK_RV want;
};

// Gives the rows two key pairs of different kinds, so that a mechanism can be tried with the wrong
// one, plus helpers that return the raw code of one call.
class VtokenBad : public VtokenTest {
 protected:
  CK_OBJECT_HANDLE pub01 = 0, priv01 = 0, pub256 = 0, priv256 = 0;
  void SetUp() override {
    VtokenTest::SetUp();
    // Without the engine no keys are made and the handles stay 0. The test body makes the same
    // check before it uses them.
    if (!engine_here()) return;
    ASSERT_EQ(login(s), CKR_OK);
    keypair(case2001(), pub01, priv01, "a");
    keypair(case256(), pub256, priv256, "b");
  }
  // The mechanism is taken by value, so a row can pass a braced temporary and the call still gets
  // the address of a real object.
  CK_RV derive(CK_OBJECT_HANDLE key, CK_MECHANISM m) {
    Tmpl t;
    t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147);
    CK_OBJECT_HANDLE k = 0;
    return p11()->C_DeriveKey(s, &m, key, t.data(), t.size(), &k);
  }
  CK_RV create(Tmpl t) {
    CK_OBJECT_HANDLE o = 0;
    return p11()->C_CreateObject(s, t.data(), t.size(), &o);
  }
  // The private template is fixed and valid, so a refusal can be put down to the mechanism or the
  // public template.
  CK_RV generate(CK_MECHANISM_TYPE mech, Tmpl pt) {
    CK_MECHANISM m = {mech, nullptr, 0};
    Tmpl kt;
    kt.flag(CKA_SIGN, true);
    CK_OBJECT_HANDLE a = 0, b = 0;
    return p11()->C_GenerateKeyPair(s, &m, pt.data(), pt.size(), kt.data(), kt.size(), &a, &b);
  }
};

TEST_F(VtokenBad, EachAnswersItsCode) {
  NEED_ENGINE();
  const KeyCase& c = case2001();
  Bytes peer = attr(pub256, CKA_VALUE), ukm(8, 1), ukm7(7, 1);
  auto params = [&](CK_ULONG kdf, Bytes& point, Bytes& u) {
    return VT_CK_GOSTR3410_DERIVE_PARAMS{kdf, point.data(), point.size(), u.data(), u.size()};
  };
  // Builds the flat block of the 2012 derivation with control over its lengths. ukm_len is written
  // in the length field, but ukm_len + extra bytes of filler follow, so extra = 1 makes a block
  // one byte longer than its fields say.
  auto flat = [&](CK_ULONG kdf, const Bytes& point, CK_ULONG ukm_len, std::size_t extra) {
    Bytes b;
    auto put = [&](CK_ULONG v) {
      b.insert(b.end(), reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + sizeof v);
    };
    put(kdf);
    put(point.size());
    b.insert(b.end(), point.begin(), point.end());
    put(ukm_len);
    b.insert(b.end(), ukm_len + extra, 0x11);
    return b;
  };
  Bytes off_curve = peer;
  // Changes the lowest bit of X, whose first byte is the least significant, and leaves Y alone.
  // The size stays right, so the curve equation is what must reject the point.
  off_curve[0] ^= 1;
  Bytes p01 = attr(pub01, CKA_VALUE);
  Bytes d_zero(32, 0), d_short(31, 1);
  // The calls capture the locals above by reference and are run before this scope ends. They share
  // the session s in table order, so a refused C_SignInit or C_DigestInit must not leave an
  // operation active, or a later row would meet CKR_OPERATION_ACTIVE instead of its own code.
  std::vector<std::pair<BadCase, std::function<CK_RV()>>> rows = {
      {{"SignShortInput", CKR_DATA_LEN_RANGE},
       [&] {
         Bytes sig;
         return sign(priv01, CKM_GOSTR3410, Bytes(31, 1), sig);
       }},
      {{"SignLongInput", CKR_DATA_LEN_RANGE},
       [&] {
         Bytes sig;
         return sign(priv01, CKM_GOSTR3410, Bytes(64, 1), sig);
       }},
      {{"Sign512MechanismWith256Key", CKR_KEY_TYPE_INCONSISTENT},
       [&] {
         Bytes sig;
         // 64 bytes is the right input for this mechanism, which leaves the 256-bit key as the one
         // thing wrong.
         return sign(priv256, VT_CKM_GOSTR3410_512, Bytes(64, 1), sig);
       }},
      {{"SignWithPublicKey", CKR_KEY_TYPE_INCONSISTENT},
       [&] {
         Bytes sig;
         return sign(pub01, CKM_GOSTR3410, Bytes(32, 1), sig);
       }},
      {{"SignWithParameter", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         CK_MECHANISM m = {CKM_GOSTR3410, ukm.data(), ukm.size()};
         return p11()->C_SignInit(s, &m, priv01);
       }},
      {{"Derive2001MechanismWith2012Key", CKR_KEY_TYPE_INCONSISTENT},
       [&] {
         auto dp = params(CKD_NULL, peer, ukm);
         return derive(priv256, {CKM_GOSTR3410_DERIVE, &dp, sizeof dp});
       }},
      {{"Derive2012MechanismWith2001Key", CKR_KEY_TYPE_INCONSISTENT},
       [&] {
         // The block and its point are well formed, so the refusal must come from the kind of the
         // key.
         Bytes b = flat(CKD_NULL, p01, 8, 0);
         return derive(priv01, {VT_CKM_GOSTR3410_2012_DERIVE, b.data(), b.size()});
       }},
      {{"DeriveOtherKdf", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         auto dp = params(2, p01, ukm);
         return derive(priv01, {CKM_GOSTR3410_DERIVE, &dp, sizeof dp});
       }},
      {{"DeriveShortUkm", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         // Seven bytes where eight are needed; the length in the structure is honest, so the token
         // has to check the value itself.
         auto dp = params(CKD_NULL, p01, ukm7);
         return derive(priv01, {CKM_GOSTR3410_DERIVE, &dp, sizeof dp});
       }},
      {{"DeriveParameterSize", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         auto dp = params(CKD_NULL, p01, ukm);
         // One byte less than the structure. The size must be checked before the fields are read,
         // since a shorter parameter would not contain them.
         return derive(priv01, {CKM_GOSTR3410_DERIVE, &dp, sizeof dp - 1});
       }},
      {{"DeriveNoParameter", CKR_MECHANISM_PARAM_INVALID},
       [&] { return derive(priv01, {CKM_GOSTR3410_DERIVE, nullptr, 0}); }},
      {{"DerivePointOffTheCurve", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         Bytes b = flat(CKD_NULL, off_curve, 8, 0);
         return derive(priv256, {VT_CKM_GOSTR3410_2012_DERIVE, b.data(), b.size()});
       }},
      {{"DerivePointOfTheWrongSize", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         // 128 bytes is the size of a 512-bit key's point, while this key's points have 64.
         Bytes b = flat(CKD_NULL, Bytes(128, 3), 8, 0);
         return derive(priv256, {VT_CKM_GOSTR3410_2012_DERIVE, b.data(), b.size()});
       }},
      {{"DeriveFlatBlockTooLong", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         // The fields describe 96 bytes with an 8-byte CK_ULONG, and the block has 97. Trailing
         // data is refused, not ignored.
         Bytes b = flat(CKD_NULL, peer, 8, 1);
         return derive(priv256, {VT_CKM_GOSTR3410_2012_DERIVE, b.data(), b.size()});
       }},
      {{"DeriveFlatBlockUkm16", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         // Here the length field and the data agree on 16 bytes, so the block is consistent and it
         // is the UKM's length that is refused.
         Bytes b = flat(CKD_NULL, peer, 16, 0);
         return derive(priv256, {VT_CKM_GOSTR3410_2012_DERIVE, b.data(), b.size()});
       }},
      {{"DeriveIntoAPrivateKeyTemplate", CKR_TEMPLATE_INCONSISTENT},
       [&] {
         auto dp = params(CKD_NULL, p01, ukm);
         CK_MECHANISM m = {CKM_GOSTR3410_DERIVE, &dp, sizeof dp};
         Tmpl t;
         // Key agreement makes a secret key, so a template that asks for another class contradicts
         // the mechanism.
         t.ulong(CKA_CLASS, CKO_PRIVATE_KEY);
         CK_OBJECT_HANDLE k = 0;
         return p11()->C_DeriveKey(s, &m, priv01, t.data(), t.size(), &k);
       }},
      {{"UnwrapGarbage", CKR_WRAPPED_KEY_INVALID},
       [&] {
         VT_CK_GOSTR3410_KEY_WRAP_PARAMS wp = {};
         CK_MECHANISM m = {CKM_GOSTR3410_KEY_WRAP, &wp, sizeof wp};
         Bytes w = {0x30, 0x03, 0x04, 0x01, 0x00};
         Tmpl t;
         t.ulong(CKA_CLASS, CKO_SECRET_KEY);
         CK_OBJECT_HANDLE k = 0;
         return p11()->C_UnwrapKey(s, &m, priv01, w.data(), w.size(), t.data(), t.size(), &k);
       }},
      {{"UnwrapParametersNotZero", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         VT_CK_GOSTR3410_KEY_WRAP_PARAMS wp = {};
         wp.ulUKMLen = 8;
         wp.pUKM = ukm.data();
         CK_MECHANISM m = {CKM_GOSTR3410_KEY_WRAP, &wp, sizeof wp};
         // These bytes are not a key transport either, and the template is missing. The expected
         // code therefore shows that the parameters are judged first.
         Bytes w(100, 1);
         CK_OBJECT_HANDLE k = 0;
         return p11()->C_UnwrapKey(s, &m, priv01, w.data(), w.size(), nullptr, 0, &k);
       }},
      {{"DigestWithParameter", CKR_MECHANISM_PARAM_INVALID},
       [&] {
         CK_MECHANISM m = {CKM_GOSTR3411, const_cast<unsigned char*>(c.digest.data()), c.digest.size()};
         return p11()->C_DigestInit(s, &m);
       }},
      {{"UnknownMechanism", CKR_MECHANISM_INVALID},
       [&] {
         CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
         return p11()->C_DigestInit(s, &m);
       }},
      {{"CreateWithoutClass", CKR_TEMPLATE_INCOMPLETE},
       [&] { return create(Tmpl().text(CKA_LABEL, "x")); }},
      {{"CreatePrivateKeyWithoutParameters", CKR_TEMPLATE_INCOMPLETE},
       [&] {
         // The value has the right size; without the curve it cannot be checked against an order
         // or turned into a public point.
         return create(Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_VALUE, Bytes(32, 1)));
       }},
      {{"CreatePrivateKeyWithoutValue", CKR_TEMPLATE_INCOMPLETE},
       [&] {
         return create(Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, c.curve));
       }},
      {{"CreatePrivateKeyZero", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] {
         return create(Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
                           .add(CKA_GOSTR3410_PARAMS, c.curve).add(CKA_VALUE, d_zero));
       }},
      {{"CreatePrivateKeyNotBelowTheOrder", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] {
         // Thirty-two bytes of 0xFF are 2^256 - 1, above the order of a 256-bit curve, while the
         // size is right. Together with the zero row this tests both ends of the permitted range.
         return create(Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
                           .add(CKA_GOSTR3410_PARAMS, c.curve).add(CKA_VALUE, Bytes(32, 0xFF)));
       }},
      {{"CreatePrivateKeyShortValue", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] {
         return create(Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
                           .add(CKA_GOSTR3410_PARAMS, c.curve).add(CKA_VALUE, d_short));
       }},
      {{"Create512KeyOn256Curve", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] {
         // The value has the 64 bytes of a 512-bit key, so the mismatch lies between the key type
         // and the curve.
         return create(Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, VT_CKK_GOSTR3410_512)
                           .add(CKA_GOSTR3410_PARAMS, c.curve).add(CKA_VALUE, Bytes(64, 1)));
       }},
      {{"Create2001KeyOnTc26Curve", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] {
         // The point p01 has the right size and the curve is known to the token, but it is one the
         // 2001 keys may not use.
         return create(Tmpl().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
                           .add(CKA_GOSTR3410_PARAMS, case256().curve).add(CKA_VALUE, p01));
       }},
      {{"CreateUnknownDigestParameters", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] {
         // A curve's OID stands where a digest's belongs. It is well formed, so the token must
         // look it up among the digests and not merely accept any OID.
         return create(Tmpl().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
                           .add(CKA_GOSTR3410_PARAMS, c.curve).add(CKA_GOSTR3411_PARAMS, c.curve).add(CKA_VALUE, p01));
       }},
      {{"CreatePublicKeyShortPoint", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] {
         return create(Tmpl().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_GOSTR3410)
                           .add(CKA_GOSTR3410_PARAMS, c.curve).add(CKA_VALUE, Bytes(63, 1)));
       }},
      {{"CreateTwoByteBoolean", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] { return create(Tmpl().ulong(CKA_CLASS, CKO_DATA).add(CKA_TOKEN, Bytes{1, 0})); }},
      {{"CreateShortClass", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] { return create(Tmpl().add(CKA_CLASS, Bytes{0, 0, 0, 0})); }},
      {{"CreateCertificateWithoutType", CKR_TEMPLATE_INCOMPLETE},
       [&] { return create(Tmpl().ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_VALUE, "c")); }},
      {{"GenerateWithoutCurve", CKR_TEMPLATE_INCOMPLETE},
       [&] { return generate(CKM_GOSTR3410_KEY_PAIR_GEN, Tmpl().flag(CKA_VERIFY, true)); }},
      {{"Generate512OnCryptoProCurve", CKR_ATTRIBUTE_VALUE_INVALID},
       [&] { return generate(VT_CKM_GOSTR3410_512_KEY_PAIR_GEN, Tmpl().add(CKA_GOSTR3410_PARAMS, c.curve)); }},
      {{"GenerateWithPrivateClassInPublicTemplate", CKR_TEMPLATE_INCONSISTENT},
       [&] {
         // The curve is valid and the class is explicit; a public template may leave the class out
         // but may not name another one.
         return generate(CKM_GOSTR3410_KEY_PAIR_GEN,
                         Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).add(CKA_GOSTR3410_PARAMS, c.curve));
       }},
      {{"StaleSessionHandle", CKR_SESSION_HANDLE_INVALID},
       [&] {
         CK_SESSION_INFO si;
         // A handle far above the one in use stands for a session that does not exist.
         return p11()->C_GetSessionInfo(s + 1000, &si);
       }},
      {{"StaleObjectHandle", CKR_OBJECT_HANDLE_INVALID},
       [&] { return p11()->C_DestroyObject(s, 99999); }},
      {{"StaleKeyHandle", CKR_KEY_HANDLE_INVALID},
       [&] {
         CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
         return p11()->C_SignInit(s, &m, 99999);
       }},
      {{"SlotIdIsNotAPosition", CKR_SLOT_ID_INVALID},
       [&] {
         CK_SLOT_INFO si;
         // Slot IDs start at kSlot0, so 0 would be right only if the ID were taken for an index
         // into the list.
         return p11()->C_GetSlotInfo(0, &si);
       }},
      {{"UnsupportedFunction", CKR_FUNCTION_NOT_SUPPORTED},
       [&] { return p11()->C_CloseAllSessions(kSlot0); }},
  };
  // EXPECT lets the loop run on after a mismatch, and the row's name tells which call gave it.
  for (auto& [row, call] : rows) EXPECT_EQ(call(), row.want) << row.name;
}

// ---- knobs ----

TEST_F(VtokenTest, RemovalEndsSessionsAndLoginAndKeepsObjectsUnderNewHandles) {
  NEED_ENGINE();
  ASSERT_EQ(login(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The pair is stored on the token, because the test looks for it again after the removal.
  keypair(case256(), pub, priv, "key", true);
  Bytes point = attr(pub, CKA_VALUE);
  Tmpl st;
  // CKA_TOKEN is left out, which makes this a session object: the one that must be gone later.
  st.ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "scratch");
  CK_OBJECT_HANDLE scratch = 0;
  ASSERT_EQ(p11()->C_CreateObject(s, st.data(), st.size(), &scratch), CKR_OK);

  ctl("remove");
  CK_SLOT_INFO si;
  // The slot outlives its token. C_GetSlotInfo still succeeds and only the flag drops, while calls
  // about the token report that it is not present.
  ASSERT_EQ(p11()->C_GetSlotInfo(kSlot0, &si), CKR_OK);
  EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, 0u);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(p11()->C_GetTokenInfo(kSlot0, &ti), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE s2 = 0;
  EXPECT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2),
            CKR_TOKEN_NOT_PRESENT);
  Bytes sig;
  // The old session answers CKR_DEVICE_REMOVED while the token is out, although the count of open
  // sessions below is already 0.
  EXPECT_EQ(sign(priv, CKM_GOSTR3410, Bytes(32, 1), sig), CKR_DEVICE_REMOVED);
  CK_SESSION_INFO info;
  EXPECT_EQ(p11()->C_GetSessionInfo(s, &info), CKR_DEVICE_REMOVED);
  EXPECT_EQ(ctl_number("sessions"), 0u);
  EXPECT_EQ(ctl_number("session-objects"), 0u);

  ctl("insert");
  // Putting the token back does not revive the session: the code changes from device removed to
  // invalid handle, and the caller has to open a session and log in again.
  EXPECT_EQ(p11()->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE old = s;
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_NE(s, old);
  EXPECT_EQ(session_state(s), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(login(s), CKR_OK);
  // Handles do not survive the removal, so the key is found by its identifier. The unchanged
  // public point then proves that it is the same pair under a new handle.
  auto keys = find(Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_ID, "key"));
  auto pubs = find(Tmpl().ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_ID, "key"));
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_NE(keys[0], priv);
  EXPECT_EQ(attr(pubs[0], CKA_VALUE), point);
  EXPECT_TRUE(find(Tmpl().text(CKA_LABEL, "scratch")).empty());
  // The session and login are good here, so the refusal concerns the old key handle itself and
  // shows that it was not given to another object.
  EXPECT_EQ(sign(priv, CKM_GOSTR3410, Bytes(32, 1), sig), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(sign(keys[0], CKM_GOSTR3410, Bytes(32, 1), sig), CKR_OK);
}

TEST_F(VtokenTest, AnotherTokenHasItsOwnSerialLabelAndKeysUnderTheSameNames) {
  NEED_ENGINE();
  ASSERT_EQ(login(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(case2001(), pub, priv, "key", true);
  Bytes point_a = attr(pub, CKA_VALUE);
  // Commands in one string are separated by semicolons and run in order; here the other token
  // takes the first one's place in the same slot.
  ctl("remove; insert other");
  CK_TOKEN_INFO ti = token_info();
  // Token info fields have a fixed width and no terminating zero, so the string is built with an
  // explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), VTOKEN_SERIAL_B);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 8), VTOKEN_LABEL_B);
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(login(s), CKR_OK);
  auto pubs = find(Tmpl().ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_ID, "key"));
  auto keys = find(Tmpl().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_ID, "key"));
  // The second token already has a pair under the same identifier. Code that recognises a key by
  // identifier alone would take one token's key for the other's, which the differing points below
  // rule out.
  ASSERT_EQ(pubs.size(), 1u);
  ASSERT_EQ(keys.size(), 1u);
  Bytes point_b = attr(pubs[0], CKA_VALUE);
  EXPECT_EQ(point_b.size(), 64u);
  EXPECT_NE(point_b, point_a);
  // B's key signs for B's public key
  Bytes sig, in(32, 3);
  ASSERT_EQ(sign(keys[0], CKM_GOSTR3410, in, sig), CKR_OK);
  write_file("b.spki", spki_of(case2001(), point_b));
  write_file("b.in", in);
  write_file("b.sig", sig);
  EXPECT_EQ(run("openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey b.spki -in b.in -sigfile b.sig"), 0);
  // and A comes back as it was
  ctl("insert");
  // An insert without a name brings the first token back, and its key pair must have survived the
  // exchange.
  ti = token_info();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), VTOKEN_SERIAL_A);
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  // No login is made after this insert: the public key can be found and read without one.
  pubs = find(Tmpl().ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_ID, "key"));
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(attr(pubs[0], CKA_VALUE), point_a);
}

TEST_F(VtokenTest, InjectedFailures) {
  NEED_ENGINE();
  // C_GetFunctionList, twice, then it works again
  ctl("fail C_GetFunctionList 0x5 2");
  // The entry point is looked up by name, as a program does when it loads the module, because the
  // fault is set on this very function. In the command, 0x5 is the code to return and 2 the number
  // of calls that fail.
  auto gfl = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(::dlsym(Module::get().handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* fl = nullptr;
  EXPECT_EQ(gfl(&fl), CKR_GENERAL_ERROR);
  EXPECT_EQ(gfl(&fl), CKR_GENERAL_ERROR);
  // A failed call must leave the caller's pointer untouched.
  EXPECT_EQ(fl, nullptr);
  EXPECT_EQ(gfl(&fl), CKR_OK);
  EXPECT_EQ(fl, p11());
  // C_Initialize with 0x191: the module is initialised all the same
  ASSERT_EQ(p11()->C_CloseSession(s), CKR_OK);
  ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
  // The knob is set while the module is finalized, so control commands do not depend on
  // C_Initialize.
  ctl("fail C_Initialize 0x191");
  EXPECT_EQ(p11()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_ULONG n = 0;
  // An ordinary call succeeds after the error. This is the case of a program that treats "already
  // initialized" as usable and goes on.
  EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  // another code leaves it uninitialised
  ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
  ctl("fail C_Initialize 0x6");
  EXPECT_EQ(p11()->C_Initialize(nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  // No count was given for the fault, so it struck once and the same call now works.
  ASSERT_EQ(p11()->C_Initialize(nullptr), CKR_OK);
  ctl("fail C_GetSlotList 0x30");
  EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_DEVICE_ERROR);
  EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  // CKR_PIN_EXPIRED on C_Sign ends the operation
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(login(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(case2001(), pub, priv);
  ctl("fail C_Sign 0xA3");
  Bytes sig;
  EXPECT_EQ(sign(priv, CKM_GOSTR3410, Bytes(32, 1), sig), CKR_PIN_EXPIRED);
  // Had the injected error left the operation active, this C_SignInit would be refused with
  // CKR_OPERATION_ACTIVE.
  EXPECT_EQ(sign(priv, CKM_GOSTR3410, Bytes(32, 1), sig), CKR_OK);
  EXPECT_EQ(ctl("calls C_Sign"), "3");
}

TEST_F(VtokenTest, DroppedLoginRefusesPrivateKeys) {
  NEED_ENGINE();
  ASSERT_EQ(login(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(case2001(), pub, priv);
  // Drops the login from the token's side without a C_Logout call, so the program's own idea of
  // its state is now out of date. The key handle stays valid: the same one signs again after a new
  // login.
  ctl("logout");
  EXPECT_EQ(session_state(s), CKS_RW_PUBLIC_SESSION);
  Bytes sig;
  EXPECT_EQ(sign(priv, CKM_GOSTR3410, Bytes(32, 1), sig), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(s), CKR_OK);
  EXPECT_EQ(sign(priv, CKM_GOSTR3410, Bytes(32, 1), sig), CKR_OK);
}

TEST_F(VtokenTest, ThreeWrongPinsLockAndInitPinUnlocks) {
  // Limits the comparison to the three PIN counter flags, so other token flags do not matter.
  const CK_FLAGS counters = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  EXPECT_EQ(token_info().flags & counters, 0u);
  // The flags expected after the first, second and third wrong PIN. The final-try flag comes on
  // top of the low count, while the locked state replaces both.
  const CK_FLAGS after[] = {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
                            CKF_USER_PIN_LOCKED};
  for (CK_FLAGS f : after) {
    EXPECT_EQ(login(s, "9999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(token_info().flags & counters, f);
  }
  // Once locked, the right and the wrong PIN get the same answer, so the token no longer tells
  // whether a guess was correct.
  EXPECT_EQ(login(s), CKR_PIN_LOCKED);
  EXPECT_EQ(login(s, "9999"), CKR_PIN_LOCKED);
  // The officer's PIN is not affected by the lock on the user's, which is what makes unlocking
  // possible.
  ASSERT_EQ(login(s, VTOKEN_SO_PIN, CKU_SO), CKR_OK);
  std::string fresh = "4321";
  ASSERT_EQ(p11()->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(fresh.data()), fresh.size()), CKR_OK);
  ASSERT_EQ(p11()->C_Logout(s), CKR_OK);
  EXPECT_EQ(token_info().flags & counters, 0u);
  // This wrong attempt also puts the count at one, so that the check after the good login has
  // something to see cleared.
  EXPECT_EQ(login(s, VTOKEN_USER_PIN), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(s, fresh), CKR_OK);
  // a right PIN clears the count
  EXPECT_EQ(token_info().flags & counters, 0u);
  // C_InitPIN needs the security officer
  EXPECT_EQ(p11()->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(fresh.data()), fresh.size()),
            CKR_USER_NOT_LOGGED_IN);
}

TEST_F(VtokenTest, InitTokenEmptiesItAndLeavesTheUserPinToTheOfficer) {
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).text(CKA_LABEL, "old");
  CK_OBJECT_HANDLE o = 0;
  // The object is not private, so it can be created without a login; it exists to show that
  // initialising the token removes it.
  ASSERT_EQ(p11()->C_CreateObject(s, t.data(), t.size(), &o), CKR_OK);
  std::string so = VTOKEN_SO_PIN, wrong = "00000000";
  unsigned char label[32];
  // PKCS#11 labels are 32 bytes padded with blanks and carry no terminating zero, hence the fill
  // and the copy of five letters.
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "fresh", 5);
  auto* so_pin = reinterpret_cast<CK_UTF8CHAR_PTR>(so.data());
  // The PIN is right here, but the fixture's session is open. Initialising is refused until it is
  // closed.
  EXPECT_EQ(p11()->C_InitToken(kSlot0, so_pin, so.size(), label), CKR_SESSION_EXISTS);
  ASSERT_EQ(p11()->C_CloseSession(s), CKR_OK);
  EXPECT_EQ(p11()->C_InitToken(kSlot0, reinterpret_cast<CK_UTF8CHAR_PTR>(wrong.data()), wrong.size(), label),
            CKR_PIN_INCORRECT);
  ASSERT_EQ(p11()->C_InitToken(kSlot0, so_pin, so.size(), label), CKR_OK);
  CK_TOKEN_INFO ti = token_info();
  // The sixth character checks that the padding was stored along with the label.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 6), "fresh ");
  EXPECT_EQ(ti.flags & CKF_USER_PIN_INITIALIZED, 0u);
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_TRUE(find(Tmpl().text(CKA_LABEL, "old")).empty());
  // After initialising there is no user PIN at all, so the login fails with a code of its own and
  // not as a wrong PIN.
  EXPECT_EQ(login(s), CKR_USER_PIN_NOT_INITIALIZED);
  // The officer logs in with the PIN that was given to C_InitToken and sets the first user PIN;
  // the user can log in after that.
  ASSERT_EQ(login(s, so, CKU_SO), CKR_OK);
  std::string pin = "2468";
  ASSERT_EQ(p11()->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
  ASSERT_EQ(p11()->C_Logout(s), CKR_OK);
  EXPECT_NE(token_info().flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_EQ(login(s, pin), CKR_OK);
}

TEST_F(VtokenTest, SetPinChangesTheUserPin) {
  std::string old_pin = VTOKEN_USER_PIN, new_pin = "56789";
  // The arguments are deliberately swapped: the new PIN is offered as the current one and must be
  // refused. With the wrong login further down that makes two bad tries, below the three that lock
  // the token.
  EXPECT_EQ(p11()->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(new_pin.data()), new_pin.size(),
                            reinterpret_cast<CK_UTF8CHAR_PTR>(old_pin.data()), old_pin.size()),
            CKR_PIN_INCORRECT);
  ASSERT_EQ(p11()->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(old_pin.data()), old_pin.size(),
                            reinterpret_cast<CK_UTF8CHAR_PTR>(new_pin.data()), new_pin.size()),
            CKR_OK);
  EXPECT_EQ(login(s, old_pin), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(s, new_pin), CKR_OK);
}

TEST_F(VtokenTest, PinLengthsLoginRequirementAndPinPad) {
  ctl("pin-max 0; pin-min ~0");
  // 0 and ~0 are extremes a token may report, ~0 being the value of CK_UNAVAILABLE_INFORMATION.
  // The second pair of commands swaps them, so both fields are seen with both values.
  EXPECT_EQ(token_info().ulMaxPinLen, 0u);
  EXPECT_EQ(token_info().ulMinPinLen, CK_UNAVAILABLE_INFORMATION);
  ctl("pin-max ~0; pin-min 0");
  EXPECT_EQ(token_info().ulMaxPinLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(token_info().ulMinPinLen, 0u);
  // lengths are reported, not enforced: the PIN decides
  EXPECT_EQ(login(s, ""), CKR_PIN_INCORRECT);
  // The control channel reports the length of the PIN that reached the module, so a test can tell
  // an empty PIN from one that was not passed on.
  EXPECT_EQ(ctl("last-pin-len"), "0");
  EXPECT_EQ(login(s), CKR_OK);
  EXPECT_EQ(ctl("last-pin-len"), "4");
  // The refused login counts as well as the accepted one.
  EXPECT_EQ(ctl("calls C_Login"), "2");
  // The next part needs a public session, or creating the private object would prove nothing about
  // the login requirement.
  ASSERT_EQ(p11()->C_Logout(s), CKR_OK);

  EXPECT_NE(token_info().flags & CKF_LOGIN_REQUIRED, 0u);
  ctl("login-required 0");
  EXPECT_EQ(token_info().flags & CKF_LOGIN_REQUIRED, 0u);
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_PRIVATE, true).text(CKA_LABEL, "p");
  CK_OBJECT_HANDLE o = 0;
  // With login not required, a private object can be created and found from a public session,
  // which the token refuses by default.
  EXPECT_EQ(p11()->C_CreateObject(s, t.data(), t.size(), &o), CKR_OK);
  EXPECT_EQ(find(Tmpl().text(CKA_LABEL, "p")).size(), 1u);

  EXPECT_EQ(token_info().flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
  ctl("pinpad refuse");
  EXPECT_NE(token_info().flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
  // With a PIN pad the PIN is typed on the device, so the program passes a null pointer and length
  // 0. "pinpad refuse" plays a user who cancels, "pinpad accept" one who enters the PIN.
  EXPECT_EQ(p11()->C_Login(s, CKU_USER, nullptr, 0), CKR_FUNCTION_CANCELED);
  ctl("pinpad accept");
  EXPECT_EQ(p11()->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(ctl("last-pin-len"), "0");
  EXPECT_EQ(session_state(s), CKS_RW_USER_FUNCTIONS);
}

TEST_F(VtokenTest, SlotCountAndTheTokensSlot) {
  // The usual two calls: the first gets the count, the second fills the list. The second is
  // skipped for 0 slots, where data() may be null and the call would be just another length query.
  auto slots = [](CK_BBOOL present) {
    CK_ULONG n = 0;
    EXPECT_EQ(p11()->C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> v(n);
    if (n > 0) {
      EXPECT_EQ(p11()->C_GetSlotList(present, v.data(), &n), CKR_OK);
    }
    v.resize(n);
    return v;
  };
  EXPECT_EQ(slots(CK_FALSE), std::vector<CK_SLOT_ID>{kSlot0});
  // token-slot counts from 0, so 2 names the third slot, whose ID is kSlot0 + 2.
  ctl("slots 3; token-slot 2");
  EXPECT_EQ(slots(CK_FALSE), (std::vector<CK_SLOT_ID>{kSlot0, kSlot0 + 1, kSlot0 + 2}));
  EXPECT_EQ(slots(CK_TRUE), std::vector<CK_SLOT_ID>{kSlot0 + 2});
  CK_SESSION_INFO si;
  EXPECT_EQ(p11()->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);  // the token moved
  CK_TOKEN_INFO ti;
  EXPECT_EQ(p11()->C_GetTokenInfo(kSlot0, &ti), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(p11()->C_GetTokenInfo(kSlot0 + 2, &ti), CKR_OK);
  // n goes in as the room in the array, 1, and comes back as the number needed, 3.
  CK_ULONG n = 1;
  CK_SLOT_ID one[1];
  EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, one, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 3u);
  ctl("token-slot none");
  // Without a token the list of slots with a token is empty, while the three slots themselves
  // remain.
  EXPECT_TRUE(slots(CK_TRUE).empty());
  EXPECT_EQ(slots(CK_FALSE).size(), 3u);
  ctl("slots 0");
  EXPECT_TRUE(slots(CK_FALSE).empty());
  CK_SLOT_INFO info;
  EXPECT_EQ(p11()->C_GetSlotInfo(kSlot0, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(VtokenTest, MechanismSubset) {
  ctl("mechanisms 0x1200 0x1201");
  CK_ULONG n = 0;
  ASSERT_EQ(p11()->C_GetMechanismList(kSlot0, nullptr, &n), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> m(n);
  ASSERT_EQ(p11()->C_GetMechanismList(kSlot0, m.data(), &n), CKR_OK);
  // 0x1200 and 0x1201 are the standard numbers of these two mechanisms.
  EXPECT_EQ(m, (std::vector<CK_MECHANISM_TYPE>{CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410}));
  CK_MECHANISM_INFO mi;
  EXPECT_EQ(p11()->C_GetMechanismInfo(kSlot0, CKM_GOSTR3410, &mi), CKR_OK);
  // Signing is the sole flag: the token does not offer to verify.
  EXPECT_EQ(mi.flags, CKF_SIGN);
  EXPECT_EQ(p11()->C_GetMechanismInfo(kSlot0, CKM_GOSTR3411, &mi), CKR_MECHANISM_INVALID);
  CK_MECHANISM d = {CKM_GOSTR3411, nullptr, 0};
  // A mechanism outside the subset must be refused in use too, not merely left out of the list.
  EXPECT_EQ(p11()->C_DigestInit(s, &d), CKR_MECHANISM_INVALID);
  ASSERT_EQ(login(s), CKR_OK);
  Tmpl pt;
  // The curve is a valid one for this key size, so the refusal can come from the mechanism alone.
  pt.add(CKA_GOSTR3410_PARAMS, case512().curve);
  CK_MECHANISM g = {VT_CKM_GOSTR3410_512_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE a = 0, b = 0;
  EXPECT_EQ(p11()->C_GenerateKeyPair(s, &g, pt.data(), pt.size(), nullptr, 0, &a, &b), CKR_MECHANISM_INVALID);
  ctl("mechanisms none");
  ASSERT_EQ(p11()->C_GetMechanismList(kSlot0, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ctl("mechanisms all");
  ASSERT_EQ(p11()->C_GetMechanismList(kSlot0, nullptr, &n), CKR_OK);
  // Ten is the full set: two key pair generations, two signatures, two derivations, the key unwrap
  // and three hashes. A mechanism added to the token changes this number.
  EXPECT_EQ(n, 10u);
}

TEST_F(VtokenTest, UnknownCategoryAndCutValue) {
  ASSERT_EQ(login(s), CKR_OK);
  Tmpl cert;
  cert.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).flag(CKA_TOKEN, true)
      .text(CKA_ID, "c1").text(CKA_SUBJECT, "s").text(CKA_VALUE, "0123456789").ulong(CKA_CERTIFICATE_CATEGORY, 1);
  CK_OBJECT_HANDLE c = 0;
  ASSERT_EQ(p11()->C_CreateObject(s, cert.data(), cert.size(), &c), CKR_OK);
  // Makes the token act as one that does not know the certificate category: reading, searching and
  // creating with it are refused by type, although the stored certificate has the attribute.
  ctl("category-unknown 1");
  CK_ULONG cat = 0;
  CK_ATTRIBUTE a = {CKA_CERTIFICATE_CATEGORY, &cat, sizeof cat};
  EXPECT_EQ(p11()->C_GetAttributeValue(s, c, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(p11()->C_FindObjectsInit(s, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  // The refused read left the "unavailable" marker in the length. It has to be the buffer's size
  // again before the attribute can be read below.
  a.ulValueLen = sizeof cat;
  CK_OBJECT_HANDLE o = 0;
  EXPECT_EQ(p11()->C_CreateObject(s, cert.data(), cert.size(), &o), CKR_ATTRIBUTE_TYPE_INVALID);
  ctl("category-unknown 0");
  EXPECT_EQ(p11()->C_GetAttributeValue(s, c, &a, 1), CKR_OK);
  // The value was hidden, not lost, while the knob was on.
  EXPECT_EQ(cat, 1u);

  ctl("cut id=c1 4");
  // The certificate was stored with ten bytes, and the read returns the first four with no error,
  // as a token with a truncated value would.
  EXPECT_EQ(attr(c, CKA_VALUE), Bytes({'0', '1', '2', '3'}));
  ctl("cut id=c1 0");
  // The starting length of 99 cannot be mistaken for an answer: it must be overwritten with 0, and
  // the call still succeeds.
  CK_ATTRIBUTE v = {CKA_VALUE, nullptr, 99};
  EXPECT_EQ(p11()->C_GetAttributeValue(s, c, &v, 1), CKR_OK);
  EXPECT_EQ(v.ulValueLen, 0u);
}

TEST_F(VtokenTest, QueriesAndControlErrors) {
  // The one session is the fixture's.
  EXPECT_EQ(ctl("sessions"), "1");
  CK_SESSION_HANDLE s2 = 0;
  ASSERT_EQ(p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
  EXPECT_EQ(ctl("sessions"), "2");
  EXPECT_EQ(ctl("calls C_Finalize"), "0");
  ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(ctl("sessions"), "0");
  EXPECT_EQ(ctl("calls C_Finalize"), "1");
  // The refused call is counted too, and the counters can be read while the module is not
  // initialised.
  EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(ctl("calls C_Finalize"), "2");
  ASSERT_EQ(p11()->C_Initialize(nullptr), CKR_OK);

  // The control function is called directly here, because the test needs its return code and the
  // limits of its reply buffer.
  auto* control = Module::get().control;
  for (const char* bad : {"bogus", "fail C_Nothing 5", "fail C_Sign x", "slots -1", "pinpad maybe", "cut label=none 1",
                          "insert elsewhere", "mechanisms 0x1", "calls"})
    EXPECT_EQ(control(bad, nullptr, 0), CKR_ARGUMENTS_BAD) << bad;
  char tiny[1];
  // The answer is one digit and its terminating zero, so one byte is not enough.
  EXPECT_EQ(control("sessions", tiny, sizeof tiny), CKR_BUFFER_TOO_SMALL);
  char reply[16];
  EXPECT_EQ(control("slots 2; sessions", reply, sizeof reply), CKR_OK);
  // The setting before the semicolon adds nothing to the reply. The count is 0 because no session
  // was opened after the module was initialised again.
  EXPECT_STREQ(reply, "0");
  // C_Initialize arguments are checked
  CK_C_INITIALIZE_ARGS args = {};
  ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
  // PKCS#11 requires pReserved to be null; any other value must be refused before the module is
  // initialised, so the corrected call below still succeeds.
  args.pReserved = &args;
  EXPECT_EQ(p11()->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args.pReserved = nullptr;
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(p11()->C_Initialize(&args), CKR_OK);
}

// ---- concurrency ----

TEST_F(VtokenTest, TwoThreadsSignAtOnce) {
  NEED_ENGINE();
  ASSERT_EQ(login(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(case256(), pub, priv);
  Bytes point = attr(pub, CKA_VALUE);
  Bytes in(32, 0x42);
  // Both vectors get their full size before the threads start, and each thread writes just its own
  // element, so no lock is needed for the results.
  std::vector<Bytes> last(2);
  std::vector<int> fails(2, 0);
  auto work = [&](int t) {
    // An operation belongs to a session, so each thread opens its own; with a shared one the
    // second C_SignInit could meet the first one's active operation. The login made above covers
    // the new sessions, as it belongs to the token.
    CK_SESSION_HANDLE h = 0;
    if (p11()->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) {
      ++fails[t];
      return;
    }
    for (int i = 0; i < 40; ++i) {
      CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
      Bytes sig(64);
      CK_ULONG n = sig.size();
      // Failures are counted and compared after the join, so the threads make no test assertions
      // of their own, and one bad round does not stop the rest.
      if (p11()->C_SignInit(h, &m, priv) != CKR_OK || p11()->C_Sign(h, in.data(), in.size(), sig.data(), &n) != CKR_OK)
        ++fails[t];
      last[t] = sig;
    }
    p11()->C_CloseSession(h);
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(fails, std::vector<int>({0, 0}));
  // A GOST signature contains a fresh random number, so two signatures of the same input must
  // differ. Equal ones would point to shared state between the threads or a repeated random
  // number.
  EXPECT_NE(last[0], last[1]);
  write_file("t.spki", spki_of(case256(), point));
  write_file("t.in", in);
  for (int t = 0; t < 2; ++t) {
    write_file("t.sig", last[t]);
    EXPECT_EQ(run("openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey t.spki -in t.in -sigfile t.sig"), 0);
  }
}

// ---- pkcs11-tool ----

std::string tool() {
#ifdef VTOKEN_SANITIZE
  // the sanitizer runtime must come first in a program built without it
  return "LD_PRELOAD=" VTOKEN_ASAN_RUNTIME " ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module " VTOKEN_MODULE " ";
#else
  return "pkcs11-tool --module " VTOKEN_MODULE " ";
#endif
}

// The search for the program runs once, and the static keeps the answer for later tests.
bool tool_here() {
  static const bool ok = vorna::test::command_works("command -v pkcs11-tool");
  return ok;
}

// Uses no fixture, because pkcs11-tool loads the module in a process of its own. Knobs set through
// ctl in this process would not reach it, so they are passed in the VTOKEN_CONTROL variable.
TEST(VtokenTool, ListsSlotsTokenAndMechanisms) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "pkcs11-tool cannot load a module built for ThreadSanitizer";
#endif
  if (!tool_here()) VORNA_PEER_MISSING("pkcs11-tool");
  EXPECT_NE(output(tool() + "-I").find("vtoken GOST test token"), std::string::npos);
  std::string slots = output(tool() + "-L");
  EXPECT_NE(slots.find("vtoken slot 0"), std::string::npos) << slots;
  EXPECT_NE(slots.find(VTOKEN_LABEL_A), std::string::npos) << slots;
  EXPECT_NE(slots.find(VTOKEN_SERIAL_A), std::string::npos) << slots;
  std::string mechs = output(tool() + "-M");
  for (const char* m : {"GOSTR3410-KEY-PAIR-GEN", "GOSTR3410-DERIVE", "GOSTR3411", "GOSTR3410-512-KEY-PAIR-GEN"})
    EXPECT_NE(mechs.find(m), std::string::npos) << m << "\n" << mechs;
  // knobs from the environment, for a child process
  std::string moved = output("VTOKEN_CONTROL='slots 2; token-slot 1' " + tool() + "-L");
  // The ID is the first slot's 0x10 plus the position 1. The slot the token left is still listed,
  // as empty.
  EXPECT_NE(moved.find("Slot 1 (0x11)"), std::string::npos) << moved;
  EXPECT_NE(moved.find("Slot 0 (0x10): vtoken slot 0\n  (empty)"), std::string::npos) << moved;
  // The fault hits the first thing a program asks of the module, so the tool must report failure
  // through its exit status.
  EXPECT_NE(run("VTOKEN_CONTROL='fail C_GetFunctionList 0x5' " + tool() + "-L"), 0);
}

TEST(VtokenTool, GeneratesAndListsAKeyPair) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "pkcs11-tool cannot load a module built for ThreadSanitizer";
#endif
  if (!tool_here()) VORNA_PEER_MISSING("pkcs11-tool");
  if (!engine_here()) VORNA_PEER_MISSING("GOST engine");
  // Key generation runs in the tool's own process, and its printed description of the new pair is
  // what the checks below read: the key type, the identifier and the curve's parameters.
  std::string out = output(tool() + "--login --pin " VTOKEN_USER_PIN
                                    " --keypairgen --key-type GOSTR3410-2012-512:A --id 0102 --label pair");
  EXPECT_NE(out.find("Private Key Object; GOSTR3410-2012-512"), std::string::npos) << out;
  EXPECT_NE(out.find("ID:         0102"), std::string::npos) << out;
  EXPECT_NE(out.find("06092a8503070102010201"), std::string::npos) << out;
  // A refused PIN must show in the exit status, and not just as a shorter listing.
  EXPECT_NE(run(tool() + "--login --pin 0000 -O"), 0);
}

}  // namespace
}  // namespace vtoken_test
