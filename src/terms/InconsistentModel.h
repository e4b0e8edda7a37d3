#ifndef QORVEL_TERMS_INCONSISTENTMODEL_H
#define QORVEL_TERMS_INCONSISTENTMODEL_H

#include <stdexcept>
#include <string>

namespace qorvel {

// A model that cannot be right whatever the data; what() is the whole message.
class InconsistentModel : public std::domain_error {
public:
    explicit InconsistentModel(const std::string& message) : std::domain_error(message) {}
};

}  // namespace qorvel

#endif
