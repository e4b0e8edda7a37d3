#include "engine/Route.h"

#include <stdexcept>

namespace qorvel {
namespace {

constexpr RouteSetting kSettings[] = {RouteSetting::exhaustive, RouteSetting::automatic,
                                      RouteSetting::merged, RouteSetting::markov,
                                      RouteSetting::kept};

}  // namespace

// The rule, in this order:
// 1. An analysis (posterior states, most likely paths, lattice sizes)
//    reads each tree's merged lattice, which only the merged walk makes:
//    analyses run on "merged" whatever the setting.
// 2. "merged": every request on the merged walk.
// 3. "exhaustive": likelihood and counting runs enumerate every path, on
//    the calling thread; the enumeration has no gradient, so a gradient run
//    takes the automatic route (4, 5).
// 4. "automatic" or "markov", model without history computers: likelihood,
//    counting and gradient runs multiply transition matrices ("markov"),
//    over a counting run kept for the selection.
// 5. "automatic" or "kept", model with history computers: likelihood and
//    gradient runs go over the merged lattices kept from the selection's
//    first run ("kept"), falling back to the merged walk for a run the kept
//    lattices cannot decide (they exceed the memory limit, or the run meets
//    a value the kept pass does not decide: a probability that is not
//    finite, an error probability that is 0, a specification that throws;
//    the walk then gives the result or raises the error); counting runs
//    evaluate nothing and walk the merged lattice.
// Only "exhaustive" runs stay on the calling thread; every other route may
// split the selected cases over the engine's threads.
RouteChoice chooseRoute(Request request, RouteSetting setting, bool hasHistory) {
    checkRouteSetting(setting, hasHistory);
    const RouteChoice merged{RouteName::merged, RouteName::merged, true, nullptr};
    if (request == Request::analysis) {
        RouteChoice choice = merged;
        if (setting != RouteSetting::merged)
            choice.reason =
                "an analysis reads each tree's merged lattice, which only the merged "
                "walk makes";
        return choice;
    }
    if (setting == RouteSetting::merged) return merged;
    const char* reason = nullptr;
    if (setting == RouteSetting::exhaustive) {
        if (request != Request::gradient)
            return {RouteName::exhaustive, RouteName::exhaustive, false, nullptr};
        reason = "the enumeration has no gradient; a gradient run takes the automatic route";
    }
    if (!hasHistory) return {RouteName::markov, RouteName::markov, true, reason};
    if (request == Request::count) {
        RouteChoice choice = merged;
        choice.reason = "a counting run evaluates nothing and walks the merged lattice";
        return choice;
    }
    return {RouteName::kept, RouteName::merged, true, reason};
}

void checkRouteSetting(RouteSetting setting, bool hasHistory) {
    if (setting == RouteSetting::markov && hasHistory)
        throw std::invalid_argument(
            "the route \"markov\" multiplies transition matrices, which needs a model without "
            "path-dependent variables; this one has them");
    if (setting == RouteSetting::kept && !hasHistory)
        throw std::invalid_argument(
            "the route \"kept\" keeps merged lattices of path-dependent variables, which this "
            "model does not have (\"markov\" or \"automatic\" multiply its transition matrices)");
}

const char* routeName(RouteName route) {
    switch (route) {
        case RouteName::exhaustive:
            return "exhaustive";
        case RouteName::merged:
            return "merged";
        case RouteName::markov:
            return "markov";
        case RouteName::kept:
            return "kept";
    }
    return "";
}

const char* routeSettingName(RouteSetting setting) {
    switch (setting) {
        case RouteSetting::exhaustive:
            return "exhaustive";
        case RouteSetting::automatic:
            return "automatic";
        case RouteSetting::merged:
            return "merged";
        case RouteSetting::markov:
            return "markov";
        case RouteSetting::kept:
            return "kept";
    }
    return "";
}

std::string routeSettingNames() {
    std::string names;
    for (RouteSetting setting : kSettings) {
        if (!names.empty()) names += ", ";
        names += std::string("\"") + routeSettingName(setting) + "\"";
    }
    return names;
}

RouteSetting routeSetting(const std::string& name) {
    for (RouteSetting setting : kSettings)
        if (name == routeSettingName(setting)) return setting;
    throw std::invalid_argument("the evaluator setting must be one of " + routeSettingNames() +
                                "; got \"" + name + "\"");
}

RouteSetting routeSetting(int code) {
    switch (code) {
        case 0:
            return RouteSetting::exhaustive;
        case 1:
            return RouteSetting::automatic;
        case 2:
            return RouteSetting::merged;
        default:
            throw std::invalid_argument("the evaluator code must be 0, 1 or 2; got " +
                                        std::to_string(code));
    }
}

}  // namespace qorvel
