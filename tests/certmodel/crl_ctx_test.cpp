// CRL_CTX: one source at a time, reads that replace the view, the getters'
// malloc'd texts and their failures; LDAP_CTX and CRL_VAL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "certmodel/crl.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/crl_view_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;

// Copies a getter's malloc'd text and frees the original, so a getter can be called inside an
// assertion without leaking. A null result becomes "(null)" and shows up as a mismatch instead of
// a crash; free accepts null.
std::string take(char* text) {
  std::string s = text != nullptr ? text : "(null)";
  std::free(text);
  return s;
}

TEST(CrlCtx, SourcesAndReads) {
  test::CrlCtxPtr ctx(CRL_CTX_new());
  ASSERT_TRUE(ctx);
  int len = 0;
  EXPECT_EQ(CRL_CTX_get_issuer_ex(ctx.get(), nullptr, &len, 0), 0);  // nothing read yet
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(66, CADB_F_CRL_CTX, 12)});
  EXPECT_EQ(CRL_CTX_read(ctx.get()), 0);  // no source
  // codes() empties the queue as it reports it, so this is the read's own entry and not the
  // getter's entry seen above.
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(66, CADB_F_CRL_CTX, 12)});
  ASSERT_EQ(CRL_CTX_set_path(ctx.get(), test::view_path("revoke_rsa.pem").c_str()), 1);
  ASSERT_EQ(CRL_CTX_read(ctx.get()), 1);
  ASSERT_NE(CRL_CTX_get_crl(ctx.get()), nullptr);
  EXPECT_EQ(CRL_CTX_get_crl(ctx.get())->revoked_count, 3);
  // A buffer clears the path; the next read takes the buffer.
  const Bytes der = test::data_bytes("crl_gost512_v2.der");
  ASSERT_EQ(CRL_CTX_set_buffer(ctx.get(), der.data(), static_cast<int>(der.size())), 1);
  EXPECT_EQ(ctx->path, nullptr);
  EXPECT_EQ(CRL_CTX_get_crl(ctx.get())->revoked_count, 3);  // setting keeps the view
  ASSERT_EQ(CRL_CTX_read(ctx.get()), 1);
  // The count moves from 3 to 4 at the read, not at the set call: the view is replaced when the
  // new source is decoded.
  EXPECT_EQ(CRL_CTX_get_crl(ctx.get())->revoked_count, 4);
  EXPECT_EQ(CRL_CTX_get_version(ctx.get()), 1);
  // A failed read leaves no view.
  const Bytes junk = {1, 2, 3};
  // Setting a buffer does not judge its bytes, so junk is accepted here and refused by the read.
  ASSERT_EQ(CRL_CTX_set_buffer(ctx.get(), junk.data(), 3), 1);
  EXPECT_EQ(CRL_CTX_read(ctx.get()), 0);
  EXPECT_EQ(test::codes().back(), Code(66, CADB_F_CRL_CTX, 66));
  EXPECT_EQ(CRL_CTX_get_crl(ctx.get()), nullptr);
  EXPECT_EQ(CRL_CTX_get_version(ctx.get()), -1);
  EXPECT_EQ(CRL_CTX_get_issuer(ctx.get(), 1), nullptr);
  // Three getters ran without a view but two entries are queued, so one of them reports through
  // its return value alone.
  EXPECT_EQ(test::codes(), (std::vector<Code>{Code(66, CADB_F_CRL_CTX, 12), Code(66, CADB_F_CRL_CTX, 12)}));
  // A path that does not read.
  ASSERT_EQ(CRL_CTX_set_path(ctx.get(), "/nonexistent/vorna.crl"), 1);
  // The path has taken the buffer's place: setting either source clears the other.
  EXPECT_EQ(ctx->buffer, nullptr);
  EXPECT_EQ(CRL_CTX_read(ctx.get()), 0);
  EXPECT_EQ(test::codes().back(), Code(66, CADB_F_CRL_CTX, 12));
  ASSERT_EQ(CRL_CTX_set_path(ctx.get(), nullptr), 1);
  EXPECT_EQ(CRL_CTX_get_crl(nullptr), nullptr);
}

