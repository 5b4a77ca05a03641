// Time-stamp objects as text: requests, responses, tokens, TSTInfo contents,
// message imprints and signer infos, written line by line to a stream.
//
// Every printer returns 1, or 0 as soon as a write fails or an argument is
// NULL (nothing more is written after a refused write). An indent is a count
// of spaces written before each line the printer starts; below 0 it is 0,
// above 80 it is cut to 80, and nested parts are written at the parent's
// indent plus 4. The _print_fp forms write to an open stdio stream, which
// stays open. Only the response printers queue errors: a NULL argument gives
// (80, 149 or 148, 100 "missing parameter"), a file stream that cannot be
// made (80, 148, 33).
#pragma once

#include <cstdio>

#include "appservices/tsp_sign.hpp"
#include "core/openssl.hpp"
#include "messages/p7_asn1.hpp"

namespace vorna {

// indent spaces, the label (NULL: none), the INTEGER's DER content octets
// (two's complement for a negative value) as "%02x" joined by ':', a line
// feed. An INTEGER without bytes prints the indent, the label and the line
// feed only.
int ASN1_INTEGER_print_bio(::BIO* bio, const char* label, const ::ASN1_INTEGER* a, int indent);

// "Message imprint:", the dotted hash algorithm, the hash 16 bytes a line.
int MESSAGE_IMPRINT_print(::BIO* bio, const MESSAGE_IMPRINT* mi, int indent);

// Each present field on its line. A millis or micros value of the accuracy
// outside 0..999 ends the dump with 0.
int TST_INFO_print(::BIO* bio, const TST_INFO* tst, int indent);
int TST_INFO_print_fp(FILE* fp, const TST_INFO* tst, int indent);

int TIME_STAMP_REQ_print(::BIO* bio, const TIME_STAMP_REQ* req);
int TIME_STAMP_REQ_print_fp(FILE* fp, const TIME_STAMP_REQ* req);

// Version, issuer, serial number, digest and signature algorithms.
int PKCS7_SIGNER_INFO_print(::BIO* bio, const PKCS7_SIGNER_INFO* si, int indent);
int PKCS7_SIGNER_INFO_print_fp(FILE* fp, const PKCS7_SIGNER_INFO* si, int indent);

// The TSTInfo, then each signer info of the token's message.
int TIME_STAMP_TOKEN_print(::BIO* bio, const TIME_STAMP_TOKEN* token, int indent);
int TIME_STAMP_TOKEN_print_fp(FILE* fp, const TIME_STAMP_TOKEN* token, int indent);

// Status, free texts (in the output character set), failure bits, then the
// decoded token when it holds a TSTInfo.
int TIME_STAMP_RESP_print(::BIO* bio, const TIME_STAMP_RESP* resp);
int TIME_STAMP_RESP_print_fp(FILE* fp, const TIME_STAMP_RESP* resp);

}  // namespace vorna
