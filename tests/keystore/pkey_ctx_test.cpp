// The private-key context: setters, the file method's read and write, the
// password rules, the PSE-sealed form and the token method's selection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj.hpp"
#include "keystore/pse_record.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Buf;
using test::Bytes;
using test::Code;
using test::codes;
using test::PkeyCtx;
using test::PkeyRec;

bool has_code(const std::vector<Code>& q, const Code& c) { return std::find(q.begin(), q.end(), c) != q.end(); }

TEST(PkeyCtx, NullContextFailsEverySetterAndOperation) {
  ERR_clear_error();
  EXPECT_EQ(PKEY_CTX_set_buffer(nullptr, nullptr, 0), 0);
  EXPECT_EQ(PKEY_CTX_set_path(nullptr, "x"), 0);
  EXPECT_EQ(PKEY_CTX_set_PSE(nullptr, nullptr), 0);
  EXPECT_EQ(PKEY_CTX_set_passwd(nullptr, nullptr, 0), 0);
  EXPECT_EQ(PKEY_CTX_set_flags(nullptr, 1), 0);
  EXPECT_EQ(PKEY_CTX_read(nullptr), 0);
  EXPECT_EQ(PKEY_CTX_write(nullptr, 1, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 350, 12}, {66, 351, 12}, {66, 354, 12}, {66, 352, 12}, {66, 369, 12},
                                        {66, 366, 12}, {66, 368, 12}}));
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(PKEY_CTX_generate_key_pair(nullptr, 271, 0), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(PKEY_CTX_get_pkey(nullptr), nullptr);
  PKEY_CTX_free(nullptr);
  ERR_clear_error();
}

TEST(PkeyCtx, PathAndBufferClearEachOther) {
  PkeyCtx ctx(PKEY_CTX_new());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->tag, 0x474ED428u);
  EXPECT_EQ(ctx->method, PKEY_CTX_get_default_method());
  EXPECT_STREQ(ctx->method->name, "PKEY_CTX default method");
  const unsigned char data[] = {1, 2, 0, 3};
  ASSERT_EQ(PKEY_CTX_set_buffer(ctx.get(), data, 4), 1);
  ASSERT_EQ(ctx->buffer->length, 4);
  ASSERT_EQ(PKEY_CTX_set_path(ctx.get(), "/tmp/k.der"), 1);
  EXPECT_EQ(ctx->buffer, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(ctx->path->data), "/tmp/k.der");
  ASSERT_EQ(PKEY_CTX_set_buffer(ctx.get(), data, -1), 1);  // up to the first zero byte
  EXPECT_EQ(ctx->path, nullptr);
  EXPECT_EQ(ctx->buffer->length, 2);
  ASSERT_EQ(PKEY_CTX_set_buffer(ctx.get(), nullptr, 0), 1);
  EXPECT_EQ(ctx->buffer, nullptr);
}

TEST(PkeyCtx, TokenPseSelectsTheTokenMethodAndANullPathKeepsIt) {
  PkeyCtx ctx(PKEY_CTX_new());
  PSE* pse = PSE_new();
  ASSERT_NE(pse, nullptr);
  pse->path = strdup("pkcs11:softhsm2:0");
  const int refs = pse->references;
  ASSERT_EQ(PKEY_CTX_set_PSE(ctx.get(), pse), 1);
  EXPECT_EQ(pse->references, refs + 1);
  EXPECT_EQ(ctx->method, PKEY_CTX_pkcs11_method());
  ASSERT_EQ(PKEY_CTX_set_path(ctx.get(), "/tmp/a"), 1);
  EXPECT_EQ(ctx->method, PKEY_CTX_pkcs11_method());  // the PSE decides, whatever the order
  ASSERT_EQ(PKEY_CTX_set_path(ctx.get(), nullptr), 1);
  EXPECT_EQ(ctx->path, nullptr);
  EXPECT_EQ(ctx->method, PKEY_CTX_pkcs11_method());
  EXPECT_EQ(PKEY_CTX_read(ctx.get()), 0);  // the token slots fail until the token layer fills them
  ERR_clear_error();
  ASSERT_EQ(PKEY_CTX_set_PSE(ctx.get(), nullptr), 1);
  EXPECT_EQ(pse->references, refs);
  EXPECT_EQ(ctx->method, PKEY_CTX_get_default_method());
  PSE_free(pse);
}

