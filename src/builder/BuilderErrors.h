#ifndef QORVEL_BUILDER_BUILDERERRORS_H
#define QORVEL_BUILDER_BUILDERERRORS_H

#include <stdexcept>
#include <string>

namespace qorvel {

// Initial probabilities that do not put all mass on one state. `detail` is
// appended as it stands, so the sum message keeps its leading blank.
class BadInitialProbs : public std::invalid_argument {
public:
    explicit BadInitialProbs(const std::string& detail)
        : std::invalid_argument("Impossible initial probabilities: " + detail) {}
};

// A second state with a nonzero initial probability.
class OneInitialState : public std::invalid_argument {
public:
    OneInitialState()
        : std::invalid_argument("Sorry, I can only handle a single initial state for now") {}
};

// A path-dependent term name that no history computer answers to.
class UnknownTerm : public std::invalid_argument {
public:
    explicit UnknownTerm(const std::string& term)
        : std::invalid_argument("Unrecognized term: " + term) {}
};

// History computers that cannot be put in an order where each follows the one
// it needs.
class TangledDependencies : public std::logic_error {
public:
    TangledDependencies()
        : std::logic_error("There seem to be circular dependencies in path computation") {}
};

}  // namespace qorvel

#endif
