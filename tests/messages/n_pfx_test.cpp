// PFX objects: files written with GOST R 34.11-94 key identifiers and read
// by libcrypto and openssl, PSE-wrapped keys, reading flags and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certmodel/finger_print.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pkey.hpp"
#include "messages/n_pfx.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Code;

// Reads the fixture in binary mode so that no byte is translated. A file that can't be opened
// gives an empty vector and no error, so a missing fixture only shows in the checks of the test
// that uses it.
std::vector<unsigned char> pfx_data(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The freeing function is a template argument, not a stored pointer, so the deleter has no state
// and the smart pointers stay the size of a raw pointer. unique_ptr skips the call for null, so a
// failed read can be wrapped directly.
template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using PfxPtr = std::unique_ptr<PFX, Del<PFX, PFX_free>>;
using CertView = std::unique_ptr<CERT, Del<CERT, CERT_free>>;
using CrlView = std::unique_ptr<CRL, Del<CRL, CRL_free>>;
using KeyRec = std::unique_ptr<PKEY, Del<PKEY, PKEY_free>>;
using Buf = std::unique_ptr<BUFFER, Del<BUFFER, BUFFER_free>>;

// The result of the read is wrapped unchecked, so a refusal comes back as a null pointer. Tests
// that skip the null check still notice it, because PFX_add_PKEY refuses a null key and rsa_pfx
// then returns null.
KeyRec rsa_key() {
  const auto der = pfx_data("p12/rsa_key.der");
  return KeyRec(PKEY_read(der.data(), static_cast<int>(der.size()), nullptr, nullptr, 0));
}
CertView rsa_cert() {
  const auto der = pfx_data("p12/rsa.der");
  return CertView(CERT_read(der.data(), static_cast<int>(der.size())));
}

// The key's identifier under the digest md, for comparison with what a file carries. The buffer
// has room for the longest digest, and n tells how much was filled: 32 bytes for EVP_rus_hash, 20
// for EVP_sha1. An empty vector means failure, so check the size before using the result as the
// expected value, or two failures would compare as equal.
std::vector<unsigned char> keyid(EVP_PKEY* key, const EVP_MD* md) {
  unsigned char id[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_PKEY_get_keyid(key, md, id, &n) != 1) return {};
  return {id, id + n};
}
// A null buffer reads as empty, so an absent identifier fails a comparison instead of crashing it.
// Null and zero length look alike here; tests that need true absence compare the pointer itself.
std::vector<unsigned char> bytes(const BUFFER* b) {
  return b == nullptr ? std::vector<unsigned char>{} : std::vector<unsigned char>(b->data, b->data + b->length);
}
// Copies by the stored length, so the name needs no terminating zero. As with bytes, null gives an
// empty result.
std::string text(const BUFFER* b) { return b == nullptr ? "" : std::string(b->data, b->data + b->length); }

// A PFX with the RSA key (shrouded) and its certificate, both named "entry".
PfxPtr rsa_pfx(PKEY* key, CERT* cert) {
  PfxPtr pfx(PFX_new());
  // The password has to come first: PFX_add_PKEY takes none of its own, and a context without one
  // refuses the key. The final 1 makes the certificate carry the key's identifier; with 0 it gets
  // none. The first step that fails ends the chain, and the unfinished object is freed on return.
  if (pfx == nullptr || PFX_set_password(pfx.get(), "secret", 0) != 1 ||
      PFX_add_PKEY(pfx.get(), key, nullptr, "entry") != 1 || PFX_add_CERT(pfx.get(), cert, "entry", 1) != 1)
    return nullptr;
  return pfx;
}

// The leading :: selects libcrypto's own type and functions, as opposed to those of this
// namespace.
struct P12Del {
  void operator()(::PKCS12* p) const { ::PKCS12_free(p); }
};
// Parses the file with libcrypto, so the check doesn't depend on the reader under test. d2i_PKCS12
// advances the pointer it is given, hence the local copy that leaves b->data at the start of the
// buffer. Null means the bytes did not parse; b itself must not be null.
std::unique_ptr<::PKCS12, P12Del> theirs(const BUFFER* b) {
  const unsigned char* p = b->data;
  return std::unique_ptr<::PKCS12, P12Del>(::d2i_PKCS12(nullptr, &p, b->length));
}

TEST(Pfx, DefaultsGiveGostKeyIdsAndSha1Mac) {
  test::RandScope rand;
  KeyRec key = rsa_key();
  CertView cert = rsa_cert();
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert, nullptr);
  PfxPtr pfx = rsa_pfx(key.get(), cert.get());
  ASSERT_NE(pfx, nullptr);
  // libcrypto without its legacy provider reads 3DES, not RC2-40.
  PFX_set_pbe_algs(pfx.get(), NID_pbeWithSHA1And3_KeyTripleDES_CBC, NID_pbeWithSHA1And3_KeyTripleDES_CBC);
  const auto crl_der = pfx_data("crl_rsa_v2.der");
  CrlView crl(CRL_read(crl_der.data(), static_cast<int>(crl_der.size())));
  ASSERT_NE(crl, nullptr);
  ASSERT_EQ(PFX_add_CRL(pfx.get(), crl.get(), "list"), 1);
  Buf file(PFX_get(pfx.get()));
  ASSERT_NE(file, nullptr);

  auto p12 = theirs(file.get());
  ASSERT_NE(p12, nullptr);
  // A length of -1 makes libcrypto measure the password as a C string.
  EXPECT_EQ(::PKCS12_verify_mac(p12.get(), "secret", -1), 1);
  const ::X509_ALGOR* mac_alg = nullptr;
  ::PKCS12_get0_mac(nullptr, &mac_alg, nullptr, nullptr, p12.get());
  // PKCS12_get0_mac sets the algorithm to null when the file has no MacData, so this must hold
  // before the algorithm is taken apart. Both mac_alg and mac_oid are borrowed from p12 and are
  // not freed here.
  ASSERT_NE(mac_alg, nullptr);
  const ::ASN1_OBJECT* mac_oid = nullptr;
  ::X509_ALGOR_get0(&mac_oid, nullptr, nullptr, mac_alg);
  // The final 1 below asks for the dotted form even for an OID libcrypto knows by name, so the
  // text doesn't depend on its name table. The expected value is SHA-1's OID.
  char oid[32];
  ::OBJ_obj2txt(oid, sizeof oid, mac_oid, 1);
  EXPECT_STREQ(oid, "1.3.14.3.2.26");
  ::EVP_PKEY* tkey = nullptr;
  ::X509* tcert = nullptr;
  // libcrypto pairs key and certificate through their equal localKeyIDs.
  ASSERT_EQ(::PKCS12_parse(p12.get(), "secret", &tkey, &tcert, nullptr), 1);
  EXPECT_NE(tkey, nullptr);
  EXPECT_NE(tcert, nullptr);
  ::EVP_PKEY_free(tkey);
  ::X509_free(tcert);

  // Read back: certificate, CRL, key; both IDs the 32-byte RUS-HASH of the key.
  PfxPtr back(PFX_read(file->data, file->length, "secret", 0, nullptr));
  ASSERT_NE(back, nullptr);
  // The count guards the three fixed indexes below. The entries belong to back and are valid only
  // while it lives.
  ASSERT_EQ(stack_num(back->objs), 3);
  const PFX_OBJ* c = stack_value(back->objs, 0);
  const PFX_OBJ* l = stack_value(back->objs, 1);
  const PFX_OBJ* k = stack_value(back->objs, 2);
  EXPECT_EQ(c->type, PFX_OBJ_CERT);
  EXPECT_EQ(l->type, PFX_OBJ_CRL);
  EXPECT_EQ(k->type, PFX_OBJ_PKEY);
  EXPECT_EQ(text(c->name), "entry");
  EXPECT_EQ(text(l->name), "list");
  // The CRL was added with a name only and belongs to no key, so its identifier must be truly
  // absent, not merely empty.
  EXPECT_EQ(l->keyid, nullptr);
  const auto want = keyid(key->key, EVP_rus_hash());
  // Rules out the empty vector that keyid returns on failure, which would otherwise match a
  // missing identifier in both comparisons below.
  ASSERT_EQ(want.size(), 32u);
  EXPECT_EQ(bytes(c->keyid), want);
  EXPECT_EQ(bytes(k->keyid), want);
  const auto* rec = static_cast<const PKEY*>(k->obj);
  EXPECT_EQ(rec->type, 19);
  EXPECT_EQ(BUFFER_cmp(rec->fingerprint, key->fingerprint), 0);

  // The context keeps the bags read: the same file comes back out.
  Buf again(PFX_get(back.get()));
  ASSERT_NE(again, nullptr);
  auto p12b = theirs(again.get());
  ASSERT_NE(p12b, nullptr);
  // No password was set on back, yet the MAC verifies under "secret": the password given to
  // PFX_read also serves when the object is written again.
  EXPECT_EQ(::PKCS12_verify_mac(p12b.get(), "secret", -1), 1);
}

