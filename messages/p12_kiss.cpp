// The one-call PKCS#12 functions: a file of one key, its certificate and CA
// certificates, and the reverse.
#include <cstring>
#include <memory>

#include "certmodel/x_all_x509.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/pkcs12.hpp"

namespace vorna {

namespace {

// Builds and reads PKCS#12 files in one call. Creation puts the certificates in an encrypted safe
// and the separately encrypted key in a plain data safe, and ties the key to its certificate by a
// shared localKeyID. Parsing checks the MAC first, then walks safes, bags and nested bags while
// one ParseState carries the output slots and the reference ID through the recursion. The helpers
// return false on failure and leave partial results in the slots; PKCS12_parse undoes them.
struct BagsFree {
  void operator()(Stack<PKCS12_SAFEBAG>* s) const { PKCS12_SAFEBAGS_free(s); }
};
using BagsPtr = std::unique_ptr<Stack<PKCS12_SAFEBAG>, BagsFree>;
struct SafesFree {
  void operator()(Stack<PKCS7>* s) const { stack_pop_free(s, &PKCS7_free); }
};
using SafesPtr = std::unique_ptr<Stack<PKCS7>, SafesFree>;

// A missing type becomes NID_undef, which the callers' comparisons and switch treat as an unknown
// kind and skip.
int obj_nid(const ASN1_OBJECT* o) { return o == nullptr ? NID_undef : OBJ_obj2nid(o); }

// What the parse has found so far.
struct ParseState {
  const char* pass;
  int passlen;
  // pkey and cert point at the caller's slots or at locals of PKCS12_parse, so they can be
  // dereferenced unchecked; a null in the slot means not found yet. ca itself may be null.
  EVP_PKEY** pkey;
  X509** cert;
  Stack<X509>** ca;
  ::ASN1_STRING* keyid;  // the reference localKeyID, a copy
};

bool parse_bags(Stack<PKCS12_SAFEBAG>* bags, ParseState* st, int depth);

// Returns true for a skipped bag as well as a used one; false ends the whole parse. The localKeyID
// decides the role: a key or the main certificate needs one, a certificate without one goes to the
// CA list.
bool parse_bag(PKCS12_SAFEBAG* bag, ParseState* st, int depth) {
  int idlen = 0;
  const unsigned char* id = PKCS12_get_localkeyid(bag, &idlen);
  if (id != nullptr) {
    // The first ID met, on whatever kind of bag, becomes the reference for the bags that follow.
    if (st->keyid == nullptr) {
      if ((st->keyid = ::ASN1_OCTET_STRING_new()) == nullptr || ::ASN1_STRING_set(st->keyid, id, idlen) != 1)
        return false;
    } else if ((*st->pkey == nullptr || *st->cert == nullptr) &&
               (::ASN1_STRING_length(st->keyid) != idlen ||
                std::memcmp(::ASN1_STRING_get0_data(st->keyid), id, static_cast<size_t>(idlen)) != 0)) {
      // Another key's ID counts as none while the pair is incomplete.
      id = nullptr;
    }
  }
  switch (obj_nid(bag->type)) {
    case NID_keyBag:
      if (id == nullptr || *st->pkey != nullptr || bag->value.keybag == nullptr) return true;
      return (*st->pkey = EVP_PKCS82PKEY(bag->value.keybag)) != nullptr;
    case NID_pkcs8ShroudedKeyBag: {
      if (id == nullptr || *st->pkey != nullptr) return true;
      PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, st->pass, st->passlen);
      if (p8 == nullptr) return false;
      *st->pkey = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
      return *st->pkey != nullptr;
    }
    case NID_certBag: {
      if (bag->value.bag == nullptr || obj_nid(bag->value.bag->type) != NID_x509Certificate) return true;
      // The first certificate with a matching ID is the key's own and is not repeated in the CA
      // list.
      if (id != nullptr && *st->cert == nullptr) return (*st->cert = PKCS12_certbag2x509(bag)) != nullptr;
      if (id != nullptr || st->ca == nullptr || *st->ca == nullptr) return true;
      X509* x = PKCS12_certbag2x509(bag);
      if (x == nullptr) return false;
      if (!stack_push(*st->ca, x)) {
        X509_free(x);
        return false;
      }
      return true;
    }
    case NID_safeContentsBag:
      // The same state goes down, so an ID or key found inside also counts for the outer bags that
      // follow.
      return parse_bags(bag->value.safes, st, depth + 1);
    default:
      return true;
  }
}

bool parse_bags(Stack<PKCS12_SAFEBAG>* bags, ParseState* st, int depth) {
  // Nested safeContentsBags are followed only this deep.
  if (depth > PKCS12_MAX_BAG_DEPTH) return false;
  for (int i = 0, n = stack_num(bags); i < n; ++i)
    if (!parse_bag(stack_value(bags, i), st, depth)) return false;
  return true;
}

bool parse_safes(PKCS12* p12, ParseState* st) {
  SafesPtr safes(PKCS12_unpack_authsafes(p12));
  if (safes == nullptr) return false;
  for (int i = 0, n = stack_num(safes.get()); i < n; ++i) {
    PKCS7* p7 = stack_value(safes.get(), i);
    // The unpacked bags are freed at the end of each turn, which is why the state holds a copy of
    // the ID.
    BagsPtr bags;
    const int type = obj_nid(p7->type);
    if (type == NID_pkcs7_data)
      bags.reset(PKCS12_unpack_p7data(p7));
    else if (type == NID_encryptedData)
      bags.reset(PKCS12_unpack_p7encdata(p7, st->pass, st->passlen));
    else
      continue;
    // Bags directly in a safe are at depth 1, and each nested list adds one.
    if (bags == nullptr || !parse_bags(bags.get(), st, 1)) return false;
  }
  return true;
}

}  // namespace

