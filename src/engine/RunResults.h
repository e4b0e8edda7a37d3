#ifndef QORVEL_ENGINE_RUNRESULTS_H
#define QORVEL_ENGINE_RUNRESULTS_H

#include <array>
#include <cstddef>

namespace qorvel {

// What a likelihood or counting run reports. The counts are those of the
// exhaustive enumeration whatever route ran: a route that merges paths or
// multiplies matrices reports the paths and nodes an enumeration would visit.
struct RunResults {
    // The number of results, in the host's order: logLikelihood to pathNodes.
    static constexpr std::size_t kCount = 6;

    double logLikelihood = 0.0;  // sum over cases of log case likelihood; 0 when counting
    double cases = 0.0;          // cases run
    double goodPaths = 0.0;      // complete paths, summed over cases
    double goodNodes = 0.0;      // evaluated nodes (those a likelihood run evaluates)
    double badNodes = 0.0;       // candidates the classifier rejected
    double pathNodes = 0.0;      // nodes over all complete paths

    // The results in the host's order.
    std::array<double, kCount> values() const {
        return {logLikelihood, cases, goodPaths, goodNodes, badNodes, pathNodes};
    }
};

}  // namespace qorvel

#endif
