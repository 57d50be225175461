// The window walk's windows: kWindowLength samples, one every kWindowHop. A
// vocabulary of the library's own parts as of its callers.
#pragma once

#include <cstdint>

namespace vardel {

inline constexpr int32_t kWindowLength = 2048;
inline constexpr int32_t kWindowHop = 1024;

}  // namespace vardel