TEST(Pfx, MacSwitchAndDigestChoices) {
  test::RandScope rand;
  KeyRec key = rsa_key();
  CertView cert = rsa_cert();
  PfxPtr pfx = rsa_pfx(key.get(), cert.get());
  ASSERT_NE(pfx, nullptr);
  // Kept so that the refused call below can be shown to leave the earlier choice in place,
  // whatever the default is.
  const EVP_MD* mac = pfx->ctx->mac_md;
  EXPECT_EQ(PFX_set_mac_alg(pfx.get(), NID_RSAEncryption), 0);  // not a digest
  EXPECT_EQ(pfx->ctx->mac_md, mac);
  EXPECT_EQ(PFX_set_keyid_alg(pfx.get(), NID_RSAEncryption), 0);
  EXPECT_EQ(pfx->ctx->keyid_md, EVP_rus_hash());
  // Zero is accepted where a NID that is no digest is refused: it turns the MAC off, and the file
  // written below has no MacData.
  EXPECT_EQ(PFX_set_mac_alg(pfx.get(), 0), 1);
  EXPECT_EQ(PFX_set_mac_alg(nullptr, 0), 0);
  EXPECT_EQ(PFX_set_password(nullptr, "x", 0), 0);
  Buf file(PFX_get(pfx.get()));
  ASSERT_NE(file, nullptr);
  auto p12 = theirs(file.get());
  ASSERT_NE(p12, nullptr);
  EXPECT_EQ(::PKCS12_mac_present(p12.get()), 0);

  // SHA-1 identifiers once chosen: 20 bytes on the certificate pushed after.
  ASSERT_EQ(PFX_set_keyid_alg(pfx.get(), NID_SHA1), 1);
  // Adding the same certificate again makes another entry; duplicates are not merged. It has no
  // name, which tells it apart from the first one when read back.
  ASSERT_EQ(PFX_add_CERT(pfx.get(), cert.get(), nullptr, 1), 1);
  // With 0 as the last argument the certificate is not tied to the key, so it must come back
  // without an identifier.
  ASSERT_EQ(PFX_add_CERT(pfx.get(), cert.get(), "ca", 0), 1);
  Buf second(PFX_get(pfx.get()));
  // The MAC is still switched off, and a plain read without flags accepts such a file.
  PfxPtr back(PFX_read(second->data, second->length, "secret", 0, nullptr));
  ASSERT_NE(back, nullptr);
  // One certificate safe read from its end: the CA copy, the SHA-1 one, the first.
  ASSERT_EQ(stack_num(back->objs), 4);
  EXPECT_EQ(stack_value(back->objs, 0)->keyid, nullptr);
  EXPECT_EQ(text(stack_value(back->objs, 0)->name), "ca");
  EXPECT_EQ(bytes(stack_value(back->objs, 1)->keyid), keyid(key->key, EVP_sha1()));
  EXPECT_EQ(stack_value(back->objs, 1)->name, nullptr);
  // The first certificate keeps its 32-byte identifier: choosing another digest affects later
  // additions, not entries already in the context.
  EXPECT_EQ(bytes(stack_value(back->objs, 2)->keyid).size(), 32u);
}