PKCS12* PKCS12_create(const char* pass, const char* name, EVP_PKEY* pkey, X509* cert, Stack<X509>* ca, int nid_key,
                      int nid_cert, int iter, int mac_iter, int keytype) {
  auto fail = [](int reason) -> PKCS12* {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_CREATE, reason);
    return nullptr;
  };
  if (pkey == nullptr || cert == nullptr) return fail(PKCS12_R_INVALID_NULL_ARGUMENT);
  if (nid_key == 0) nid_key = NID_pbeWithSHA1And3_KeyTripleDES_CBC;
  if (nid_cert == 0) nid_cert = NID_pbeWithSHA1And40BitRC2_CBC;
  if (iter == 0) iter = PKCS12_DEFAULT_ITER;
  // With a count of 1, PKCS12_setup_mac leaves the iteration field out.
  if (mac_iter == 0) mac_iter = 1;

  unsigned char keyid[EVP_MAX_MD_SIZE];
  unsigned int keyidlen = 0;
  // The certificate's SHA-1 digest, 20 bytes, becomes the localKeyID of both the certificate bag
  // and the key bag, by which parse_bag pairs them again.
  if (X509_digest(cert, EVP_sha1(), keyid, &keyidlen) != 1) return fail(PKCS12_R_CANT_PACK_STRUCTURE);

  BagsPtr certs(stack_new<PKCS12_SAFEBAG>());
  if (certs == nullptr) return fail(ERR_R_MALLOC_FAILURE);
  PKCS12_SAFEBAG* bag = PKCS12_x5092certbag(cert);
  if (bag == nullptr || !stack_push(certs.get(), bag)) {
    PKCS12_SAFEBAG_free(bag);
    return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  }
  // The list already owns the bag, so a failure here needs no separate free. Name and ID must be
  // set before the list is packed.
  if ((name != nullptr && !PKCS12_add_friendlyname_asc(bag, name, -1)) ||
      !PKCS12_add_localkeyid(bag, keyid, static_cast<int>(keyidlen)))
    return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  // CA certificates get no localKeyID; that is how parse_bag tells them from the key's
  // certificate.
  for (int i = 0, n = stack_num(ca); i < n; ++i) {
    PKCS12_SAFEBAG* cb = PKCS12_x5092certbag(stack_value(ca, i));
    if (cb == nullptr || !stack_push(certs.get(), cb)) {
      PKCS12_SAFEBAG_free(cb);
      return fail(PKCS12_R_CANT_PACK_STRUCTURE);
    }
  }

  SafesPtr safes(stack_new<PKCS7>());
  if (safes == nullptr) return fail(ERR_R_MALLOC_FAILURE);
  PKCS7* safe = PKCS12_pack_p7encdata(nid_cert, pass, -1, nullptr, 0, iter, certs.get());
  if (safe == nullptr || !stack_push(safes.get(), safe)) {
    PKCS7_free(safe);
    return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  }

  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  if (p8 == nullptr || (keytype != 0 && !PKCS8_add_keyusage(p8, keytype))) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  }
  PKCS12_SAFEBAG* kbag = PKCS12_MAKE_SHKEYBAG(nid_key, pass, -1, nullptr, 0, iter, p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  BagsPtr keys(stack_new<PKCS12_SAFEBAG>());
  if (kbag == nullptr || keys == nullptr || !stack_push(keys.get(), kbag)) {
    PKCS12_SAFEBAG_free(kbag);
    return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  }
  if ((name != nullptr && !PKCS12_add_friendlyname_asc(kbag, name, -1)) ||
      !PKCS12_add_localkeyid(kbag, keyid, static_cast<int>(keyidlen)))
    return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  // This safe needs no encryption of its own, since the key bag in it is already encrypted.
  safe = PKCS12_pack_p7data(keys.get());
  if (safe == nullptr || !stack_push(safes.get(), safe)) {
    PKCS7_free(safe);
    return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  }

  PKCS12* p12 = PKCS12_init(NID_pkcs7_data);
  // The MAC covers the packed safes, so packing must come first. The null salt, zero length and
  // null digest select a random salt of default length and SHA-1.
  if (p12 == nullptr || !PKCS12_pack_authsafes(p12, safes.get()) ||
      !PKCS12_set_mac(p12, pass, -1, nullptr, 0, mac_iter, nullptr)) {
    PKCS12_free(p12);
    return fail(PKCS12_R_CANT_PACK_STRUCTURE);
  }
  return p12;
}

