// The certificate request message structures (CertReqMsg and its parts) with
// their DER codecs.
//
// Every context tag of the template and of the validity replaces the tag of
// the field's own type, the Name and Time CHOICEs included. A tagged field is
// read from a copy of its bytes with the universal tag put back, so decoders
// never write into their input; encoders write the field and then set its
// first byte to the context tag, keeping the constructed bit.
//
// Decoder failures queue (13, decoder code, 4) with the offset reached;
// constructors (13, code + 1, 33). A failed decoder frees only what it made.
#pragma once

#include <vector>

#include "certmodel/crmf_template.hpp"
#include "certmodel/v3_genn.hpp"
#include "core/asn1_type.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_CRMF_CERT_TEMPLATE = 256;
inline constexpr int ASN1_F_D2I_CRMF_VAL = 258;
inline constexpr int ASN1_F_CRMF_VAL_NEW = 259;
inline constexpr int ASN1_F_D2I_CRMF_CERT_REQUEST = 260;
inline constexpr int ASN1_F_CRMF_CERT_REQUEST_NEW = 261;
inline constexpr int ASN1_F_D2I_CRMF_CTRL_OLD_CERT = 262;
inline constexpr int ASN1_F_CRMF_CTRL_OLD_CERT_NEW = 263;
inline constexpr int ASN1_F_D2I_CRMF_CONTROL = 264;
inline constexpr int ASN1_F_CRMF_CONTROL_NEW = 265;
inline constexpr int ASN1_F_D2I_CRMF_CERT_REQ_MSG = 266;
inline constexpr int ASN1_F_CRMF_CERT_REQ_MSG_NEW = 267;
inline constexpr int ASN1_F_D2I_ATTRIBUTE_TYPE_AND_VALUE = 268;
inline constexpr int ASN1_F_ATTRIBUTE_TYPE_AND_VALUE_NEW = 269;
inline constexpr int ASN1_F_D2I_CRMF_POPOSIGNINGKEY = 270;
inline constexpr int ASN1_F_CRMF_POPOSIGNINGKEY_NEW = 271;

inline constexpr int NID_id_regCtrl_oldCertID = 229;

// Proof-of-possession types.
inline constexpr int CRMF_POP_NONE = -1;
inline constexpr int CRMF_POP_RA_VERIFIED = 0;
inline constexpr int CRMF_POP_SIGNATURE = 1;
inline constexpr int CRMF_POP_KEY_ENCIPHERMENT = 2;
inline constexpr int CRMF_POP_KEY_AGREEMENT = 3;

// OptionalValidity: both times optional.
using CRMF_VAL = X509_VAL;

struct ATTRIBUTE_TYPE_AND_VALUE {
  ASN1_OBJECT* type;
  ASN1_TYPE* value;
};

struct CRMF_CTRL_OLD_CERT {
  GENERAL_NAME* issuer;
  ::ASN1_INTEGER* serialNumber;
};

// The value codec of a control.
struct CRMF_CTRL_METHOD {
  int (*i2d)(void* value, unsigned char** pp);
  void* (*d2i)(void** a, const unsigned char** pp, long length);
  void* (*create)();
  void (*destroy)(void* value);
};

struct CRMF_CONTROL {
  ASN1_OBJECT* type;
  int nid;
  const CRMF_CTRL_METHOD* meth;
  void* value;  // a CRMF_CTRL_OLD_CERT or an ASN1_TYPE, by meth
};

struct CRMF_POPOSIGNINGKEY {
  ASN1_TYPE* poposkInput;  // opaque, read under [0] as a SEQUENCE; NULL when absent
  X509_ALGOR* algorithmIdentifier;
  ::ASN1_STRING* signature;  // BIT STRING
};

struct CRMF_CERT_REQUEST {
  ::ASN1_INTEGER* certReqId;
  CRMF_CERT_TEMPLATE* certTemplate;
  Stack<CRMF_CONTROL>* controls;  // NULL or possibly empty
};

struct CRMF_CERT_REQ_MSG {
  CRMF_CERT_REQUEST* certReq;
  int pop_type;  // CRMF_POP_*
  void* pop;     // CRMF_POPOSIGNINGKEY for type 1, else ASN1_TYPE (NULL for 0)
  Stack<ATTRIBUTE_TYPE_AND_VALUE>* regInfo;
  int references;  // lock 7
};

const CRMF_CTRL_METHOD* CRMF_CTRL_OLD_CERT_asn1_meth();
const CRMF_CTRL_METHOD* ASN1_TYPE_asn1_meth();
// The OldCertId table for NID 229, the ANY table for any other NID.
const CRMF_CTRL_METHOD* CRMF_CTRL_get_asn1_meth_by_nid(int nid);

CRMF_VAL* CRMF_VAL_new();
void CRMF_VAL_free(CRMF_VAL* v);
int i2d_CRMF_VAL(CRMF_VAL* v, unsigned char** pp);
CRMF_VAL* d2i_CRMF_VAL(CRMF_VAL** a, const unsigned char** pp, long length);

