// Decoding a large JSON object: 160,000 keys (about 1.6 MB, the size of an
// option map that a volume update may carry) as a document, as a map and as
// a record whose own keys come last, beside the JSON library's own parse of
// the same text, measured in the same run. The decode must stay linear in
// the keys and well below a second.
//
// Usage: core_json_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"

namespace {

struct Pool {
  std::string Name;
  int Size = 0;
  QUARN_RECORD(Pool, "types.Pool", QUARN_FIELD(Name, "name"), QUARN_FIELD(Size, "size"));
};

// An object of n keys "k0".."k<n-1>" with the values "v<i>"; with
// record_keys, the record's own keys follow, one of them in other letter case.
std::string ManyKeys(int n, bool record_keys) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":\"v" + std::to_string(i) + '"';
  }
  if (record_keys) s += ",\"NAME\":\"gold\",\"size\":7";
  return s + "}";
}

const std::string& Text(int n, bool record_keys = false) {
  static std::map<std::pair<int, bool>, std::string> texts;
  auto& t = texts[{n, record_keys}];
  if (t.empty()) t = ManyKeys(n, record_keys);
  return t;
}

// The JSON library's parse into its sorted document (its order-keeping
// document is quadratic in the keys, no reference).
void BM_Reference_LibraryParse(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Document(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    core::json::Value v;
    if (core::json::Unmarshal(text, v)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Map(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::map<std::string, std::string> m;
    if (core::json::Unmarshal(text, m)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Record(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    Pool p;
    if (core::json::Unmarshal(text, p)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Reference_LibraryParse)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Map)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Record)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
