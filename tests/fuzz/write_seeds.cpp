// Writes the differential test's generated merge pairs (the same seed and
// count) as seed inputs of the merge fuzzer, one file each, into the
// directory given as the only argument.
#include <cstdio>
#include <fstream>
#include <string>

#include "yamldiff/generator.h"
#include "yamldiff/seed.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const auto& p : upcloud::test::generateMergePairs(upcloud::test::kMergePairSeed,
                                                         upcloud::test::kMergePairCount)) {
    std::ofstream out(std::string(argv[1]) + "/" + p.Name + ".yaml", std::ios::binary);
    out << upcloud::test::fuzzInput(p);
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", p.Name.c_str());
      return 1;
    }
  }
  return 0;
}
