// The token's GOST steps on libcrypto with the GOST engine. Keys are kept as
// bytes (the private number and the public point, little-endian); each step
// builds the engine key it needs and frees it again, so the token's state
// holds no libcrypto object.
#pragma once

#include "vtoken.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vtoken {

using Bytes = std::vector<unsigned char>;

enum class Kind { g2001, g2012_256, g2012_512 };

// A curve of the token: its DER OID and dotted text.
struct Curve {
  Bytes der;
  const char* oid;
};

// Position of a parameter-set DER OID among the nine curves, or -1.
int curve_by_der(const Bytes& der);
// Whether the curve serves keys of the kind.
bool curve_allowed(Kind kind, int curve);
// Digest parameter OIDs: 1 GOST R 34.11-94 CryptoPro, 2 2012-256, 3 2012-512, 0 unknown.
int digest_by_der(const Bytes& der);
const Curve& curve_at(int curve);
// Sizes in bytes of the private number and the public point.
std::size_t scalar_size(Kind kind);
inline std::size_t point_size(Kind kind) { return 2 * scalar_size(kind); }

struct KeyData {
  Kind kind = Kind::g2001;
  int curve = 0;
  Bytes d;      // private number, little-endian (empty for a public key)
  Bytes point;  // X then Y, little-endian
  ~KeyData();
};

// Whether the GOST engine can be loaded.
bool engine_present();

// Each returns CKR_OK or the PKCS#11 code of the failure.
CK_RV generate(Kind kind, int curve, KeyData& out);
// d is little-endian; CKR_ATTRIBUTE_VALUE_INVALID for 0 or a number not below the order.
CK_RV import_private(Kind kind, int curve, const Bytes& d, KeyData& out);
CK_RV sign(const KeyData& key, const unsigned char* in, std::size_t n, Bytes& sig);
// The peer point is on the key's curve; CKR_MECHANISM_PARAM_INVALID when it is not.
CK_RV derive(const KeyData& key, const Bytes& peer_point, const Bytes& ukm, Bytes& out);
CK_RV unwrap(const KeyData& key, const unsigned char* der, std::size_t n, Bytes& out);
CK_RV digest(CK_MECHANISM_TYPE mech, const unsigned char* in, std::size_t n, Bytes& out);
CK_RV random_bytes(unsigned char* out, std::size_t n);

// Overwrites bytes before they are released.
void wipe(Bytes& b);

}  // namespace vtoken
