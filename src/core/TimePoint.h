#ifndef QORVEL_CORE_TIMEPOINT_H
#define QORVEL_CORE_TIMEPOINT_H

#include <ostream>

namespace qorvel {

// A point of a case's time grid. dataIndex() is the data row whose covariates
// and observed state belong to the point: its own row for an observation; for
// a point between observations the latest earlier observation's row, or the
// next observation's with closing rows (FixedTimeStepsGenerator). Only an
// observation point's row is ever scored against its observed state.
class TimePoint {
public:
    TimePoint(double time, bool isObservation, unsigned long long dataIndex)
        : myTime(time), myIsObservation(isObservation), myDataIndex(dataIndex) {}

    double time() const { return myTime; }
    bool isObservation() const { return myIsObservation; }
    unsigned long long dataIndex() const { return myDataIndex; }

private:
    double myTime;
    bool myIsObservation;
    unsigned long long myDataIndex;
};

std::ostream& operator<<(std::ostream& os, const TimePoint& point);

}  // namespace qorvel

#endif