TEST(PkeyCtx, ReadWithoutSourceFails) {
  ERR_clear_error();
  PkeyCtx ctx(PKEY_CTX_new());
  EXPECT_EQ(PKEY_CTX_read(ctx.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 343, 12}, {66, 366, 66}}));
  PSE* pse = PSE_new();
  ASSERT_EQ(PKEY_CTX_set_PSE(ctx.get(), pse), 1);  // a PSE without a path
  PSE_free(pse);
  EXPECT_EQ(PKEY_CTX_read(ctx.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 343, 12}, {66, 366, 66}}));
  ASSERT_EQ(PKEY_CTX_set_path(ctx.get(), "/nonexistent/key.der"), 1);
  EXPECT_EQ(PKEY_CTX_read(ctx.get()), 0);
  EXPECT_TRUE(has_code(codes(), Code{66, 343, 12}));
  EXPECT_EQ(PKEY_CTX_write(ctx.get(), 1, 0), 0);  // no key held
  EXPECT_TRUE(has_code(codes(), Code{66, 367, 12}));
}

// Engine- and openssl-made keys read with the expected record type.
TEST(PkeyCtx, ReadsStockKeysAsTheirRecordType) {
  struct Case {
    const char* file;
    const char* pass;
    int type;
  } cases[] = {
      {"evp_pkey_rsa.der", nullptr, 19},     {"pem/rsa_des3.pem", "secret12", 19}, {"pem/rsa.p8.pem", nullptr, 19},
      {"evp_pkey_dsa.der", nullptr, 116},    {"pem/dsa.p8.pem", nullptr, 116},     {"pem/rsa_p8_des3.der", "secret12", 19},
  };
  test::RandScope rnd;
  for (const auto& c : cases) {
    PkeyCtx ctx(PKEY_CTX_new());
    ASSERT_EQ(PKEY_CTX_set_path(ctx.get(), (std::string(VORNA_TEST_DATA) + "/" + c.file).c_str()), 1);
    if (c.pass != nullptr)
      PKEY_CTX_set_passwd(ctx.get(), reinterpret_cast<const unsigned char*>(c.pass), -1);
    ASSERT_EQ(PKEY_CTX_read(ctx.get()), 1) << c.file;
    PKEY* k = PKEY_CTX_get_pkey(ctx.get());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type, c.type) << c.file;
    EXPECT_EQ(k->bits, EVP_PKEY_bits(k->key));
    ASSERT_NE(k->fingerprint, nullptr);
    EXPECT_EQ(k->fingerprint->length, 32);
    ERR_clear_error();  // the reader leaves the entries of the forms it tried first
  }
}

TEST(PkeyCtx, AFailedSecondReadLeavesNoKey) {
  PkeyCtx ctx(PKEY_CTX_new());
  const Bytes der = test::data_file("evp_pkey_rsa.der");
  ASSERT_EQ(PKEY_CTX_set_buffer(ctx.get(), der.data(), static_cast<int>(der.size())), 1);
  ASSERT_EQ(PKEY_CTX_read(ctx.get()), 1);
  PKEY* first = PKEY_CTX_get_pkey(ctx.get());
  CRYPTO_add(&first->references, 1, CRYPTO_LOCK_X509_PKEY);
  ASSERT_EQ(PKEY_CTX_read(ctx.get()), 1);
  EXPECT_NE(PKEY_CTX_get_pkey(ctx.get()), first);
  EXPECT_EQ(test::bytes_of(PKEY_CTX_get_pkey(ctx.get())->fingerprint), test::bytes_of(first->fingerprint));
  PKEY_free(first);
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  ASSERT_EQ(PKEY_CTX_set_buffer(ctx.get(), junk, 5), 1);
  EXPECT_EQ(PKEY_CTX_read(ctx.get()), 0);
  EXPECT_EQ(PKEY_CTX_get_pkey(ctx.get()), nullptr);
  ERR_clear_error();
}

struct WriteCase {
  int type;
  int format;
  bool password;
};

std::string write_name(const ::testing::TestParamInfo<WriteCase>& i) {
  return "t" + std::to_string(i.param.type) + (i.param.format == 2 ? "_pem" : "_der") +
         (i.param.password ? "_pass" : "_plain");
}

class PkeyCtxWrite : public ::testing::TestWithParam<WriteCase> {};

