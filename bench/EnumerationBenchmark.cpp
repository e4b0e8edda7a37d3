// Enumeration and evaluation of one case with many admissible paths: an
// illness-death model with recovery, a data covariate, "TIS" and a logit
// misclassification between the two live states, observed only at the ends
// of a long lattice. Then cohorts like those of bench/cohorts.R: yearly
// visits for six years on a lattice of step 1/4, simulated from the model.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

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

void measure(benchmark::State& state, Manager& manager, int doLikelihood, bool collapsed) {
    manager.setRoutes(collapsed ? RouteSetting::automatic : RouteSetting::exhaustive);
    RunResults results;
    auto once = [&] { results = doLikelihood != 0 ? manager.likelihood() : manager.count(); };
    once();
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(results);
    }
    const double iterations = static_cast<double>(state.iterations());
    // Full precision in the JSON output, to check that a faster engine gives the same results.
    state.counters["logLikelihood"] = results.logLikelihood;
    state.counters["paths"] = results.goodPaths;
    state.counters["nodes"] = results.goodNodes;
    state.counters["evaluatedNodes/s"] =
        benchmark::Counter(results.goodNodes * iterations, benchmark::Counter::kIsRate);
    state.counters["pathNodes/s"] =
        benchmark::Counter(results.pathNodes * iterations, benchmark::Counter::kIsRate);
}

void run(benchmark::State& state, int doLikelihood, bool collapsed = false) {
    measure(state, *longGap(static_cast<int>(state.range(0))), doLikelihood, collapsed);
}

// Progressive illness-death (0 -> 1, 0 -> 2, 1 -> 2) with an age effect on
// every move; with `timeInState`, "TIS" on 1 -> 2 and a fixed chance of 0.05
// that states 0 and 1 are recorded as each other.
std::unique_ptr<Model> illnessDeath(bool timeInState) {
    const std::vector<Cell> moves = {{0, 1}, {0, 2}, {1, 2}};
    if (!timeInState)
        return std::make_unique<Model>(
            0, logit(3, moves, LogitTerms{{-3.5, -5.5, -4}, {{0.02, 0.03, 0.01}}, {}, {}}), nullptr,
            nullptr);
    return std::make_unique<Model>(
        0, logit(3, moves, LogitTerms{{-3.5, -5.5, -4}, {{0.02, 0.03, 0.01}}, {{0, 0, 0.2}}, {0}}),
        fixedErrors(3, {{0, 1}, {1, 0}}, {0.05, 0.05}), qorvel::enginetest::timeInState(0.25));
}

// `subjects` cases visited at times 0 to 6, their states simulated from the
// model; a visit that records death is the case's last.
std::unique_ptr<Manager> cohort(int subjects, bool timeInState) {
    Rows rows;
    std::mt19937 dice(1);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int i = 0; i < subjects; ++i) {
        const double age = std::floor(50 + 30 * uniform(dice)) - 65;
        for (int t = 0; t <= 6; ++t) {
            rows.subject.push_back(i + 1);
            rows.time.push_back(t);
            rows.state.push_back(0);
            rows.covariate.push_back(age);
        }
    }
    const FixedTimeStepsGenerator step(1, 4);
    Manager simulator(makeData(rows), illnessDeath(timeInState), step, false);
    simulator.environment().setUniformSource([&] { return uniform(dice); });
    const auto simulated = simulator.simulate();
    Rows kept;
    int dead = 0;  // the subject whose death was recorded last
    for (const auto& record : *simulated) {
        const std::size_t r = record.row;
        if (rows.subject[r] == dead) continue;
        kept.subject.push_back(rows.subject[r]);
        kept.time.push_back(rows.time[r]);
        kept.state.push_back(record.state);
        kept.covariate.push_back(rows.covariate[r]);
        if (record.state == 2) dead = rows.subject[r];
    }
    return std::make_unique<Manager>(makeData(kept), illnessDeath(timeInState), step, false);
}

void Likelihood(benchmark::State& state) { run(state, 1); }
void Count(benchmark::State& state) { run(state, 0); }
// The same likelihood over merged partial paths, on much longer lattices.
void Collapsed(benchmark::State& state) { run(state, 1, true); }

// The exhaustive likelihood of 1,000 simulated subjects.
void IllnessDeath(benchmark::State& state) { measure(state, *cohort(1000, false), 1, false); }
void IllnessDeathTisErrors(benchmark::State& state) {
    measure(state, *cohort(1000, true), 1, false);
}

BENCHMARK(IllnessDeath)->Unit(benchmark::kMillisecond);
BENCHMARK(IllnessDeathTisErrors)->Unit(benchmark::kMillisecond);
BENCHMARK(Likelihood)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Count)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Collapsed)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Unit(benchmark::kMillisecond);

}  // namespace