// Returns 1 with the results owned by the caller, or 0. Null pkey, cert or ca means that item is
// not wanted. A file that lacks a key or certificate still succeeds and leaves null in that slot.
int PKCS12_parse(PKCS12* p12, const char* pass, EVP_PKEY** pkey, X509** cert, Stack<X509>** ca) {
  if (p12 == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
    return 0;
  }
  EVP_PKEY* key_local = nullptr;
  X509* cert_local = nullptr;
  if (pkey == nullptr) pkey = &key_local;
  if (cert == nullptr) cert = &cert_local;
  *pkey = nullptr;
  *cert = nullptr;
  bool made_ca = false;
  if (ca != nullptr && *ca == nullptr) {
    if ((*ca = stack_new<X509>()) == nullptr) {
      VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    made_ca = true;
  }
  // Marks where the caller's own certificates end. With 2 in the list before and 5 at a failure,
  // the rollback removes indexes 4, 3 and 2.
  const int ca_before = ca != nullptr ? stack_num(*ca) : 0;
  if (!PKCS12_verify_mac(p12, pass, -1)) {
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_MAC_VERIFY_FAILURE);
  } else {
    ParseState st{pass, -1, pkey, cert, ca, nullptr};
    const bool ok = parse_safes(p12, &st);
    vorna::ASN1_STRING_free(st.keyid);
    if (ok) {
      if (pkey == &key_local) EVP_PKEY_free(key_local);
      if (cert == &cert_local) X509_free(cert_local);
      return 1;
    }
    VORNA_ERR(ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_PARSE_ERROR);
  }
  EVP_PKEY_free(*pkey);
  *pkey = nullptr;
  X509_free(*cert);
  *cert = nullptr;
  if (ca != nullptr && *ca != nullptr) {
    while (stack_num(*ca) > ca_before) X509_free(stack_delete(*ca, stack_num(*ca) - 1));
    if (made_ca) {
      stack_pop_free(*ca, &X509_free);
      *ca = nullptr;
    }
  }
  return 0;
}

}  // namespace vorna
