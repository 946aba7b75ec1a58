// The seed and size of the generated part of the differential test's pairs;
// the merge fuzzer starts from the same pairs.
#pragma once

#include <cstdint>

namespace upcloud::test {

inline constexpr uint64_t kMergePairSeed = 20240611;
inline constexpr int kMergePairCount = 300;

}  // namespace upcloud::test
