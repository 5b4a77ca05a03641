// authorityInfoAccess and subjectInfoAccess: lists of access descriptions;
// and the one-line text of a general name that the distribution point, name
// constraint and access printers share.
#pragma once

#include "certmodel/v3_genn.hpp"
#include "certmodel/x509v3_ext.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_ACCESS_DESCRIPTION = 254;

struct ACCESS_DESCRIPTION {
  ASN1_OBJECT* method;
  GENERAL_NAME* location;
};
using INFO_ACCESS = Stack<ACCESS_DESCRIPTION>;
using AUTHORITY_INFO_ACCESS = INFO_ACCESS;
using SUBJECT_INFO_ACCESS = INFO_ACCESS;

ACCESS_DESCRIPTION* ACCESS_DESCRIPTION_new();
void ACCESS_DESCRIPTION_free(ACCESS_DESCRIPTION* a);
int i2d_ACCESS_DESCRIPTION(ACCESS_DESCRIPTION* a, unsigned char** pp);
ACCESS_DESCRIPTION* d2i_ACCESS_DESCRIPTION(ACCESS_DESCRIPTION** a, const unsigned char** pp, long length);

INFO_ACCESS* INFO_ACCESS_new();
void INFO_ACCESS_free(INFO_ACCESS* a);
INFO_ACCESS* AUTHORITY_INFO_ACCESS_new();
void AUTHORITY_INFO_ACCESS_free(INFO_ACCESS* a);
INFO_ACCESS* SUBJECT_INFO_ACCESS_new();
void SUBJECT_INFO_ACCESS_free(INFO_ACCESS* a);
int i2d_INFO_ACCESS(INFO_ACCESS* a, unsigned char** pp);
INFO_ACCESS* d2i_INFO_ACCESS(INFO_ACCESS** a, const unsigned char** pp, long length);

// Appends a description of the named method and the location a2i_GENERAL_NAME
// makes; failures (34, 110, 121), twice when the object or the name failed.
int INFO_ACCESS_add(INFO_ACCESS* list, const char* method, int kind, const void* location);
int AUTHORITY_INFO_ACCESS_add(INFO_ACCESS* list, const char* method, int kind, const void* location);
int SUBJECT_INFO_ACCESS_add(INFO_ACCESS* list, const char* method, int kind, const void* location);
int i2r_info_access(const X509V3_EXT_METHOD* method, INFO_ACCESS* list, ::BIO* out, int indent);

// "%*s%s: %s\n" with the name-value pair of the name; 0 when it has no text.
int v3_print_general_name(::BIO* out, GENERAL_NAME* gen, int indent);
// The same for every name of the list; 0 at the first without text.
int v3_print_general_names(::BIO* out, GENERAL_NAMES* gens, int indent);

// Methods: rows 35 authorityInfoAccess and 36 subjectInfoAccess.
extern X509V3_EXT_METHOD v3_info;
extern X509V3_EXT_METHOD v3_sinfo;

}  // namespace vorna
