#ifndef QORVEL_MODEL_DATAMODELINCONSISTENCY_H
#define QORVEL_MODEL_DATAMODELINCONSISTENCY_H

#include <stdexcept>
#include <string>

#include "context/CaseFailure.h"

namespace qorvel {

// The details of the two inconsistencies a likelihood run finds in a case.
inline constexpr const char* kNoCompletePath = " Observed path can't come from Model.";
inline constexpr const char* kImpossibleObservation =
    "Generated path has an impossible observation.";

// The model contradicts the data of one case; what() names the case.
class DataModelInconsistency : public std::domain_error, public CaseFailure {
public:
    DataModelInconsistency(int caseId, const std::string& detail)
        : std::domain_error(detail),
          CaseFailure(caseId),
          myMessage("Model is inconsistent with data at case " + std::to_string(caseId) + ": " +
                    detail) {}

    const char* what() const noexcept override { return myMessage.c_str(); }

private:
    std::string myMessage;
};

}  // namespace qorvel

#endif
