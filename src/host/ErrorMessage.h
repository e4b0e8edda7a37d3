#ifndef QORVEL_HOST_ERRORMESSAGE_H
#define QORVEL_HOST_ERRORMESSAGE_H

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>

#include "context/CaseFailure.h"
#include "context/Interrupted.h"

namespace qorvel {

// A fixed-size buffer for the text of a failure, filled inside a catch block
// so that the host error can be raised after every C++ destructor has run.
class ErrorMessage {
public:
    bool empty() const { return myText[0] == '\0'; }
    const char* text() const { return myText; }
    // The body stopped because R asked for an interrupt: the text is
    // "interrupted", and the engine is still sound.
    bool interrupted() const { return myIsInterrupted; }

    // The case identifier of the last guarded body that failed for one case;
    // kNoCase after a body that succeeded or failed otherwise.
    static constexpr int kNoCase = -2147483647 - 1;  // R's NA_integer_
    static int lastFailedCase() { return ourLastFailedCase; }

    // Runs `body`, keeping the text of anything it throws; the body's own
    // objects are destroyed before this returns.
    template <class Body>
    void guard(Body body) {
        ourLastFailedCase = kNoCase;
        try {
            body();
        } catch (const Interrupted& e) {
            myIsInterrupted = true;
            write("%s", e.what());
        } catch (const std::exception& e) {
            caught(e);
        } catch (...) {
            caughtNonStandard();
        }
    }

    void caught(const std::exception& e) {
        if (const auto* failure = dynamic_cast<const CaseFailure*>(&e))
            ourLastFailedCase = failure->caseId();
        write("Caught exception: %s", e.what());
    }
    void caughtNonStandard() { write("%s", "Some non-standard exception was thrown\n"); }
    void appendLineEnd() {
        const std::size_t used = std::char_traits<char>::length(myText);
        if (used + 1 < sizeof myText) {
            myText[used] = '\n';
            myText[used + 1] = '\0';
        }
    }

private:
    void write(const char* format, const char* text) {
        std::snprintf(myText, sizeof myText, format, text);
    }

    char myText[8192] = {'\0'};
    bool myIsInterrupted = false;
    static inline int ourLastFailedCase = kNoCase;
};

}  // namespace qorvel

#endif