// Generate, write PKCS#8 to a file, read it back through a second context:
// the same public key; a password with a zero byte round-trips.
TEST_P(PkeyCtxWrite, RoundTripsThroughAFile) {
  test::RandScope rnd;
  const WriteCase c = GetParam();
  const std::string dir = test::temp_dir("write");
  const std::string path = dir + "/k.bin";
  const unsigned char pass[] = {'p', 0, 'w', 0xD0, 0xB9};
  PkeyCtx w(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CTX_generate_key_pair(w.get(), c.type, c.type == 19 ? 1024 : 0), 1);
  ASSERT_EQ(PKEY_CTX_set_path(w.get(), path.c_str()), 1);
  if (c.password) {
    ASSERT_EQ(PKEY_CTX_set_passwd(w.get(), pass, sizeof pass), 1);
  }
  ASSERT_EQ(PKEY_CTX_write(w.get(), c.format, 0), 1) << test::codes().size();
  PkeyCtx r(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CTX_set_path(r.get(), path.c_str()), 1);
  if (c.password) {
    EXPECT_EQ(PKEY_CTX_read(r.get()), 0);  // no password: no key
    ERR_clear_error();
    ASSERT_EQ(PKEY_CTX_set_passwd(r.get(), pass, sizeof pass), 1);
  }
  ASSERT_EQ(PKEY_CTX_read(r.get()), 1);
  if (c.format == 2) ERR_clear_error();  // the reader keeps the entries of the DER forms it tried first
  EXPECT_EQ(PKEY_CTX_get_pkey(r.get())->type, c.type);
  EXPECT_EQ(test::spki_of(PKEY_CTX_get_pkey(r.get())->key), test::spki_of(PKEY_CTX_get_pkey(w.get())->key));
  EXPECT_EQ(test::bytes_of(PKEY_CTX_get_pkey(r.get())->fingerprint),
            test::bytes_of(PKEY_CTX_get_pkey(w.get())->fingerprint));
  if (c.type != 19) {
    EXPECT_TRUE(test::signs(PKEY_CTX_get_pkey(r.get())->key));
  }
  const Bytes text = test::file_bytes(path);
  if (c.format == 2) {
    const std::string head(text.begin(), text.begin() + 40);
    EXPECT_EQ(head.rfind(c.password ? "-----BEGIN ENCRYPTED PRIVATE KEY-----" : "-----BEGIN PRIVATE KEY-----", 0), 0u);
  }
  EXPECT_TRUE(codes().empty());
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, PkeyCtxWrite,
                         ::testing::Values(WriteCase{271, 1, false}, WriteCase{271, 2, true}, WriteCase{388, 1, true},
                                           WriteCase{388, 2, false}, WriteCase{389, 1, true}, WriteCase{19, 2, true}),
                         write_name);

// A key in a PSE directory is read from, and written to, its key file.
TEST(PkeyCtx, ADirectoryPathUsesItsKeyFile) {
  test::RandScope rnd;
  const std::string dir = test::temp_dir("dir");
  std::filesystem::create_directories(dir + "/keys");
  PkeyCtx w(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CTX_generate_key_pair(w.get(), 388, 419), 1);
  ASSERT_EQ(PKEY_CTX_set_path(w.get(), dir.c_str()), 1);
  ASSERT_EQ(PKEY_CTX_write(w.get(), 1, 0), 1);
  const auto st = std::filesystem::status(dir + "/keys/00000001.key");
  EXPECT_EQ(st.type(), std::filesystem::file_type::regular);
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  PkeyCtx r(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CTX_set_path(r.get(), dir.c_str()), 1);
  ASSERT_EQ(PKEY_CTX_read(r.get()), 1);
  EXPECT_TRUE(test::signs(PKEY_CTX_get_pkey(r.get())->key));
  std::filesystem::remove_all(dir);
}

int device_absent(const char*, void*) { return 0; }

// A token path whose device is absent fails before the method runs.
TEST(PkeyCtx, AnAbsentDeviceFailsReadAndWriteBeforeTheMethod) {
  test::RandScope rnd;
  PkeyCtx ctx(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CTX_generate_key_pair(ctx.get(), 388, 0), 1);
  ASSERT_EQ(PKEY_CTX_set_path(ctx.get(), "pkcs11:vorna_absent_module:0/key"), 1);
  ASSERT_EQ(PKEY_CTX_set_device_callback(ctx.get(), device_absent), 1);
  ERR_clear_error();
  EXPECT_EQ(PKEY_CTX_write(ctx.get(), 1, 0), 0);
  EXPECT_TRUE(has_code(codes(), Code{66, 368, 12}));
  EXPECT_EQ(PKEY_CTX_read(ctx.get()), 0);
  const auto q = codes();
  EXPECT_TRUE(has_code(q, Code{66, 366, 12}));
  EXPECT_FALSE(has_code(q, Code{66, 343, 12}));  // the method did not run
  EXPECT_NE(PKEY_CTX_get_pkey(ctx.get()), nullptr);
}