TEST(CrlCtx, Getters) {
  test::CrlCtxPtr ctx(CRL_CTX_new());
  const Bytes pem = test::view_file("revoke_gost256.pem");
  ASSERT_EQ(CRL_CTX_set_buffer(ctx.get(), pem.data(), static_cast<int>(pem.size())), 1);
  ASSERT_EQ(CRL_CTX_read(ctx.get()), 1);
  // The second argument picks the form: 0 gives the dotted identifier, 1 the long name.
  EXPECT_EQ(take(CRL_CTX_get_signature_algorithm(ctx.get(), 0)), "1.2.643.7.1.1.3.2");
  EXPECT_EQ(take(CRL_CTX_get_signature_algorithm(ctx.get(), 1)),
            std::string(OBJ_nid2ln(NID_id_tc26_signwithdigest_gost3410_12_256)));
  // As openssl crl -issuer -nameopt compat prints it.
  EXPECT_EQ(take(CRL_CTX_get_issuer(ctx.get(), 1)), "/CN=crl test gost256/O=vorna/INN=007700000001");
  EXPECT_NE(take(CRL_CTX_get_issuer(ctx.get(), 0)).find("CN=crl test gost256"), std::string::npos);
  EXPECT_EQ(test::codes(), std::vector<Code>{});
  // Times as openssl crl -lastupdate -nextupdate prints them.
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  std::string out;
  ASSERT_EQ(test::view_run("openssl crl -in '" + test::view_path("revoke_gost256.pem") + "' -noout -lastupdate -nextupdate",
                           &out),
            0);
  // Rebuilt in openssl's two-line layout, so both texts must match to the byte, day padding and
  // zone included.
  EXPECT_EQ("lastUpdate=" + take(CRL_CTX_get_this_update(ctx.get())) + "\nnextUpdate=" +
                take(CRL_CTX_get_next_update(ctx.get())) + "\n",
            out);

  // Without nextUpdate: NULL and nothing queued.
  const Bytes empty = test::libcrypto_empty_crl();
  // The context still holds a view with a nextUpdate, so the null below also shows that the old
  // time does not survive a read.
  ASSERT_EQ(CRL_CTX_set_buffer(ctx.get(), empty.data(), static_cast<int>(empty.size())), 1);
  ASSERT_EQ(CRL_CTX_read(ctx.get()), 1);
  EXPECT_EQ(CRL_CTX_get_next_update(ctx.get()), nullptr);
  EXPECT_EQ(test::codes(), std::vector<Code>{});
  EXPECT_EQ(CRL_CTX_get_version(ctx.get()), 0);
  EXPECT_EQ(CRL_CTX_get_signature_algorithm(nullptr, 1), nullptr);
  // A missing context queues an entry while a missing nextUpdate does not; the queue is what tells
  // the failure from the absent field.
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(66, CADB_F_CRL_CTX, 12)});
}

TEST(LdapCtx, HostAndPort) {
  test::Ptr<LDAP_CTX, LDAP_CTX_free> ctx(LDAP_CTX_new());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(LDAP_CTX_set_host(ctx.get(), "ldap.example.org", 389), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(ctx->host->data), "ldap.example.org");
  ASSERT_EQ(LDAP_CTX_set_host(ctx.get(), "other", 0), 1);
  EXPECT_EQ(ctx->port, 389);  // 0 keeps the port
  // A null host clears the stored one, unlike port 0, which leaves the stored port alone.
  ASSERT_EQ(LDAP_CTX_set_host(ctx.get(), nullptr, 636), 1);
  EXPECT_EQ(ctx->host, nullptr);
  EXPECT_EQ(ctx->port, 636);
  EXPECT_EQ(LDAP_CTX_set_host(nullptr, "x", 1), 0);
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(66, CADB_F_LDAP_CTX_SET_HOST, 12)});
  CRL_VAL* v = CRL_VAL_new();
  ASSERT_NE(v, nullptr);
  // The block now belongs to v and no other pointer to it is kept, so if CRL_VAL_free did not
  // release it, only a leak checker would notice.
  v->first = std::malloc(8);
  CRL_VAL_free(v);
  CRL_VAL_free(nullptr);
}

}  // namespace
}  // namespace vorna
