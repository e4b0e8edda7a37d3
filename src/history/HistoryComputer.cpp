/*
 * Holds the request flags shared by the history computers and the names that terms are matched
 * against; requests on a composite travel down to its operand through the virtual makeRequired.
 */
#include "history/HistoryComputer.h"

namespace qorvel {

DuplicateTerm::DuplicateTerm() : std::invalid_argument("Duplicate terms specified: ") {}

HistoryComputer::HistoryComputer()
    : myIsRequired(false), myIsCovariate(false), myCovariateIndex(0), myIndex(0) {}

HistoryComputer::~HistoryComputer() = default;

void HistoryComputer::makeRequired() { myIsRequired = true; }

void HistoryComputer::makeCovariate(std::size_t covariateIndex) {
    if (myIsCovariate) throw DuplicateTerm();
    // On a composite this virtual call also reaches the operand, so requesting LN(TSO) makes TSO
    // required without making it a covariate.
    makeRequired();
    myIsCovariate = true;
    myCovariateIndex = covariateIndex;
}

HistoryComputer* HistoryComputer::required() const { return nullptr; }

PrimitiveHistoryComputer::PrimitiveHistoryComputer(const std::string& name, double initialValue)
    : myName(name), myInitialValue(initialValue) {}

bool PrimitiveHistoryComputer::matches(const std::string& text) const { return text == myName; }

CompositeHistoryComputer::CompositeHistoryComputer(const std::string& prefix,
                                                   HistoryComputer& operand)
    : myName(prefix + "(" + operand.name() + ")"), myRequires(&operand) {}

bool CompositeHistoryComputer::matches(const std::string& text) const { return text == myName; }

void CompositeHistoryComputer::makeRequired() {
    HistoryComputer::makeRequired();
    // Nested composites recurse here until a computer without an operand ends the chain.
    myRequires->makeRequired();
}

}  // namespace qorvel
