// Entry points that the digest layer and the registration call in modules
// built elsewhere in the public-key layer and above.
// Each is defined by its own module with exactly the declaration below.
//
// Who defines them: ECGOST_sign / ECGOST_verify the elliptic-curve GOST
// signature module; GOSTS_sign / GOSTS_verify the GOST R 34.10-94 module;
// Corvel_add_all_ciphers and PKCS5_PBE_add the cipher and password-based
// encryption modules; PKCS12_PBE_add the PKCS#12 module (messages/).
#pragma once

namespace vorna {

struct ECGOST;
struct GOSTS;

// Signs the digest in the form of type (0 raw r then s; 273, 394, 395 and the
// other CryptoPro types s then r; anything else DER); 1 with the length
// stored, else 0.
int ECGOST_sign(int type, ECGOST* key, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen);
// 1 only for a good signature, else 0.
int ECGOST_verify(int type, ECGOST* key, const unsigned char* dgst, int dlen, const unsigned char* sig, int siglen);
// GOST R 34.10-94: signing always refuses; verification 1 or 0.
int GOSTS_sign(int type, GOSTS* key, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen);
int GOSTS_verify(int type, GOSTS* key, const unsigned char* dgst, int dlen, const unsigned char* sig, int siglen);

// Registration steps of Corvel_add_all_algorithms.
void Corvel_add_all_ciphers();
void PKCS5_PBE_add();
void PKCS12_PBE_add();

}  // namespace vorna
