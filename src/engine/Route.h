#ifndef QORVEL_ENGINE_ROUTE_H
#define QORVEL_ENGINE_ROUTE_H

#include <string>
#include <vector>

#include "engine/CaseResults.h"
#include "engine/RunResults.h"

namespace qorvel {

class LatticeAnalysis;

// The ways of running the selected cases. Every route gives the same
// results (the log-likelihood up to rounding, the counts exactly) and the
// same errors for the same case.
enum class RouteName {
    exhaustive,  // every path enumerated depth first (PathGenerator and a recorder)
    merged,      // a walk over merged partial paths (CollapsedEvaluator)
    markov,      // products of transition matrices, no history values (MarkovEvaluator)
    kept,        // the merged lattices kept from the selection's first run (StructuredEvaluator)
};

// The host's evaluator setting: a route for the runs that can take it, or
// the automatic choice. Codes 0, 1 and 2 of earlier hosts are exhaustive,
// automatic and merged.
enum class RouteSetting { exhaustive, automatic, merged, markov, kept };

// What a run computes over the selected cases.
enum class Request {
    likelihood,
    count,     // the work a likelihood run would take
    gradient,  // the likelihood and d log-likelihood / d parameter
    analysis,  // the likelihood with a LatticeAnalysis of each tree's merged lattice
};

// Where a request runs: `route`, and when that route cannot decide a run
// (Route's operations return false), `fallback` (none when it is `route`).
struct RouteChoice {
    RouteName route;
    RouteName fallback;
    bool splits;         // may be split over the engine's threads
    const char* reason;  // why the request does not take the setting's route; null when it does
};

// THE rule choosing a route; see Route.cpp for it written out.
RouteChoice chooseRoute(Request request, RouteSetting setting, bool hasHistory);

// Throws std::invalid_argument when no request of a model with (or without)
// history computers can run on `setting`'s route.
void checkRouteSetting(RouteSetting setting, bool hasHistory);

const char* routeName(RouteName route);
const char* routeSettingName(RouteSetting setting);
// The setting of a name ("exhaustive", "automatic", "merged", "markov",
// "kept") or of a code (0, 1, 2); std::invalid_argument otherwise.
RouteSetting routeSetting(const std::string& name);
RouteSetting routeSetting(int code);
// The setting names, quoted, comma separated, for messages.
std::string routeSettingNames();

// One way of running the selected cases of an engine share. Each operation
// runs over all of them, writes the run's results and returns true, or
// returns false, leaving the kept structure as it was, when this route
// cannot decide the run and the choice's fallback must run it; a failure
// of the run itself (a case without a complete path, an impossible
// observation, a history value out of range) raises its error.
class Route {
public:
    virtual ~Route() = default;
    virtual RouteName name() const = 0;

    virtual bool likelihood(RunResults& results) = 0;
    virtual bool count(RunResults& results) = 0;
    // `gradient` gets d log-likelihood / d parameter for every position of
    // the parameter vector.
    virtual bool gradient(RunResults& results, std::vector<double>& gradient) = 0;
    // The likelihood run with `analysis` handed each tree's merged lattice.
    virtual bool analyse(RunResults& results, LatticeAnalysis& analysis) = 0;

    // The last run's results case by case; null when the route keeps none.
    virtual const CaseResults* caseResults() const = 0;
    virtual const CaseGradients* caseGradients() const = 0;
};

}  // namespace qorvel

#endif