TEST(Pfx, ReadingFlags) {
  const auto der = pfx_data("p12/rsa_3des.p12");
  // As the container store reads: the MAC unchecked (here spoilt), light
  // keys, shrouded keys kept.
  auto spoilt = der;
  spoilt[spoilt.size() - 20] ^= 1;  // inside the 8-byte salt or the digest of the MacData
  PfxPtr store(PFX_read_ex(spoilt.data(), static_cast<int>(spoilt.size()), "secret", 0, nullptr,
                           PFX_FLAG_NO_MAC_CHECK | PFX_FLAG_LIGHT_KEYS | PFX_FLAG_KEEP_ENCRYPTED));
  // The same bytes fail once the MAC is checked. This shows that the flipped bit matters and that
  // the flag alone let the read above through.
  EXPECT_EQ(PFX_read(spoilt.data(), static_cast<int>(spoilt.size()), "secret", 0, nullptr), nullptr);
  ERR_clear_error();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(stack_num(store->objs), 3);
  const PFX_OBJ* enc = stack_value(store->objs, 2);
  EXPECT_EQ(enc->type, PFX_OBJ_ENCKEY);
  // For this entry type obj is a BUFFER with the still encrypted key, not a PKEY, so the cast
  // depends on the type checked just above. The key has 2048 bits, so its encoding must exceed
  // 1000 bytes; a shorter value would mean a truncated one.
  EXPECT_GT(static_cast<const BUFFER*>(enc->obj)->length, 1000);
  EXPECT_EQ(bytes(enc->keyid).size(), 20u);  // openssl's SHA-1 identifier

  // Light record of an RSA key: type 19, no fingerprint.
  PfxPtr light(PFX_read_ex(der.data(), static_cast<int>(der.size()), "secret", 0, nullptr, PFX_FLAG_LIGHT_KEYS));
  ASSERT_NE(light, nullptr);
  // Without PFX_FLAG_KEEP_ENCRYPTED the shrouded key is decrypted, so obj is a PKEY here.
  const auto* rec = static_cast<const PKEY*>(stack_value(light->objs, 2)->obj);
  EXPECT_EQ(rec->type, 19);
  EXPECT_EQ(rec->bits, 2048);
  EXPECT_EQ(rec->fingerprint, nullptr);
  EXPECT_EQ(rec->key->references, 2);  // the context entry and the record

  // A wrong password fails under the MAC check, with the closing entries.
  ERR_clear_error();
  EXPECT_EQ(PFX_read(der.data(), static_cast<int>(der.size()), "wrong", 0, nullptr), nullptr);
  const auto got = test::codes();
  // At least the MAC failure and the two closing entries must be there, which also makes the index
  // size() - 2 valid.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 2], (Code{ERR_LIB_CADB, CADB_F_PFX_READ, ERR_R_INTERNAL_ERROR}));
  EXPECT_EQ(got.back(), (Code{ERR_LIB_CADB, CADB_F_PFX_READ, CADB_R_NESTED}));
  // Searched for and not indexed, because other entries may stand between the MAC failure and the
  // closing pair.
  EXPECT_NE(std::find(got.begin(), got.end(), Code{ERR_LIB_PKCS12, P12_F_P12_CTX_READ_BIO, PKCS12_R_MAC_VERIFY_FAILURE}),
            got.end());
}

