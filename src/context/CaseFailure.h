#ifndef QORVEL_CONTEXT_CASEFAILURE_H
#define QORVEL_CONTEXT_CASEFAILURE_H

namespace qorvel {

// Mixed into the exceptions that belong to one case, so that the host can
// hand the case identifier on as a value rather than as part of the text.
class CaseFailure {
public:
    explicit CaseFailure(int caseId) : myCaseId(caseId) {}
    virtual ~CaseFailure() = default;

    int caseId() const { return myCaseId; }

private:
    int myCaseId;
};

}  // namespace qorvel

#endif
