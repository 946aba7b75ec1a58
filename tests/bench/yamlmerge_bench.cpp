// The configuration merge, its parser and its emitter on large files: one
// mapping of n keys, and n keys nested in mappings of ten. Each step must
// stay linear in the size of the files (the reported complexity is O(N)).
#include <benchmark/benchmark.h>

#include <string>

#include "yamltree/emit.h"
#include "yamltree/merge.h"
#include "yamltree/node.h"

namespace {

using namespace upcloud;

// A template of n keys and the server's copy without every tenth of them,
// with a comment above every fifth key.
struct Pair {
  std::string Template;
  std::string Server;
};

Pair flat(int n) {
  Pair p;
  for (int i = 0; i < n; ++i) {
    std::string line = "key_" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
    p.Template += line;
    if (i % 10 == 3) continue;
    if (i % 5 == 0) p.Server += "# about key " + std::to_string(i) + "\n";
    p.Server += line;
  }
  return p;
}

Pair nested(int n) {
  Pair p;
  for (int g = 0; g < n / 10; ++g) {
    std::string head = "group_" + std::to_string(g) + ":\n";
    p.Template += head;
    p.Server += head;
    for (int i = 0; i < 10; ++i) {
      std::string line = "    key_" + std::to_string(i) + ": \"value " + std::to_string(i) + "\"\n";
      p.Template += line;
      if (i == 3) continue;
      if (i == 5) p.Server += "    # about key 5\n";
      p.Server += line;
    }
  }
  return p;
}

template <Pair (*Make)(int)>
void BM_Merge(benchmark::State& state) {
  Pair p = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = mergeConfigText(p.Template, p.Server);
    if (!r || r->Verdict != ConfigMerge::Outcome::Updated) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(p.Template.size() + p.Server.size()));
}

template <Pair (*Make)(int)>
void BM_Parse(benchmark::State& state) {
  Pair p = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = parseYAML(p.Server);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}

template <Pair (*Make)(int)>
void BM_Emit(benchmark::State& state) {
  Pair p = Make(static_cast<int>(state.range(0)));
  auto tree = parseYAML(p.Server);
  if (!tree) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    auto r = emitYAML(*tree);
    if (!r) state.SkipWithError("emit failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}

#define SIZES                     \
  ->RangeMultiplier(10)           \
      ->Range(1000, 100000)       \
      ->Complexity(benchmark::oN) \
      ->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Merge<flat>)->Name("Merge/Flat") SIZES;
BENCHMARK(BM_Merge<nested>)->Name("Merge/Nested") SIZES;
BENCHMARK(BM_Parse<flat>)->Name("Parse/Flat") SIZES;
BENCHMARK(BM_Parse<nested>)->Name("Parse/Nested") SIZES;
BENCHMARK(BM_Emit<flat>)->Name("Emit/Flat") SIZES;
BENCHMARK(BM_Emit<nested>)->Name("Emit/Nested") SIZES;

}  // namespace

BENCHMARK_MAIN();
