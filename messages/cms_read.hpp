// The reading half of the CMS object: an encoded message is fed with
// CMS_update, recognised with CMS_get_type (DER, else PEM), then opened by
// the operation of its type, and its content taken with CMS_get_content:
//
//   CMS* m = CMS_new();
//   CMS_update(m, der, len);                 // any number of times
//   if (CMS_get_type(m) == NID_signedData) {
//     if (m->detached) CMS_update_detached(m, content, content_len);
//     CMS_verify(m, store, 0, 0);            // 1: processed; see the records
//   }
//   BUFFER* c = CMS_get_content(m);
//
// CMS_verify returns 1 once the message was processed, whatever its signers'
// outcome: each signer's record (m->signatures) carries the certificate
// status, the signature status and the recorded codes. A caller accepts a
// signer only with both statuses 1.
//
// Errors go to library 33 under the function codes below; a failing
// operation closes with a (33, function, 33) entry of its own.
#pragma once

#include <cstdint>
#include <ctime>

#include "messages/cms.hpp"

namespace vorna {

// ---- function codes of library 33 ----
enum : int {
  PKCS7_F_CMS_GET_TYPE = 132,
  PKCS7_F_CMS_SAVE_CONTENT = 133,
  PKCS7_F_CMS_VERIFY = 134,
  PKCS7_F_CMS_DECRYPT = 135,
  PKCS7_F_CMS_GET_CONTENT = 137,
  PKCS7_F_CMS_DECRYPT_AND_VERIFY = 143,
  PKCS7_F_CMS_UNCOMPRESS = 147,
};
// Function code of library 66 for the signer-info getters and
// CMS_get_signatures.
inline constexpr int CADB_F_CMS_GET_SIGNATURES = 322;

// Counter-signatures are verified down to this nesting level; a signer at
// the last level that carries further counter-signatures records code 3.
inline constexpr int CMS_COUNTER_SIGNATURE_DEPTH = 4;

// ---- feeding ----
// The bytes go to the detached content of a parsed detached message (then
// the content BIO is flushed). (33, 128, 33) when the message is not
// detached or the write is short.
int CMS_update_detached(CMS* cms, const void* data, int len);

// ---- recognising ----
// Parses the whole input again (DER, then PEM labelled "PKCS7" unless flag
// 0x200) and fills type, content type, cipher, detached flag and the signer,
// recipient, certificate and CRL records. The type NID, or 0 when the input
// is not a message (no error left queued). (33, 132, 12) without input.
int CMS_get_type(CMS* cms);
// The i-th signer info of a parsed signedData (parsed again first), or NULL
// with (66, 322, 12).
PKCS7_SIGNER_INFO* CMS_get_signer_info(CMS* cms, int i);
// The number of signer infos of a parsed signedData, or -1 with (66, 322, 12).
int CMS_get_signer_info_num(CMS* cms);
// Replaces the signature records by one per signer info, unchecked (statuses
// -1). 1, or 0.
int CMS_parse_signer_infos(CMS* cms);

// ---- opening ----
// Each needs an object fed with a message; the type is recognised first when
// still 0; each ends by saving the content. 1, or 0.
//
// check_time 0 verifies the chains at the current time.
int CMS_verify(CMS* cms, X509_STORE* store, uint64_t ignore_mask, time_t check_time);
int CMS_decrypt(CMS* cms, const CERT* cert, const PKEY* key);
int CMS_decrypt_and_verify(CMS* cms, const CERT* cert, const PKEY* key, X509_STORE* store, uint64_t ignore_mask,
                           time_t check_time);
int CMS_verify_digested(CMS* cms);
// With the key set by CMS_encrypted_set_key.
int CMS_decrypt_encrypted(CMS* cms);
// compressedData has no reading chain: always 0 with (33, 147, 33).
int CMS_uncompress(CMS* cms);

// A new BUFFER with the saved content (empty for an empty content); NULL
// without error for a building object; NULL with (33, 137, 12) when nothing
// was saved.
BUFFER* CMS_get_content(CMS* cms);

// The steps of the openings, callable on their own.
// Reads the chain to its end into a new content BIO. 1, or 0.
int CMS_save_content(CMS* cms);
// Verifies every signer of the opened chain into new signature records.
int CMS_verify_signer_infos(CMS* cms, X509_STORE* store, uint64_t ignore_mask, time_t check_time);

// The signature-only form of a parsed attached signedData: its encoding
// without the content (form 2 PEM, else binary). NULL with (66, 322, 12)
// for a building object, another type or a detached message.
BUFFER* CMS_get_signatures(CMS* cms, int form);

}  // namespace vorna
