// The certificate management message bodies (PKIData, ResponseBody) and
// their parts, with their DER codecs.
//
// A TaggedRequest is a certification request under [0] or a request message
// under [1], each tag replacing the SEQUENCE tag; the tagged field is read
// from a copy with the universal tag put back, so decoders never write into
// their input. The values of a TaggedAttribute are typed by its attrType;
// values of an unlisted type are kept and written again as SET OF ANY.
//
// Decoder failures queue (13, decoder code, 4) with the offset reached;
// constructors (13, code + 1, 33). A failed decoder frees only what it made.
#pragma once

#include "certmodel/x509_ext.hpp"
#include "certmodel/x509_name.hpp"
#include "certmodel/x509_req.hpp"
#include "certservices/crmf_asn1.hpp"
#include "core/asn1_type.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_CMP_PKI_DATA = 272;
inline constexpr int ASN1_F_CMP_PKI_DATA_NEW = 273;
inline constexpr int ASN1_F_D2I_CMP_TAGGED_ATTRIBUTE = 274;
inline constexpr int ASN1_F_CMP_TAGGED_ATTRIBUTE_NEW = 275;
inline constexpr int ASN1_F_D2I_CMP_TAGGED_REQUEST = 276;
inline constexpr int ASN1_F_CMP_TAGGED_REQUEST_NEW = 277;
inline constexpr int ASN1_F_D2I_CMP_TAGGED_CERTIFICATION_REQUEST = 278;
inline constexpr int ASN1_F_CMP_TAGGED_CERTIFICATION_REQUEST_NEW = 279;
inline constexpr int ASN1_F_D2I_CMP_TAGGED_CONTENT_INFO = 280;
inline constexpr int ASN1_F_CMP_TAGGED_CONTENT_INFO_NEW = 281;
inline constexpr int ASN1_F_D2I_CMP_OTHER_MSG = 282;
inline constexpr int ASN1_F_CMP_OTHER_MSG_NEW = 283;
inline constexpr int ASN1_F_D2I_CMP_REVOKE_REQUEST = 284;
inline constexpr int ASN1_F_CMP_REVOKE_REQUEST_NEW = 285;
inline constexpr int ASN1_F_D2I_CMP_STATUS_INFO = 286;
inline constexpr int ASN1_F_CMP_STATUS_INFO_NEW = 287;
inline constexpr int ASN1_F_D2I_CMP_PEND_INFO = 288;
inline constexpr int ASN1_F_CMP_PEND_INFO_NEW = 289;
inline constexpr int ASN1_F_D2I_CMP_RESPONSE_BODY = 290;
inline constexpr int ASN1_F_CMP_RESPONSE_BODY_NEW = 291;
inline constexpr int ASN1_F_D2I_CMP_ADD_EXTENSIONS = 292;
inline constexpr int ASN1_F_CMP_ADD_EXTENSIONS_NEW = 293;

// Kinds of a TaggedRequest and of a status's otherInfo.
inline constexpr int CMP_TAGGED_REQUEST_NONE = -1;
inline constexpr int CMP_TAGGED_REQUEST_TCR = 0;
inline constexpr int CMP_TAGGED_REQUEST_CRM = 1;
inline constexpr int CMP_OTHER_INFO_NONE = -1;
inline constexpr int CMP_OTHER_INFO_FAIL = 0;
inline constexpr int CMP_OTHER_INFO_PEND = 1;

struct CMP_PEND_INFO {
  ::ASN1_STRING* pendToken;  // INTEGER, or OCTET STRING as read
  ::ASN1_GENERALIZEDTIME* pendTime;
};

struct CMP_STATUS_INFO {
  ::ASN1_INTEGER* cMCStatus;
  Stack<::ASN1_INTEGER>* bodyList;
  ::ASN1_STRING* statusString;  // UTF8String; NULL when absent
  int other_type;               // CMP_OTHER_INFO_*
  void* other;                  // ::ASN1_INTEGER (failInfo) or CMP_PEND_INFO
};

struct CMP_REVOKE_REQUEST {
  X509_NAME* issuerName;
  ::ASN1_INTEGER* serialNumber;
  ::ASN1_ENUMERATED* reason;
  ::ASN1_GENERALIZEDTIME* invalidityDate;  // optional
  ::ASN1_STRING* sharedSecret;             // OCTET STRING, optional
  ::ASN1_STRING* comment;                  // UTF8String, optional
};

