// Registration of the ciphers under their names and aliases, and of the
// PKCS#5 password-based encryption rows.
#include "core/obj.hpp"
#include "publickey/evp_cipher.hpp"
#include "publickey/evp_pbe.hpp"
#include "publickey/evp_sig.hpp"
#include "publickey/names.hpp"

namespace vorna {
namespace {

// The short and long name of the cipher's NID.
void add(const EVP_CIPHER* c) {
  // Either name may be null and is then skipped, so a cipher whose nid has neither name ends up
  // unregistered, and no error is raised.
  const char* sn = OBJ_nid2sn(c->nid);
  const char* ln = OBJ_nid2ln(c->nid);
  if (sn != nullptr) OBJ_NAME_add(sn, OBJ_NAME_TYPE_CIPHER_METH, c);
  if (ln != nullptr) OBJ_NAME_add(ln, OBJ_NAME_TYPE_CIPHER_METH, c);
}

// The alias is tied to the short name of the nid, not to a method pointer, so the nid has to be
// one that the object table can name.
void alias(int nid, const char* name) { EVP_add_cipher_alias(OBJ_nid2sn(nid), name); }

}  // namespace

// Nothing is returned and no result of a registration is looked at, so a caller learns of a
// missing cipher when it looks the name up.
void Corvel_add_all_ciphers() {
  add(EVP_des_cfb());
  add(EVP_des_ede_cfb());
  add(EVP_des_ede3_cfb());
  add(EVP_des_ofb());
  add(EVP_des_ede_ofb());
  add(EVP_des_ede3_ofb());
  add(EVP_desx_cbc());
  // A bare family name stands for the CBC mode here, as with DES, DES3, RC2, BF and CAST below.
  // Pointing one at another mode would change what callers get who ask by that name.
  alias(NID_DESX_CBC, "DESX");
  alias(NID_DESX_CBC, "desx");
  add(EVP_des_cbc());
  alias(NID_DES_CBC, "DES");
  alias(NID_DES_CBC, "des");
  add(EVP_des_ede_cbc());
  add(EVP_des_ede3_cbc());
  alias(NID_DES_EDE3_CBC, "DES3");
  alias(NID_DES_EDE3_CBC, "des3");
  alias(NID_DES_EDE3_CBC, "3DES-WRAP");
  add(EVP_des_ecb());
  add(EVP_des_ede());
  add(EVP_des_ede3());

  add(EVP_rc4());
  add(EVP_rc4_40());

  // IDEA is not offered (this libcrypto has none).

  add(EVP_rc2_ecb());
  add(EVP_rc2_cfb());
  add(EVP_rc2_ofb());
  add(EVP_rc2_cbc());
  // The 40 and 64 variants get their own names, while the aliases RC2 and rc2 below stay with
  // NID_RC2_CBC.
  add(EVP_rc2_40_cbc());
  add(EVP_rc2_64_cbc());
  alias(NID_RC2_CBC, "RC2");
  alias(NID_RC2_CBC, "rc2");

  add(EVP_bf_ecb());
  add(EVP_bf_cfb());
  add(EVP_bf_ofb());
  add(EVP_bf_cbc());
  alias(NID_BF_CBC, "BF");
  alias(NID_BF_CBC, "bf");
  alias(NID_BF_CBC, "blowfish");

  add(EVP_cast5_ecb());
  add(EVP_cast5_cfb());
  add(EVP_cast5_ofb());
  add(EVP_cast5_cbc());
  alias(NID_CAST5_CBC, "CAST");
  alias(NID_CAST5_CBC, "cast");
  alias(NID_CAST5_CBC, "CAST-cbc");
  alias(NID_CAST5_CBC, "cast-cbc");

  // RC5 is not offered either.

  add(EVP_rus_ecb());
  alias(NID_RUS_CHANGE, "rus-ecb");
  alias(NID_RUS_CHANGE, "rus-simple");
  add(EVP_rus_gamma());
  add(EVP_rus_gfb());
  // These three spellings lead to one nid. The variant with NID_RUS_GAMMAR_CP is a separate cipher
  // and has its own alias, rus-cfb.
  alias(NID_RUS_GAMMAR, "rus-gfb");
  alias(NID_RUS_GAMMAR, "rus-gamma-fb");
  alias(NID_RUS_GAMMAR, "rus-gamma-r");
  add(EVP_cp_gost28147_89_cfb());
  alias(NID_RUS_GAMMAR_CP, "rus-cfb");
  add(EVP_tc26_gost28147_89_cfb());

  add(EVP_aes_128_cbc());
  add(EVP_aes_256_cbc());
}

// Each row ties an algorithm NID to a cipher, a digest and the function that turns a password into
// key and IV.
void PKCS5_PBE_add() {
  // NIDs 9 and 168 need MD2, which is not offered.
  EVP_PBE_alg_add(NID_pbeWithMD5AndDES_CBC, EVP_des_cbc(), EVP_md5(), PKCS5_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithSHA1AndDES_CBC, EVP_des_cbc(), EVP_sha1(), PKCS5_PBE_keyivgen);
  // PKCS#5 v1.5 derives 16 bytes, 8 for the key and 8 for the IV, so the RC2 rows take the 64-bit
  // variant and not EVP_rc2_cbc.
  EVP_PBE_alg_add(NID_pbeWithMD5AndRC2_CBC, EVP_rc2_64_cbc(), EVP_md5(), PKCS5_PBE_keyivgen);
  EVP_PBE_alg_add(NID_pbeWithSHA1AndRC2_CBC, EVP_rc2_64_cbc(), EVP_sha1(), PKCS5_PBE_keyivgen);
  // PBES2 names its cipher and key derivation in the algorithm parameters, so the row has neither
  // to offer and leaves both to the key generator.
  EVP_PBE_alg_add(NID_PBES2, nullptr, nullptr, PKCS5_v2_PBE_keyivgen);
}

}  // namespace vorna
