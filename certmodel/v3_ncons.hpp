// nameConstraints: permitted and excluded subtrees of general names.
#pragma once

#include "certmodel/v3_genn.hpp"
#include "certmodel/x509v3_ext.hpp"

namespace vorna {

// Declares the nameConstraints value and the functions that build, encode, decode and print it. A
// constraint holds two optional lists, and each list element pairs a general name with optional
// integer bounds. The structs own what they point to, so freeing the outer object releases the
// lists, subtrees, names and integers below it.
inline constexpr int ASN1_F_D2I_NAME_CONSTRAINTS = 251;
inline constexpr int ASN1_F_D2I_GENERAL_SUBTREE = 253;

struct GENERAL_SUBTREE {
  // Created together with the subtree and required by the encoding.
  GENERAL_NAME* base;
  ::ASN1_INTEGER* minimum;  // NULL when absent
  ::ASN1_INTEGER* maximum;
};
using GENERAL_SUBTREES = Stack<GENERAL_SUBTREE>;

struct NAME_CONSTRAINTS {
  // A list is made when its first subtree is added, so NULL and empty are different states.
  GENERAL_SUBTREES* permittedSubtrees;  // NULL when absent
  GENERAL_SUBTREES* excludedSubtrees;
};

GENERAL_SUBTREE* GENERAL_SUBTREE_new();
void GENERAL_SUBTREE_free(GENERAL_SUBTREE* a);
int i2d_GENERAL_SUBTREE(GENERAL_SUBTREE* a, unsigned char** pp);
GENERAL_SUBTREE* d2i_GENERAL_SUBTREE(GENERAL_SUBTREE** a, const unsigned char** pp, long length);
GENERAL_SUBTREES* GENERAL_SUBTREES_new();
void GENERAL_SUBTREES_free(GENERAL_SUBTREES* a);
int i2d_GENERAL_SUBTREES(GENERAL_SUBTREES* a, unsigned char** pp);
GENERAL_SUBTREES* d2i_GENERAL_SUBTREES(GENERAL_SUBTREES** a, const unsigned char** pp, long length);

NAME_CONSTRAINTS* NAME_CONSTRAINTS_new();
void NAME_CONSTRAINTS_free(NAME_CONSTRAINTS* a);
int i2d_NAME_CONSTRAINTS(NAME_CONSTRAINTS* a, unsigned char** pp);
NAME_CONSTRAINTS* d2i_NAME_CONSTRAINTS(NAME_CONSTRAINTS** a, const unsigned char** pp, long length);

// A subtree of the name a2i_GENERAL_NAME makes, permitted when non-zero;
// failures (34, 110, 121), the lists unchanged.
int NAME_CONSTRAINTS_add(NAME_CONSTRAINTS* nc, int kind, const void* value, int permitted);
int NAME_CONSTRAINTS_add_dn(NAME_CONSTRAINTS* nc, X509_NAME* name, int permitted);
int i2r_NAME_CONSTRAINTS(const X509V3_EXT_METHOD* method, NAME_CONSTRAINTS* nc, ::BIO* out, int indent);

// Row 28.
extern X509V3_EXT_METHOD v3_name_constraints;

}  // namespace vorna