struct CMP_ADD_EXTENSIONS {
  ::ASN1_INTEGER* pkiDataReference;
  Stack<::ASN1_INTEGER>* certReferences;
  X509_EXTENSIONS* extensions;
};

struct CMP_TAGGED_ATTRIBUTE {
  ::ASN1_INTEGER* bodyPartID;
  ASN1_OBJECT* attrType;
  int nid;                       // of attrType; picks the value codec
  const CRMF_CTRL_METHOD* meth;  // the value codec (CMP_TAGGED_ATTRIBUTE_meth)
  Stack<void>* attrValues;       // values of the codec's type
};

struct CMP_TAGGED_CERTIFICATION_REQUEST {
  ::ASN1_INTEGER* bodyPartID;
  X509_REQ* certificationRequest;  // one reference (lock 7)
};

struct CMP_TAGGED_REQUEST {
  int type;     // CMP_TAGGED_REQUEST_*
  void* value;  // CMP_TAGGED_CERTIFICATION_REQUEST or CRMF_CERT_REQ_MSG (one reference)
};

struct CMP_TAGGED_CONTENT_INFO {
  ::ASN1_INTEGER* bodyPartID;
  ASN1_TYPE* contentInfo;  // opaque
};

struct CMP_OTHER_MSG {
  ::ASN1_INTEGER* bodyPartID;
  ASN1_OBJECT* otherMsgType;
  ASN1_TYPE* otherMsgValue;
};

struct CMP_PKI_DATA {
  Stack<CMP_TAGGED_ATTRIBUTE>* controlSequence;
  Stack<CMP_TAGGED_REQUEST>* reqSequence;
  Stack<CMP_TAGGED_CONTENT_INFO>* cmsSequence;
  Stack<CMP_OTHER_MSG>* otherMsgSequence;
  int references;  // lock 28
};

struct CMP_RESPONSE_BODY {
  Stack<CMP_TAGGED_ATTRIBUTE>* controlSequence;
  Stack<CMP_TAGGED_CONTENT_INFO>* cmsSequence;
  Stack<CMP_OTHER_MSG>* otherMsgSequence;
  int references;  // lock 28
};

CMP_PEND_INFO* CMP_PEND_INFO_new();
void CMP_PEND_INFO_free(CMP_PEND_INFO* a);
int i2d_CMP_PEND_INFO(CMP_PEND_INFO* a, unsigned char** pp);
CMP_PEND_INFO* d2i_CMP_PEND_INFO(CMP_PEND_INFO** a, const unsigned char** pp, long length);

// Status 0, an empty bodyList, no otherInfo.
CMP_STATUS_INFO* CMP_STATUS_INFO_new();
void CMP_STATUS_INFO_free(CMP_STATUS_INFO* a);
// Replaces otherInfo (the old value freed).
void CMP_STATUS_INFO_set_other(CMP_STATUS_INFO* a, int type, void* value);
int i2d_CMP_STATUS_INFO(CMP_STATUS_INFO* a, unsigned char** pp);
CMP_STATUS_INFO* d2i_CMP_STATUS_INFO(CMP_STATUS_INFO** a, const unsigned char** pp, long length);

CMP_REVOKE_REQUEST* CMP_REVOKE_REQUEST_new();
void CMP_REVOKE_REQUEST_free(CMP_REVOKE_REQUEST* a);
int i2d_CMP_REVOKE_REQUEST(CMP_REVOKE_REQUEST* a, unsigned char** pp);
CMP_REVOKE_REQUEST* d2i_CMP_REVOKE_REQUEST(CMP_REVOKE_REQUEST** a, const unsigned char** pp, long length);

CMP_ADD_EXTENSIONS* CMP_ADD_EXTENSIONS_new();
void CMP_ADD_EXTENSIONS_free(CMP_ADD_EXTENSIONS* a);
int i2d_CMP_ADD_EXTENSIONS(CMP_ADD_EXTENSIONS* a, unsigned char** pp);
CMP_ADD_EXTENSIONS* d2i_CMP_ADD_EXTENSIONS(CMP_ADD_EXTENSIONS** a, const unsigned char** pp, long length);

