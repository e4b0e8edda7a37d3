/*
 * Writes a grid point as text; the observation flag prints as 1 or 0 unless the stream has
 * boolalpha set.
 */
#include "core/TimePoint.h"

namespace qorvel {

std::ostream& operator<<(std::ostream& os, const TimePoint& point) {
    return os << "TimePoint(" << point.time() << ", " << point.isObservation() << ", "
              << point.dataIndex() << ")";
}

}  // namespace qorvel
