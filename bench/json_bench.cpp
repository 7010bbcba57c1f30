// Parsing and decoding one control request as the control thread does, for the shapes a
// hostile sender can choose: tens of thousands of object members, long and deep arrays.
// Reported as a share of the 1 ms a single datagram may cost the control thread. The
// socket cuts a datagram at the longest request, so the 60 KB cases are what a file or
// a larger limit would meet; the cut ones are what the control thread meets today.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "protocol/control.hpp"
#include "util/json.hpp"

namespace {

constexpr double kBudgetSeconds = 0.001;
constexpr std::size_t kWide = 60 * 1024;

// {"op":"get_state","a0":0,"a1":0,...} of about `bytes` bytes, all members distinct.
std::string wide_object(std::size_t bytes) {
  std::string text = R"({"op":"get_state")";
  for (std::size_t i = 0; text.size() + 16 < bytes; ++i) text += ",\"a" + std::to_string(i) + "\":0";
  return text + "}";
}

// {"op":"get_state","x":[0,0,...]}.
std::string wide_array(std::size_t bytes) {
  std::string text = R"({"op":"get_state","x":[0)";
  while (text.size() + 4 < bytes) text += ",0";
  return text + "]}";
}

// {"op":"get_state","x":[[[[...]]]]}, far deeper than the nesting allowed.
std::string deep_array(std::size_t bytes) {
  const std::size_t depth = (bytes - 24) / 2;
  return R"({"op":"get_state","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The same members inside the configuration of a reload.
std::string wide_reload(std::size_t bytes) {
  std::string text = R"({"op":"reload_config","config":{"channels":[])";
  for (std::size_t i = 0; text.size() + 16 < bytes; ++i) text += ",\"a" + std::to_string(i) + "\":0";
  return text + "}}";
}

void run(benchmark::State& state, const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    try {
      auto request = vantle::protocol::decode_request_value(vantle::json::parse(text));
      benchmark::DoNotOptimize(request);
    } catch (const std::exception&) {
      // Refused requests cost their parse as well.
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["budget_pct"] = elapsed.count() / static_cast<double>(state.iterations()) / kBudgetSeconds * 100.0;
  state.counters["bytes"] = static_cast<double>(text.size());
}

template <std::string (*Make)(std::size_t)>
void BM_Request(benchmark::State& state) {
  run(state, Make(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_Request<wide_object>)->Name("wide_object")->Arg(vantle::protocol::kMaxRequestBytes)->Arg(kWide);
BENCHMARK(BM_Request<wide_reload>)->Name("wide_reload_config")->Arg(vantle::protocol::kMaxRequestBytes)->Arg(kWide);
BENCHMARK(BM_Request<wide_array>)->Name("wide_array")->Arg(vantle::protocol::kMaxRequestBytes)->Arg(kWide);
BENCHMARK(BM_Request<deep_array>)->Name("deep_array")->Arg(vantle::protocol::kMaxRequestBytes)->Arg(kWide);

}  // namespace

BENCHMARK_MAIN();