// The value codec of an attribute type: CMCStatusInfo (231), INTEGER (235),
// OCTET STRING (236, 237, 245, 246), AddExtensions (238), RevRequest (244),
// ANY for every other NID.
const CRMF_CTRL_METHOD* CMP_TAGGED_ATTRIBUTE_meth(int nid);
// No type, the ANY codec, an empty value set.
CMP_TAGGED_ATTRIBUTE* CMP_TAGGED_ATTRIBUTE_new();
void CMP_TAGGED_ATTRIBUTE_free(CMP_TAGGED_ATTRIBUTE* a);
// Sets the type (registry object of nid) and its codec; the values must be
// empty. 1 or 0.
int CMP_TAGGED_ATTRIBUTE_set_type(CMP_TAGGED_ATTRIBUTE* a, int nid);
int i2d_CMP_TAGGED_ATTRIBUTE(CMP_TAGGED_ATTRIBUTE* a, unsigned char** pp);
CMP_TAGGED_ATTRIBUTE* d2i_CMP_TAGGED_ATTRIBUTE(CMP_TAGGED_ATTRIBUTE** a, const unsigned char** pp, long length);

CMP_TAGGED_CERTIFICATION_REQUEST* CMP_TAGGED_CERTIFICATION_REQUEST_new();
void CMP_TAGGED_CERTIFICATION_REQUEST_free(CMP_TAGGED_CERTIFICATION_REQUEST* a);
int i2d_CMP_TAGGED_CERTIFICATION_REQUEST(CMP_TAGGED_CERTIFICATION_REQUEST* a, unsigned char** pp);
CMP_TAGGED_CERTIFICATION_REQUEST* d2i_CMP_TAGGED_CERTIFICATION_REQUEST(CMP_TAGGED_CERTIFICATION_REQUEST** a,
                                                                       const unsigned char** pp, long length);

// Kind -1, no value.
CMP_TAGGED_REQUEST* CMP_TAGGED_REQUEST_new();
void CMP_TAGGED_REQUEST_free(CMP_TAGGED_REQUEST* a);
// Replaces the value (the old one freed by its kind).
void CMP_TAGGED_REQUEST_set(CMP_TAGGED_REQUEST* a, int type, void* value);
// -1 for a request of kind -1.
int i2d_CMP_TAGGED_REQUEST(CMP_TAGGED_REQUEST* a, unsigned char** pp);
// [0] or [1] (constructed bit ignored); any other tag is refused.
CMP_TAGGED_REQUEST* d2i_CMP_TAGGED_REQUEST(CMP_TAGGED_REQUEST** a, const unsigned char** pp, long length);

CMP_TAGGED_CONTENT_INFO* CMP_TAGGED_CONTENT_INFO_new();
void CMP_TAGGED_CONTENT_INFO_free(CMP_TAGGED_CONTENT_INFO* a);
int i2d_CMP_TAGGED_CONTENT_INFO(CMP_TAGGED_CONTENT_INFO* a, unsigned char** pp);
CMP_TAGGED_CONTENT_INFO* d2i_CMP_TAGGED_CONTENT_INFO(CMP_TAGGED_CONTENT_INFO** a, const unsigned char** pp,
                                                     long length);

CMP_OTHER_MSG* CMP_OTHER_MSG_new();
void CMP_OTHER_MSG_free(CMP_OTHER_MSG* a);
int i2d_CMP_OTHER_MSG(CMP_OTHER_MSG* a, unsigned char** pp);
CMP_OTHER_MSG* d2i_CMP_OTHER_MSG(CMP_OTHER_MSG** a, const unsigned char** pp, long length);

// Empty sequences, one reference.
CMP_PKI_DATA* CMP_PKI_DATA_new();
// Lowers the count under lock 28 and frees at zero.
void CMP_PKI_DATA_free(CMP_PKI_DATA* a);
int i2d_CMP_PKI_DATA(CMP_PKI_DATA* a, unsigned char** pp);
CMP_PKI_DATA* d2i_CMP_PKI_DATA(CMP_PKI_DATA** a, const unsigned char** pp, long length);

CMP_RESPONSE_BODY* CMP_RESPONSE_BODY_new();
void CMP_RESPONSE_BODY_free(CMP_RESPONSE_BODY* a);
int i2d_CMP_RESPONSE_BODY(CMP_RESPONSE_BODY* a, unsigned char** pp);
CMP_RESPONSE_BODY* d2i_CMP_RESPONSE_BODY(CMP_RESPONSE_BODY** a, const unsigned char** pp, long length);

}  // namespace vorna