int i2d_CRMF_CERT_TEMPLATE(CRMF_CERT_TEMPLATE* t, unsigned char** pp);
CRMF_CERT_TEMPLATE* d2i_CRMF_CERT_TEMPLATE(CRMF_CERT_TEMPLATE** a, const unsigned char** pp, long length);

ATTRIBUTE_TYPE_AND_VALUE* ATTRIBUTE_TYPE_AND_VALUE_new();
void ATTRIBUTE_TYPE_AND_VALUE_free(ATTRIBUTE_TYPE_AND_VALUE* a);
int i2d_ATTRIBUTE_TYPE_AND_VALUE(ATTRIBUTE_TYPE_AND_VALUE* a, unsigned char** pp);
ATTRIBUTE_TYPE_AND_VALUE* d2i_ATTRIBUTE_TYPE_AND_VALUE(ATTRIBUTE_TYPE_AND_VALUE** a, const unsigned char** pp,
                                                       long length);

CRMF_CTRL_OLD_CERT* CRMF_CTRL_OLD_CERT_new();
void CRMF_CTRL_OLD_CERT_free(CRMF_CTRL_OLD_CERT* a);
int i2d_CRMF_CTRL_OLD_CERT(CRMF_CTRL_OLD_CERT* a, unsigned char** pp);
CRMF_CTRL_OLD_CERT* d2i_CRMF_CTRL_OLD_CERT(CRMF_CTRL_OLD_CERT** a, const unsigned char** pp, long length);

// A new control: no type, the ANY table, an unset value.
CRMF_CONTROL* CRMF_CONTROL_new();
void CRMF_CONTROL_free(CRMF_CONTROL* a);
int i2d_CRMF_CONTROL(CRMF_CONTROL* a, unsigned char** pp);
CRMF_CONTROL* d2i_CRMF_CONTROL(CRMF_CONTROL** a, const unsigned char** pp, long length);

CRMF_POPOSIGNINGKEY* CRMF_POPOSIGNINGKEY_new();
void CRMF_POPOSIGNINGKEY_free(CRMF_POPOSIGNINGKEY* a);
int i2d_CRMF_POPOSIGNINGKEY(CRMF_POPOSIGNINGKEY* a, unsigned char** pp);
CRMF_POPOSIGNINGKEY* d2i_CRMF_POPOSIGNINGKEY(CRMF_POPOSIGNINGKEY** a, const unsigned char** pp, long length);

// certReqId 0 and an empty template.
CRMF_CERT_REQUEST* CRMF_CERT_REQUEST_new();
void CRMF_CERT_REQUEST_free(CRMF_CERT_REQUEST* a);
int i2d_CRMF_CERT_REQUEST(CRMF_CERT_REQUEST* a, unsigned char** pp);
CRMF_CERT_REQUEST* d2i_CRMF_CERT_REQUEST(CRMF_CERT_REQUEST** a, const unsigned char** pp, long length);

// An empty request, proof type -1, one reference.
CRMF_CERT_REQ_MSG* CRMF_CERT_REQ_MSG_new();
// Lowers the count under lock 7 and frees at zero.
void CRMF_CERT_REQ_MSG_free(CRMF_CERT_REQ_MSG* a);
// Replaces the proof (the old value freed) by pop of the given type.
void crmf_msg_set_pop(CRMF_CERT_REQ_MSG* m, int type, void* pop);
int i2d_CRMF_CERT_REQ_MSG(CRMF_CERT_REQ_MSG* a, unsigned char** pp);
CRMF_CERT_REQ_MSG* d2i_CRMF_CERT_REQ_MSG(CRMF_CERT_REQ_MSG** a, const unsigned char** pp, long length);

// ---- Implicit tags shared with the CMC bodies ----
// Whether the frame's next byte, constructed bit ignored, is 0x80 + number.
bool implicit_next(const D2iFrame& f, int number);
// Copies the element at the cursor with its first byte replaced by the
// universal tag `universal` (constructed bit kept); false after fail(4).
bool implicit_copy(D2iFrame& f, int universal, std::vector<unsigned char>& buf);
// Decodes that copy with d2i into *slot and moves the cursor past the element.
template <class T, class D>
bool implicit_member(D2iFrame& f, int universal, D d2i, T** slot) {
  std::vector<unsigned char> buf;
  if (!implicit_copy(f, universal, buf)) return false;
  const unsigned char* q = buf.data();
  if (d2i(slot, &q, static_cast<long>(buf.size())) == nullptr) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
  return f.advance(f.pos() + (q - buf.data()));
}
// Sets the first byte the encoder wrote at start to 0x80 + number, keeping
// its constructed bit.
inline void implicit_retag(unsigned char* start, int number) {
  start[0] = static_cast<unsigned char>((start[0] & 0x20) | 0x80 | number);
}

}  // namespace vorna
