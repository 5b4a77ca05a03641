// BiometricData ::= SEQUENCE { typeOfBiometricData (INTEGER or OBJECT
// IDENTIFIER), hashAlgorithm AlgorithmIdentifier, biometricDataHash OCTET
// STRING, sourceDataUri IA5String OPTIONAL }, the list of them, setters and
// text.
#include <cstdlib>
#include <cstring>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_crlent.hpp"
#include "certmodel/v3_dirattr.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "publickey/evp.hpp"
#include "publickey/names.hpp"

namespace vorna {

namespace {

// Builds, encodes, decodes and prints biometric entries, each a choice of type plus a digest
// algorithm, a hash and an optional URI. In every entry the kind field says which pointer of the
// type union is live, so the decoder and the setters go through type_clear before they store a new
// type. Encoding runs one lambda through v3thunk::seq, first to count and then to write; decoding
// walks a D2iFrame and hands results back only at the end. Setters prepare the new value first and
// replace the old one once nothing more can fail. The method table at the end connects the list
// functions to the extension machinery.
void bio_err(int func) { VORNA_ERR(ERR_LIB_X509V3, func, X509V3_R_INTERNAL_ERROR); }

// Frees the union member that kind selects, then resets to kind 0 with a null pointer. That is the
// state calloc gives a new entry, so a second call, or a free after a half-finished decode,
// releases nothing twice.
void type_clear(BIOMETRIC_DATA* a) {
  if (a->kind == 0)
    ::ASN1_INTEGER_free(a->type.predefined);
  else if (a->kind == 1)
    ASN1_OBJECT_free(a->type.oid);
  a->type.ptr = nullptr;
  a->kind = 0;
}

}  // namespace

BIOMETRIC_DATA* BIOMETRIC_DATA_new() {
  auto* a = static_cast<BIOMETRIC_DATA*>(std::calloc(1, sizeof(BIOMETRIC_DATA)));
  if (a == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_BIOMETRIC_DATA, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Both members are mandatory and the setters write through them without a null test, so a new
  // entry must own both from the start.
  a->hashAlgorithm = X509_ALGOR_new();
  ::ERR_set_mark();
  a->biometricDataHash = ::ASN1_OCTET_STRING_new();
  ::ERR_pop_to_mark();
  if (a->hashAlgorithm == nullptr || a->biometricDataHash == nullptr) {
    // The block is zeroed, so BIOMETRIC_DATA_free can release an entry in which only one of the
    // two allocations succeeded.
    BIOMETRIC_DATA_free(a);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_BIOMETRIC_DATA, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return a;
}

void BIOMETRIC_DATA_free(BIOMETRIC_DATA* a) {
  if (a == nullptr) return;
  type_clear(a);
  X509_ALGOR_free(a->hashAlgorithm);
  vorna::ASN1_STRING_free(a->biometricDataHash);
  vorna::ASN1_STRING_free(a->sourceDataUri);
  std::free(a);
}

int i2d_BIOMETRIC_DATA(BIOMETRIC_DATA* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  // The lambda runs twice, with p null to count and then with the real pointer to write. Both runs
  // must give the same sum, or seq returns -1, so nothing in it may change the entry.
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    if (a->kind == 0 && a->type.predefined != nullptr &&
        !v3thunk::add(&sum, i2d_ASN1_INTEGER(a->type.predefined, p)))
      return -1;
    if (a->kind == 1 && a->type.oid != nullptr && !v3thunk::add(&sum, i2d_ASN1_OBJECT(a->type.oid, p))) return -1;
    if (!v3thunk::add(&sum, i2d_X509_ALGOR(a->hashAlgorithm, p)) ||
        !v3thunk::add(&sum, vorna::i2d_ASN1_OCTET_STRING(a->biometricDataHash, p)))
      return -1;
    if (a->sourceDataUri != nullptr && !v3thunk::add(&sum, i2d_ASN1_IA5STRING(a->sourceDataUri, p))) return -1;
    return sum;
  });
}

// Decodes into *a when the caller supplies one, otherwise into a new entry. *a and *pp are updated
// at the very end, after the frame has closed.
BIOMETRIC_DATA* d2i_BIOMETRIC_DATA(BIOMETRIC_DATA** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_BIOMETRIC_DATA, pp, length);
  if (!f.open()) return nullptr;
  BIOMETRIC_DATA* ret = a != nullptr && *a != nullptr ? *a : BIOMETRIC_DATA_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // A reused entry may carry another type or a URI that the new input lacks; without this reset
  // they would survive into the result. The algorithm and hash stay, since the input must supply
  // both and they are decoded into the existing objects.
  type_clear(ret);
  vorna::ASN1_STRING_free(ret->sourceDataUri);
  ret->sourceDataUri = nullptr;
  bool ok = f.more();
  // The first byte picks the choice: 0x02 is an INTEGER, and whatever else is present goes to the
  // OBJECT IDENTIFIER decoder. f.more() is tested first because pos() may only be read while input
  // is left.
  if (ok && f.pos()[0] == V_ASN1_INTEGER) {
    ret->kind = 0;
    ok = f.member(d2i_ASN1_INTEGER, &ret->type.predefined);
  } else if (ok) {
    // kind is set before the member is decoded, so that a cleanup after a failure frees the
    // pointer under its right type.
    ret->kind = 1;
    ok = f.member(d2i_ASN1_OBJECT, &ret->type.oid);
  } else {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
  }
  ok = ok && f.member(d2i_X509_ALGOR, &ret->hashAlgorithm) && f.member(d2i_ASN1_OCTET_STRING, &ret->biometricDataHash);
  if (ok && f.more()) ok = f.member(d2i_ASN1_IA5STRING, &ret->sourceDataUri);
  if (!ok || !f.close()) {
    // Only an entry made in this call is freed here. One passed in by the caller stays the
    // caller's, with whatever members were already replaced.
    if (a == nullptr || *a != ret) BIOMETRIC_DATA_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

BIOMETRIC_INFO* BIOMETRIC_INFO_new() { return stack_new<BIOMETRIC_DATA>(); }
void BIOMETRIC_INFO_free(BIOMETRIC_INFO* a) { stack_pop_free(a, BIOMETRIC_DATA_free); }
int i2d_BIOMETRIC_INFO(BIOMETRIC_INFO* a, unsigned char** pp) {
  return i2d_ASN1_SET(a, pp, i2d_BIOMETRIC_DATA, V_ASN1_SEQUENCE);
}
BIOMETRIC_INFO* d2i_BIOMETRIC_INFO(BIOMETRIC_INFO** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_BIOMETRIC_DATA, BIOMETRIC_DATA_free, V_ASN1_SEQUENCE);
}

// Stores type as an INTEGER. The number is built completely before type_clear runs, so a failure
// leaves the old type of bd in place.
int BIOMETRIC_DATA_set_predefined_type(BIOMETRIC_DATA* bd, int type) {
  ::ASN1_INTEGER* v = bd != nullptr ? CRL_NUMBER_new() : nullptr;
  ::ERR_set_mark();
  const bool ok = v != nullptr && ::ASN1_INTEGER_set(v, type) == 1;
  ::ERR_pop_to_mark();
  if (!ok) {
    ::ASN1_INTEGER_free(v);
    bio_err(X509V3_F_BIOMETRIC_DATA_SET_PREDEFINED_TYPE);
    return 0;
  }
  type_clear(bd);
  bd->kind = 0;
  bd->type.predefined = v;
  return 1;
}

int BIOMETRIC_DATA_set_data_id(BIOMETRIC_DATA* bd, const char* oid) {
  ASN1_OBJECT* o = bd != nullptr && oid != nullptr ? OBJ_txt2obj(oid, 1) : nullptr;
  if (o == nullptr) {
    bio_err(X509V3_F_BIOMETRIC_DATA_SET_DATA_ID);
    return 0;
  }
  type_clear(bd);
  bd->kind = 1;
  bd->type.oid = o;
  return 1;
}

// Hashes data with the digest named by digest_nid and stores the result along with a matching
// algorithm identifier. The data itself is not kept.
int BIOMETRIC_DATA_set_data(BIOMETRIC_DATA* bd, int digest_nid, const unsigned char* data, int length) {
  const char* sn = OBJ_nid2sn(digest_nid);
  const EVP_MD* md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
  ASN1_OBJECT* alg = OBJ_nid2obj(digest_nid);
  // A null data pointer is accepted with length 0, which gives the digest of empty input. A nid
  // that has an object but no registered digest is refused.
  if (bd == nullptr || md == nullptr || alg == nullptr || (data == nullptr && length != 0) || length < 0) {
    bio_err(X509V3_F_BIOMETRIC_DATA_SET_DATA);
    return 0;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX ctx;
  bool ok = EVP_DigestInit(&ctx, md) == 1 && EVP_DigestUpdate(&ctx, data, static_cast<size_t>(length)) == 1 &&
            EVP_DigestFinal(&ctx, out, &n) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  ASN1_TYPE* param = ok ? ASN1_TYPE_new() : nullptr;
  ASN1_OBJECT* obj = ok ? OBJ_dup(alg) : nullptr;
  ::ERR_set_mark();
  // Setting the hash comes last in the chain because it changes bd. Nothing after it is checked
  // for failure, so the new hash and the new algorithm are stored together.
  ok = param != nullptr && obj != nullptr && ::ASN1_OCTET_STRING_set(bd->biometricDataHash, out, static_cast<int>(n)) == 1;
  ::ERR_pop_to_mark();
  if (!ok) {
    ASN1_TYPE_free(param);
    ASN1_OBJECT_free(obj);
    bio_err(X509V3_F_BIOMETRIC_DATA_SET_DATA);
    return 0;
  }
  ASN1_TYPE_set(param, V_ASN1_NULL, nullptr);
  ASN1_OBJECT_free(bd->hashAlgorithm->algorithm);
  bd->hashAlgorithm->algorithm = obj;
  ASN1_TYPE_free(bd->hashAlgorithm->parameter);
  bd->hashAlgorithm->parameter = param;
  // The nested value belongs to the algorithm just replaced, so it must go as well.
  X509_ALGOR_free(bd->hashAlgorithm->nested);
  bd->hashAlgorithm->nested = nullptr;
  return 1;
}

int BIOMETRIC_DATA_set_uri(BIOMETRIC_DATA* bd, const char* uri) {
  ::ASN1_STRING* s = bd != nullptr && uri != nullptr ? ::ASN1_STRING_type_new(V_ASN1_IA5STRING) : nullptr;
  ::ERR_set_mark();
  // ASN1_STRING_set copies the text, so the caller keeps ownership of uri.
  const bool ok = s != nullptr && ::ASN1_STRING_set(s, uri, static_cast<int>(std::strlen(uri))) == 1;
  ::ERR_pop_to_mark();
  if (!ok) {
    vorna::ASN1_STRING_free(s);
    bio_err(X509V3_F_BIOMETRIC_DATA_SET_URI);
    return 0;
  }
  vorna::ASN1_STRING_free(bd->sourceDataUri);
  bd->sourceDataUri = s;
  return 1;
}

// On success the list owns the entry and *bd becomes null, so a later free by the caller does no
// harm. On failure *bd is untouched and still the caller's.
int BIOMETRIC_DATA_push(BIOMETRIC_INFO* info, BIOMETRIC_DATA** bd) {
  if (info == nullptr || bd == nullptr || *bd == nullptr || !stack_push(info, *bd)) {
    bio_err(X509V3_F_BIOMETRIC_DATA_PUSH);
    return 0;
  }
  *bd = nullptr;
  return 1;
}

int i2r_bio_info(const X509V3_EXT_METHOD*, BIOMETRIC_INFO* info, ::BIO* out, int indent) {
  const int n = stack_num(info);
  for (int i = 0; i < n; ++i) {
    BIOMETRIC_DATA* bd = stack_value(info, i);
    // Entries are numbered from 1, and only when the list has at least two.
    if (n >= 2) ::BIO_printf(out, "%*s[%i]\n", indent, "", i + 1);
    ::BIO_printf(out, "%*sBiometric Data:\n", indent, "");
    ::BIO_printf(out, "%*sType: ", indent + 2, "");
    if (bd->kind == 1 && bd->type.oid != nullptr) {
      i2a_ASN1_OBJECT(out, bd->type.oid);
      ::BIO_write(out, "\n", 1);
    } else {
      // -1 stands for a type that is absent or not a number; ASN1_INTEGER_get also returns it for
      // a value too large for a long. It ends up as "Undefined type".
      long t = -1;
      if (bd->kind == 0 && bd->type.predefined != nullptr) {
        ::ERR_set_mark();
        t = ::ASN1_INTEGER_get(bd->type.predefined);
        ::ERR_pop_to_mark();
      }
      ::BIO_printf(out, "%s\n", t == BIOMETRIC_PICTURE                 ? "Picture"
                                : t == BIOMETRIC_HANDWRITTEN_SIGNATURE ? "Handwritten Signature"
                                                                       : "Undefined type");
    }
    const ASN1_OBJECT* alg = bd->hashAlgorithm != nullptr ? bd->hashAlgorithm->algorithm : nullptr;
    // nid 0 means the OID is not in the object table. The name then prints as "Unknown" and the
    // dotted form still identifies it; a known one reads like "sha256 (2.16.840.1.101.3.4.2.1)".
    const int nid = alg != nullptr ? OBJ_obj2nid(alg) : 0;
    const char* ln = nid != 0 ? OBJ_nid2ln(nid) : nullptr;
    char dotted[80] = "";
    if (alg != nullptr && OBJ_obj2txt(dotted, sizeof dotted, alg, 1) < 0) dotted[0] = '\0';
    ::BIO_printf(out, "%*sHash Algorithm: %s (%s)\n", indent + 2, "", ln != nullptr ? ln : "Unknown", dotted);
    ::BIO_printf(out, "%*sData Hash:\n", indent + 2, "");
    const ::ASN1_STRING* h = bd->biometricDataHash;
    // hx stays null for an empty hash, which prints an indented blank line.
    char* hx = h != nullptr && h->length > 0 ? hex_to_string(h->data, h->length) : nullptr;
    ::BIO_printf(out, "%*s%s\n", indent + 4, "", hx != nullptr ? hx : "");
    ::OPENSSL_free(hx);
    if (bd->sourceDataUri != nullptr) {
      ::BIO_printf(out, "%*sSource Data URI:\n%*s", indent + 2, "", indent + 4, "");
      ::BIO_write(out, bd->sourceDataUri->data, bd->sourceDataUri->length);
      ::BIO_write(out, "\n", 1);
    }
  }
  return 1;
}

// The string and name-value slots are null, so this extension can be decoded, encoded and printed
// but not built from configuration text; the setters above do that.
X509V3_EXT_METHOD v3_bio_info = {340,
                                 X509V3_EXT_MULTILINE,
                                 v3thunk::make<BIOMETRIC_INFO_new>,
                                 v3thunk::release<BIOMETRIC_INFO_free>,
                                 v3thunk::d2i<d2i_BIOMETRIC_INFO>,
                                 v3thunk::i2d<i2d_BIOMETRIC_INFO>,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 v3thunk::i2r<i2r_bio_info>,
                                 nullptr,
                                 nullptr,
                                 nullptr};

}  // namespace vorna
