// The signed public key and challenge of the keygen form:
// NETSCAPE_SPKAC { SubjectPublicKeyInfo, IA5String } and NETSCAPE_SPKI
// { PublicKeyAndChallenge, AlgorithmIdentifier, BIT STRING }.
#pragma once

#include "publickey/x509_pubkey.hpp"
#include "core/x509_algor.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_NETSCAPE_SPKAC = 143;
inline constexpr int ASN1_F_D2I_NETSCAPE_SPKI = 144;
inline constexpr int ASN1_F_NETSCAPE_SPKAC_NEW = 190;
inline constexpr int ASN1_F_NETSCAPE_SPKI_NEW = 191;

// Owns both members: the constructor allocates them and the free function releases them.
struct NETSCAPE_SPKAC {
  X509_PUBKEY* pubkey;
  ::ASN1_IA5STRING* challenge;
};

// Owns the pair, the algorithm and the signature; freeing it also frees spkac.
struct NETSCAPE_SPKI {
  NETSCAPE_SPKAC* spkac;
  X509_ALGOR* sig_algor;
  ::ASN1_BIT_STRING* signature;
};

NETSCAPE_SPKAC* NETSCAPE_SPKAC_new();
void NETSCAPE_SPKAC_free(NETSCAPE_SPKAC* a);
// Call with a NULL pp or *pp to learn the length, then with a buffer of that size; *pp ends up
// past the bytes written.
int i2d_NETSCAPE_SPKAC(const NETSCAPE_SPKAC* a, unsigned char** pp);
NETSCAPE_SPKAC* d2i_NETSCAPE_SPKAC(NETSCAPE_SPKAC** a, const unsigned char** pp, long length);

NETSCAPE_SPKI* NETSCAPE_SPKI_new();
void NETSCAPE_SPKI_free(NETSCAPE_SPKI* a);
int i2d_NETSCAPE_SPKI(const NETSCAPE_SPKI* a, unsigned char** pp);
// Decodes into *a when it is set, otherwise into a new object that is also stored in *a if a is
// given.
NETSCAPE_SPKI* d2i_NETSCAPE_SPKI(NETSCAPE_SPKI** a, const unsigned char** pp, long length);

}  // namespace vorna