TEST(PkeyCtx, TraditionalFormOfCryptoProAndTc26KeysIsRefused) {
  test::RandScope rnd;
  for (int type : {271, 388, 389}) {
    PkeyRec k(PKEY_generate(type, 0, nullptr, nullptr));
    ASSERT_NE(k, nullptr);
    for (int format : {1, 2}) {
      EXPECT_EQ(PKEY_get(k.get(), format, 1, nullptr, nullptr, 0), nullptr);
      const auto q = codes();
      ASSERT_FALSE(q.empty());
      EXPECT_EQ(std::get<0>(q[0]), 13);
      EXPECT_EQ(std::get<2>(q[0]), 153);
      EXPECT_EQ(q.back(), (Code{66, 367, 66}));
    }
  }
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The PBES2 cipher follows the key type: RUS-GAMMAR (174) for the CryptoPro
// and GOST R 34.10-94 kinds, DES-EDE3-CBC (44) for the others, 2048
// iterations each.
TEST(PkeyCtx, EncryptedPkcs8CipherFollowsTheKeyType) {
  test::RandScope rnd;
  const Bytes iter2048 = {0x02, 0x02, 0x08, 0x00};
  const unsigned char pass[] = "pw";
  for (auto [type, cipher] : {std::pair{271, 174}, std::pair{181, 174}, std::pair{388, 44}, std::pair{389, 44},
                              std::pair{116, 44}}) {
    PkeyRec k(PKEY_generate(type, 0, nullptr, nullptr));
    ASSERT_NE(k, nullptr);
    Buf enc(PKEY_get(k.get(), 1, 0, nullptr, pass, 2));
    ASSERT_NE(enc, nullptr);
    const ASN1_OBJECT* o = OBJ_nid2obj(cipher);
    ASSERT_NE(o, nullptr);
    const Bytes der = test::bytes_of(enc.get());
    EXPECT_TRUE(contains(der, Bytes(o->data, o->data + o->length))) << type;
    EXPECT_TRUE(contains(der, iter2048)) << type;
  }
}

int long_answer(char*, int size, int, void*) { return size + 1; }
int rwflag_seen = -1;
int size_seen = 0;
int record_answer(char* buf, int size, int rwflag, void*) {
  rwflag_seen = rwflag;
  size_seen = size;
  std::memcpy(buf, "abc", 3);
  return 3;
}

TEST(PkeyCtx, WriteCallbackGetsTheLargeBufferAndAnOverlongAnswerFails) {
  test::RandScope rnd;
  PkeyRec k(PKEY_generate(388, 0, nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  for (int form : {0, 1}) {
    EXPECT_EQ(PKEY_get_cb(k.get(), 2, form, nullptr, long_answer, nullptr), nullptr);
    ERR_clear_error();
  }
  Buf out(PKEY_get_cb(k.get(), 1, 0, nullptr, record_answer, nullptr));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(rwflag_seen, 1);
  EXPECT_EQ(size_seen, 4096);
  const unsigned char abc[] = {'a', 'b', 'c'};
  PkeyRec back(PKEY_read(out->data, out->length, nullptr, abc, 3));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(test::bytes_of(back->fingerprint), test::bytes_of(k->fingerprint));
}

// With a PSE attached the file holds the sealed value: it reads only with
// the PSE, and the key in memory still signs after the write.
class PkeyCtxPse : public test::PseTest {};

TEST_F(PkeyCtxPse, APseBoundWriteStoresTheSealedFormAndTheKeyStillSigns) {
  test::RandScope rnd;
  const std::string dir = test::temp_dir("pse");
  const std::string path = dir + "/k.der";
  PkeyCtx w(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CTX_set_PSE(w.get(), pse_), 1);
  ASSERT_EQ(PKEY_CTX_generate_key_pair(w.get(), 271, 284), 1);
  ASSERT_EQ(PKEY_CTX_set_path(w.get(), path.c_str()), 1);
  ASSERT_EQ(PKEY_CTX_write(w.get(), 1, 0), 1);
  EXPECT_TRUE(test::signs(PKEY_CTX_get_pkey(w.get())->key));
  const Bytes file = test::file_bytes(path);
  Buf bare(PKEY_get(PKEY_CTX_get_pkey(w.get()), 1, 0, nullptr, nullptr, 0));
  ASSERT_NE(bare, nullptr);
  EXPECT_NE(test::bytes_of(bare.get()), file);  // the private value is stored sealed
  ERR_clear_error();
  PkeyCtx r(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CTX_set_PSE(r.get(), pse_), 1);
  ASSERT_EQ(PKEY_CTX_set_path(r.get(), path.c_str()), 1);
  ASSERT_EQ(PKEY_CTX_read(r.get()), 1);
  EXPECT_EQ(test::bytes_of(PKEY_CTX_get_pkey(r.get())->fingerprint),
            test::bytes_of(PKEY_CTX_get_pkey(w.get())->fingerprint));
  EXPECT_TRUE(test::signs(PKEY_CTX_get_pkey(r.get())->key));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorna
