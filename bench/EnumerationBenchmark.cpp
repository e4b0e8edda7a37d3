// Enumeration and evaluation of one case with many admissible paths: an
// illness-death model with recovery, a data covariate, "TIS" and a logit
// misclassification between the two live states, observed only at the ends
// of a long lattice.

#include <benchmark/benchmark.h>

#include "engine/ModelKit.h"

namespace {

using namespace qorvel;
using namespace qorvel::enginetest;

std::unique_ptr<Manager> longGap(int lastTime) {
    auto model = std::make_unique<Model>(
        0,
        logit(3, {{0, 1}, {0, 2}, {1, 0}, {1, 2}},
              LogitTerms{
                  {-1, -2, -0.5, -1.5}, {{0.3, 0.2, -0.4, 0.5}}, {{0.1, 0.2, -0.1, 0.05}}, {0}}),
        logit(3, {{0, 1}, {1, 0}}, LogitTerms{{-2, -2.5}, {{0.4, -0.3}}, {}, {}}, true),
        timeInState(0.5));
    return makeManager(Rows{{1, 1}, {0, static_cast<double>(lastTime)}, {0, 1}, {0.5, -1}, {1, 0}},
                       std::move(model));
}

void run(benchmark::State& state, int doLikelihood, bool collapsed = false) {
    auto manager = longGap(static_cast<int>(state.range(0)));
    double results[Manager::nResults];
    auto once = [&] {
        if (collapsed)
            manager->goCollapsed(results, doLikelihood);
        else
            manager->go(results, doLikelihood);
    };
    once();
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(results);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["paths"] = results[2];
    state.counters["nodes"] = results[3];
    state.counters["evaluatedNodes/s"] =
        benchmark::Counter(results[3] * iterations, benchmark::Counter::kIsRate);
    state.counters["pathNodes/s"] =
        benchmark::Counter(results[5] * iterations, benchmark::Counter::kIsRate);
}

void Likelihood(benchmark::State& state) { run(state, 1); }
void Count(benchmark::State& state) { run(state, 0); }
// The same likelihood over merged partial paths, on much longer lattices.
void Collapsed(benchmark::State& state) { run(state, 1, true); }

BENCHMARK(Likelihood)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Count)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Collapsed)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Unit(benchmark::kMillisecond);

}  // namespace
