// The certificate management message object: control attributes (status,
// transaction identifier, revocation request, registration and response
// information) and requests (PKCS#10 views and request objects) in plain
// form, turned into the DER of a PKIData (251) or ResponseBody (252) body and
// read back from one.
//
// Failures queue in library 66 with the function codes below; reasons 12
// (missing or wrong argument), 13 (the codec failed), 33 (memory), 66 (a
// lower layer failed).
#pragma once

#include <ctime>

#include "certmodel/pkcs10.hpp"
#include "certservices/cmp_asn1.hpp"
#include "certservices/crmf.hpp"
#include "core/buffer.hpp"

namespace vorna {

inline constexpr int CADB_F_CMP_NEW = 251;
inline constexpr int CADB_F_CMP_PUSH_CRMF = 252;
inline constexpr int CADB_F_CMP_SET_TRANS_ID = 253;
inline constexpr int CADB_F_CMP_TATTR_NEW = 254;
inline constexpr int CADB_F_CMP_GET = 255;
inline constexpr int CADB_F_CMP_READ = 256;
inline constexpr int CADB_F_CMP_SPLIT = 257;
inline constexpr int CADB_F_CMP_READ_BIO = 258;
inline constexpr int CADB_F_CMP_ADD_STATUS_INFO = 259;
inline constexpr int CADB_F_CMP_STATUS_NEW = 260;
inline constexpr int CADB_F_CMP_ADD_REV_REQUEST = 261;
inline constexpr int CADB_F_CMP_REVREQ_NEW = 262;
inline constexpr int CADB_F_CMP_TATTR_PUSH = 263;
inline constexpr int CADB_F_CMP_ADD_OCTET_STRING = 264;
inline constexpr int CADB_F_CMP_TCERTREQ_NEW = 312;
inline constexpr int CADB_F_CMP_TREQ_NEW = 313;
inline constexpr int CADB_F_CMP_PUSH_PKCS10 = 314;

inline constexpr int CMP_TYPE_PKI_DATA = 251;
inline constexpr int CMP_TYPE_RESPONSE_BODY = 252;

// Kinds of a request.
inline constexpr int CMP_TREQ_NONE = -1;
inline constexpr int CMP_TREQ_PKCS10 = 0;
inline constexpr int CMP_TREQ_CRMF = 1;

struct CMP_TCERTREQ {
  long body_part_id;
  PKCS10* req;
};

struct CMP_TREQ {
  int kind;     // CMP_TREQ_*
  void* value;  // CMP_TCERTREQ (kind 0) or CRMF (kind 1)
};

struct CMP_STATUS {
  int status;
  long body_part;  // the one body part reference
  BUFFER* text;    // CP1251; NULL when absent
  int fail_info;   // -1 none
};

struct CMP_REVREQ {
  X509_NAME* issuer;
  BUFFER* serial;               // big-endian
  struct tm* invalidity_date;   // owned; NULL when absent
  int reason;
  BUFFER* shared_secret;        // NULL when absent
  BUFFER* comment;              // CP1251; NULL when absent
};

struct CMP_TATTR {
  long body_part_id;
  int nid;
  void* value;  // CMP_STATUS (231), BUFFER (235, 245, 246), CMP_REVREQ (244)
};

struct CMP {
  int type;                       // 251, 252, or 0 before a body was read or built
  Stack<CMP_TREQ>* requests;      // may be NULL
  Stack<CMP_TATTR>* attributes;   // may be NULL
  void* body;                     // CMP_PKI_DATA or CMP_RESPONSE_BODY by type; may be NULL
};

CMP_TREQ* CMP_TREQ_new();
void CMP_TREQ_free(CMP_TREQ* r);
CMP_TCERTREQ* CMP_TCERTREQ_new();
void CMP_TCERTREQ_free(CMP_TCERTREQ* r);
CMP_TATTR* CMP_TATTR_new();
void CMP_TATTR_free(CMP_TATTR* a);
CMP_STATUS* CMP_STATUS_new();
void CMP_STATUS_free(CMP_STATUS* s);
CMP_REVREQ* CMP_REVREQ_new();
void CMP_REVREQ_free(CMP_REVREQ* r);

CMP* CMP_new();
void CMP_free(CMP* c);

// Append a request and take the value over (*view / *crmf becomes NULL); a
// failed push releases the value once.
int CMP_push_PKCS10(CMP* c, long body_part_id, PKCS10** view);
int CMP_push_CRMF(CMP* c, CRMF** crmf);
// Appends an attribute whose value (*value, the type of nid) it takes over.
// With replace set, the first attribute of the same NID already present is
// removed and freed first. A failed push releases the value once.
int CMP_TATTR_push(CMP* c, long body_part_id, int nid, void** value, int replace);

// text may be NULL (CP1251 otherwise); fail_info -1 for none.
int CMP_add_status_info(CMP* c, long body_part_id, int status, long body_part, const char* text, int fail_info);
// invalidity, shared_secret and comment (CP1251) may be NULL.
int CMP_add_rev_request(CMP* c, long body_part_id, X509_NAME* issuer, const BUFFER* serial, int reason,
                        const struct tm* invalidity, const char* shared_secret, const char* comment);
int CMP_add_octet_string(CMP* c, long body_part_id, int nid, const BUFFER* data, int replace);
int CMP_add_reg_info(CMP* c, long body_part_id, const BUFFER* data);
int CMP_add_response_info(CMP* c, long body_part_id, const BUFFER* data);
// The transactionId (replacing one already set).
int CMP_set_trans_id(CMP* c, long body_part_id, const BUFFER* id);
// Four random bytes, the first reduced modulo 128 (a positive INTEGER).
int CMP_set_default_trans_id(CMP* c, long body_part_id);

// The DER of a new body of the type (251 or 252), which the object keeps;
// a ResponseBody carries no request. NULL with (66, 255, 12) on failure, the
// object then without a body.
BUFFER* CMP_get(CMP* c, int type);
// An object from the DER of a body of the type.
CMP* CMP_read(const unsigned char* data, int len, int type);
// An object holding a new reference to the body (lock 28); attributes of
// other types than 231, 235, 244, 245 and 246 stay only in the body.
CMP* CMP_split(void* body, int type);

CMP_PKI_DATA* CMP_PKI_DATA_read_bio(::BIO* in);
CMP_RESPONSE_BODY* CMP_RESPONSE_BODY_read_bio(::BIO* in);

}  // namespace vorna
