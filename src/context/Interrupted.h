#ifndef QORVEL_CONTEXT_INTERRUPTED_H
#define QORVEL_CONTEXT_INTERRUPTED_H

#include <stdexcept>

namespace qorvel {

// The host asked for a run to stop (its user pressed the interrupt key).
// Thrown from Environment::pollInterrupt; it abandons the run like any failure,
// but the engine stays usable: the next run starts afresh.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

}  // namespace qorvel

#endif
