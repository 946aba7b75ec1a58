// A seeded generator of configuration merges: pairs of a template and a
// server's file as operators leave them (other indentation, compact or
// indented sequences, flow collections, quoted and odd scalars, comments of
// every kind, blank lines). The same seed gives the same pairs on every
// machine: the generator draws from its own random source, not from the
// standard library's distributions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upcloud::test {

struct MergePair {
  std::string Name;
  std::string Template;
  std::string Server;
};

std::vector<MergePair> generateMergePairs(uint64_t seed, int count);

// The text of a pair as one input of the merge fuzzer: the template, a line
// "%%", the server's file.
std::string fuzzInput(const MergePair& p);

}  // namespace upcloud::test
