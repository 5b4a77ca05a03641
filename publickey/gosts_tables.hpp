// The built-in parameter arrays behind the table getters.
#pragma once

#include <cstdint>

#include "publickey/gosts.hpp"

namespace vorna::gosts {

// Declares constant byte arrays that are defined elsewhere: 128 bytes for each P and A value, 32
// for each Q, with seven rows in each kCp array. The kDh pair has no Q.
extern const unsigned char kDefaultP[128];
extern const unsigned char kDefaultQ[32];
extern const unsigned char kDefaultA[128];
extern const unsigned char kDhP[128];
extern const unsigned char kDhA[128];
extern const unsigned char kTestP[128];
extern const unsigned char kTestQ[32];
extern const unsigned char kTestA[128];
extern const unsigned char kCpP[7][128];
extern const unsigned char kCpQ[7][32];
extern const unsigned char kCpA[7][128];

}  // namespace vorna::gosts