TEST(Pfx, NullAndBadInput) {
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x03};
  // The two entries with which a failed PFX_read ends, oldest first; the comparisons depend on
  // this order.
  const std::vector<Code> read_fail{{ERR_LIB_CADB, CADB_F_PFX_READ, ERR_R_INTERNAL_ERROR},
                                    {ERR_LIB_CADB, CADB_F_PFX_READ, CADB_R_NESTED}};
  ERR_clear_error();
  // A null pointer with a length, and below it a valid pointer with length zero, are both refused
  // with the closing pair alone. The exact comparisons, made without clearing in between, rely on
  // test::codes() emptying the queue.
  EXPECT_EQ(PFX_read(nullptr, 10, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(test::codes(), read_fail);
  EXPECT_EQ(PFX_read(junk, 0, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(test::codes(), read_fail);
  // These bytes do reach the parser, which may queue entries of its own, so only the last two are
  // compared.
  EXPECT_EQ(PFX_read(junk, sizeof junk, nullptr, 0, nullptr), nullptr);
  const auto got = test::codes();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(std::vector<Code>(got.end() - 2, got.end()), read_fail);

  EXPECT_EQ(PFX_get(nullptr), nullptr);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_CADB, CADB_F_PFX_GET, ERR_R_INTERNAL_ERROR},
                                              {ERR_LIB_CADB, CADB_F_PFX_GET, CADB_R_NESTED}}));
  PfxPtr pfx(PFX_new());
  EXPECT_EQ(PFX_add_CERT(pfx.get(), nullptr, "x", 1), 0);
  EXPECT_EQ(PFX_add_CRL(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(PFX_add_PKEY(pfx.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(PFX_add_PKEY_ex(nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  // The add functions queue one entry for each refusal, unlike the pair from PFX_read and PFX_get.
  // The list follows the order of the four calls, and its last two entries are equal because
  // PFX_add_PKEY_ex reports under the same function code as PFX_add_PKEY.
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_CADB, CADB_F_PFX_ADD_CERT, ERR_R_INTERNAL_ERROR},
                                              {ERR_LIB_CADB, CADB_F_PFX_ADD_CRL, ERR_R_INTERNAL_ERROR},
                                              {ERR_LIB_CADB, CADB_F_PFX_ADD_PKEY, ERR_R_INTERNAL_ERROR},
                                              {ERR_LIB_CADB, CADB_F_PFX_ADD_PKEY, ERR_R_INTERNAL_ERROR}}));
  // A key in the clear without any password is refused, nothing pushed.
  KeyRec key = rsa_key();
  EXPECT_EQ(PFX_add_PKEY(pfx.get(), key.get(), nullptr, "k"), 0);
  EXPECT_EQ(pfx->ctx->keys, nullptr);
  // Drops the entry left by the refused key so that it can't reach a later test's comparison.
  ERR_clear_error();
}

// Takes pse_ from the base fixture; the tests use it to wrap keys on adding and to unwrap them on
// reading.
class PfxPse : public test::PseTest {};

TEST_F(PfxPse, WrappedKeyTravelsAndReadsBack) {
  test::RandScope rand;
  KeyRec key(PKEY_generate(388, 0, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  PfxPtr pfx(PFX_new());
  // No password: the wrapped value goes into a plain keyBag.
  ASSERT_EQ(PFX_add_PKEY_ex(pfx.get(), key.get(), pse_, "gost", nullptr, 0), 1);
  // Wrapping must not touch the caller's key: check stays null here, while the keys in the file
  // have it set. This is what allows the same key to be added twice.
  EXPECT_EQ(key->key->key.ecgost->check, nullptr);
  ASSERT_EQ(PFX_add_PKEY_ex(pfx.get(), key.get(), pse_, "shrouded", "pw", -1), 1);
  EXPECT_EQ(key->key->key.ecgost->check, nullptr);
  Buf file(PFX_get(pfx.get()));
  ASSERT_NE(file, nullptr);

  // The keys in the file carry the wrapped value with its check.
  PfxPtr raw(PFX_read_ex(file->data, file->length, "pw", 0, nullptr, PFX_FLAG_NO_MAC_CHECK));
  ASSERT_NE(raw, nullptr) << ::testing::PrintToString(test::codes());
  // Looks at the context's entries and not at objs, because there obj is the EVP_PKEY as read from
  // the file, before any PSE is applied.
  ASSERT_EQ(stack_num(raw->ctx->info), 2);
  for (int i = 0; i < 2; ++i) {
    const auto* k = static_cast<const EVP_PKEY*>(stack_value(raw->ctx->info, i)->obj);
    EXPECT_NE(k->key.ecgost->check, nullptr) << i;
  }

  // With the PSE: full records whose fingerprints are the key's.
  PfxPtr back(PFX_read_ex(file->data, file->length, "pw", 0, pse_, PFX_FLAG_NO_MAC_CHECK));
  // A fingerprint equal to the original's shows that the values were unwrapped, since the read
  // without the PSE above left them wrapped.
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(stack_num(back->objs), 2);
  for (int i = 0; i < 2; ++i) {
    const PFX_OBJ* o = stack_value(back->objs, i);
    const auto* rec = static_cast<const PKEY*>(o->obj);
    EXPECT_EQ(rec->type, 388);
    EXPECT_EQ(BUFFER_cmp(rec->fingerprint, key->fingerprint), 0) << i;
    EXPECT_EQ(bytes(o->keyid), keyid(key->key, EVP_rus_hash()));
  }
  // Keys added later are read first: "gost" then "shrouded" went in, so index 0 is "shrouded".
  EXPECT_EQ(text(stack_value(back->objs, 0)->name), "shrouded");
}

// openssl pkcs12 opens a default PFX file (RC2-40 certificates, 3DES key,
// SHA-1 MAC): the MAC verifies and the key is the one pushed; keytool lists
// the key entry.
TEST(Pfx, OpensslReadsDefaultFile) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::RandScope rand;
  KeyRec key = rsa_key();
  CertView cert = rsa_cert();
  PfxPtr pfx = rsa_pfx(key.get(), cert.get());
  ASSERT_NE(pfx, nullptr);
  Buf file(PFX_get(pfx.get()));
  ASSERT_NE(file, nullptr);
  const std::string dir = testing::TempDir();
  const std::string path = dir + "pfx_default.p12";
  const std::string keyout = dir + "pfx_default_key.der";
  {
    // The inner scope closes the stream, which flushes the file before openssl opens it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(file->data), file->length);
  }
  // The first command decrypts the key and prints it as PEM, the second turns it into DER that can
  // be compared byte for byte. The shell reports the status of the last command, so a failure of
  // the first shows when the second gets no key.
  const std::string cmd = "openssl pkcs12 -in '" + path + "' -legacy -nodes -nocerts -passin pass:secret" +
                          " | openssl pkey -outform DER -out '" + keyout + "'";
  ASSERT_TRUE(test::command_works(cmd.c_str()));
  std::ifstream k(keyout, std::ios::binary);
  const std::vector<unsigned char> got{std::istreambuf_iterator<char>(k), std::istreambuf_iterator<char>()};
  EXPECT_EQ(got, pfx_data("p12/rsa_key.der"));
  // openssl prints the MAC line on stderr, so stderr is merged into the captured output.
  const std::string info = "openssl pkcs12 -info -noout -legacy -passin pass:secret -in '" + path + "' 2>&1";
  std::string out;
  // If popen fails, out stays empty and the search below fails, so the check can't pass unnoticed.
  // Long lines arrive in pieces of up to 511 characters and are joined again by appending.
  if (FILE* f = ::popen(info.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    ::pclose(f);
  }
  EXPECT_NE(out.find("MAC: sha1"), std::string::npos) << out;
  // The JDK pairs key and certificate through the 32-byte identifiers.
  if (test::command_works("keytool -help")) {
    const std::string list = "keytool -list -storetype PKCS12 -storepass secret -keystore '" + path + "' 2>&1";
    std::string listed;
    if (FILE* f = ::popen(list.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f) != nullptr) listed += buf;
      ::pclose(f);
    }
    EXPECT_NE(listed.find("entry, "), std::string::npos) << listed;
    // This entry kind means that keytool found a private key together with its certificate, not a
    // certificate alone.
    EXPECT_NE(listed.find("PrivateKeyEntry"), std::string::npos) << listed;
  } else if (test::peers_required()) {
    // Without keytool the test still passes unless peers are required. ADD_FAILURE doesn't return,
    // so the files below are removed either way.
    ADD_FAILURE() << "keytool missing";
  }
  std::remove(path.c_str());
  std::remove(keyout.c_str());
}

// A PFX of the engine's GOST 2012 key and certificate (read from its file)
// opened by openssl with the GOST engine: the MAC verifies, the key is the
// engine's, the name and the 32-byte identifier are shown.
TEST(Pfx, EngineReadsGostFile) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  test::RandScope rand;
  const auto in = pfx_data("p12/gost2012_256_3des.p12");
  PfxPtr src(PFX_read(in.data(), static_cast<int>(in.size()), "secret", 0, nullptr));
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(stack_num(src->objs), 2);
  // Both pointers are borrowed from src, which has to stay alive until the last use of key near
  // the end of the test.
  auto* cert = static_cast<CERT*>(stack_value(src->objs, 0)->obj);
  auto* key = static_cast<PKEY*>(stack_value(src->objs, 1)->obj);
  PfxPtr pfx(PFX_new());
  ASSERT_EQ(PFX_set_password(pfx.get(), "secret", 0), 1);
  ASSERT_EQ(PFX_add_PKEY(pfx.get(), key, nullptr, "gost"), 1);
  ASSERT_EQ(PFX_add_CERT(pfx.get(), cert, "gost", 1), 1);
  Buf file(PFX_get(pfx.get()));
  ASSERT_NE(file, nullptr);
  const std::string dir = testing::TempDir();
  const std::string path = dir + "pfx_gost.p12";
  const std::string pub = dir + "pfx_gost_pub.der";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(file->data), file->length);
  }
  // The public half is enough to identify the key, and it is compared with a stored DER file.
  const std::string cmd = "openssl pkcs12 -engine gost -legacy -in '" + path +
                          "' -nodes -nocerts -passin pass:secret 2>/dev/null | openssl pkey -engine gost -pubout "
                          "-outform DER -out '" + pub + "'";
  ASSERT_TRUE(test::command_works(cmd.c_str()));
  std::ifstream k(pub, std::ios::binary);
  const std::vector<unsigned char> got{std::istreambuf_iterator<char>(k), std::istreambuf_iterator<char>()};
  EXPECT_EQ(got, pfx_data("p12/gost2012_256_pub.der"));
  const std::string info =
      "openssl pkcs12 -engine gost -info -nodes -legacy -passin pass:secret -in '" + path + "' 2>&1";
  std::string out;
  if (FILE* f = ::popen(info.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    ::pclose(f);
  }
  EXPECT_NE(out.find("MAC: sha1"), std::string::npos) << out;
  EXPECT_EQ(out.find("Mac verify error"), std::string::npos) << out;
  EXPECT_NE(out.find("friendlyName: gost"), std::string::npos) << out;
  std::string id;
  const auto want = keyid(key->key, EVP_rus_hash());
  // Room for two hex digits, a space and the terminating zero.
  char hexid[4];
  for (unsigned char b : want) {
    std::snprintf(hexid, sizeof hexid, "%02X ", b);
    id += hexid;
  }
  // Cuts the trailing space. A 32-byte identifier gives 96 characters, 95 after the cut, in the
  // spacing openssl prints.
  id.pop_back();
  EXPECT_NE(out.find("localKeyID: " + id), std::string::npos) << out;
  std::remove(path.c_str());
  std::remove(pub.c_str());
}

}  // namespace
}  // namespace vorna
