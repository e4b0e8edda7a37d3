#ifndef QORVEL_CPPTESTS_DATA_CASEGRID_H
#define QORVEL_CPPTESTS_DATA_CASEGRID_H

// Shared by the time-step generator tests: data of bare rows, an environment
// standing on one case, and the grid it ends up with.

#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "context/Environment.h"
#include "core/Path.h"
#include "data/Data.h"
#include "data/DataIterator.h"

namespace qorvel {
namespace datatest {

// Rows with unobserved states and no covariates.
inline Data bareRows(const std::vector<int>& subject, const std::vector<double>& time) {
    const std::vector<int> state(subject.size(), -1);
    return Data(subject.size(), subject.data(), time.data(), state.data(), nullptr, 0, nullptr, 0);
}

struct GridPoint {
    double time;
    bool observation;
    unsigned long long row;
};

inline bool operator==(const GridPoint& a, const GridPoint& b) {
    return a.time == b.time && a.observation == b.observation && a.row == b.row;
}

inline std::ostream& operator<<(std::ostream& os, const GridPoint& p) {
    return os << "{" << p.time << (p.observation ? ", observed" : ", between") << ", row " << p.row
              << "}";
}

using Grid = std::vector<GridPoint>;

class CaseGrid {
public:
    CaseGrid(const std::vector<int>& subject, const std::vector<double>& time)
        : myData(bareRows(subject, time)),
          myEnv(std::make_unique<Path>(0), &myData, std::make_unique<DataIterator>(&myData)) {}
    // The environment points at myData.
    CaseGrid(const CaseGrid&) = delete;
    CaseGrid& operator=(const CaseGrid&) = delete;

    // Moves the iterator to the first case with this identifier.
    Environment* on(int subject) {
        AbstractDataIterator& it = *myEnv.dataIterator();
        it.startSession();
        while (it.next())
            if (it.subject() == subject) return &myEnv;
        throw std::logic_error("test data has no such case");
    }

    Grid grid() const {
        Grid points;
        for (const TimePoint& p : myEnv.timeSteps())
            points.push_back({p.time(), p.isObservation(), p.dataIndex()});
        return points;
    }

private:
    Data myData;
    Environment myEnv;
};

// Case 3 follows two rows of case 1, so its rows are numbered from 2 and the
// messages show data-wide row numbers.
inline CaseGrid caseThreeAfterCaseOne(const std::vector<double>& times) {
    std::vector<int> subject{1, 1};
    std::vector<double> time{0, 1};
    for (double t : times) {
        subject.push_back(3);
        time.push_back(t);
    }
    return CaseGrid(subject, time);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace datatest
}  // namespace qorvel

#endif
