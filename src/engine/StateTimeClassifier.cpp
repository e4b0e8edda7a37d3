/*
 * Rules true states in or out at grid points. startTree has to run first for each case: it scans
 * the grid backwards and leaves, per absorbing state, the earliest time at which isOK accepts it,
 * together with the time at which isTerminal ends a path. isOK applies that limit to absorbing
 * states and checks other states against the visit's record. The picky variant overrides only
 * startTree, so both kinds share isOK.
 */
#include "engine/StateTimeClassifier.h"

#include <cassert>

#include "data/Data.h"
#include "model/Model.h"
#include "model/Starts.h"

namespace qorvel {

StateTimeClassifier::StateTimeClassifier(const Model* model)
    : myModel(model), myMaxTime(0.0), myMinAbsorbingTime(model->nStates(), 0.0) {}

bool StateTimeClassifier::isCompatible(unsigned state, std::size_t row, const Data& data) const {
    return myModel->mayRecord(state, row, data);
}

bool StateTimeClassifier::isOK(const StatePoint& point, const TimePoint& timePoint,
                               Environment* env) const {
    assert(point.time() == timePoint.time() && "sp.time()==tp.time()");
    const unsigned state = point.state();
    if (!timePoint.isObservation()) {
        // Inside the interval before an exactly timed visit the state is the
        // previous visit's record. The point carries the previous visit's
        // row, or with closing rows the next one's, which lies after it.
        const Data& data = *env->data();
        const Starts* starts = myModel->startsFor(data);
        std::size_t row = timePoint.dataIndex();
        // A point earlier than its row's time lies in the interval opened by the row before. With
        // rows at times 0 and 2, a point at 1 carrying row 1 steps back to row 0, whose recorded
        // state is then required if row 1 is exact.
        if (starts && row > 0 && timePoint.time() < data.time()[row]) --row;
        if (starts && row + 1 < starts->nRows() && starts->isExact(row + 1) &&
            data.subject()[row + 1] == data.subject()[row] &&
            static_cast<int>(state) != data.state()[row])
            return false;
    }
    // Time alone decides here, even at an observation, because the limit already lies after the
    // visits that contradict the state.
    if (myModel->isAbsorbing(state)) return point.time() >= myMinAbsorbingTime[state];
    if (!timePoint.isObservation()) return true;
    return isCompatible(state, timePoint.dataIndex(), *env->data());
}

void StateTimeClassifier::startTree(Environment* env) {
    const auto& steps = env->timeSteps();
    const Data& data = *env->data();
    myMaxTime = steps.back().time();
    const std::size_t last = steps.size() - 1;
    for (unsigned s = 0; s < myMinAbsorbingTime.size(); ++s) {
        if (!myModel->isAbsorbing(s)) continue;
        myMinAbsorbingTime[s] = steps.front().time();
        // The scan stops at the latest visit that rules the state out, and the next grid point
        // becomes the limit. With grid times 0, 1, 2, 3 and that visit at 1, the limit is 2; with
        // no such visit it stays at the first grid time.
        for (std::size_t k = steps.size(); k-- > 0;) {
            const TimePoint& point = steps[k];
            if (!point.isObservation() || isCompatible(s, point.dataIndex(), data)) continue;
            myMinAbsorbingTime[s] = (k == last) ? point.time() + 1.0 : steps[k + 1].time();
            break;
        }
    }
}

PickyStateTimeClassifier::PickyStateTimeClassifier(const Model* model)
    : StateTimeClassifier(model) {
    const AbstractSpecification* misclassification = model->misclassification();
    if (!misclassification) return;
    const Array2D<bool>& allowed = misclassification->allowed();
    const unsigned n = model->nStates();
    for (unsigned s = 0; s < n; ++s) {
        if (!model->isAbsorbing(s)) continue;
        for (unsigned j = 0; j < n; ++j)
            if (j != s && (allowed(s, j) || allowed(j, s)))
                throw InconsistentModel(
                    "Absorbing States with exact times must be measured exactly.");
    }
}

void PickyStateTimeClassifier::startTree(Environment* env) {
    const auto& steps = env->timeSteps();
    const auto& observed = env->data()->state();
    myMaxTime = steps.back().time();
    const std::size_t last = steps.size() - 1;
    for (unsigned s = 0; s < myMinAbsorbingTime.size(); ++s) {
        if (!myModel->isAbsorbing(s)) continue;
        myMinAbsorbingTime[s] = steps.front().time();
        // The limit is a visit, not merely the next grid point. With grid times 0 to 4, visits at
        // 0, 2 and 4, and the absorbing state compatible only with the record at 4, the base class
        // gives 3 and this gives 4.
        const TimePoint* compatible = nullptr;  // earliest compatible observation seen after k
        for (std::size_t k = steps.size(); k-- > 0;) {
            const TimePoint& point = steps[k];
            // A point between observations records nothing, whichever row it carries.
            if (!point.isObservation()) continue;
            const std::size_t row = point.dataIndex();
            const Starts* starts = myModel->startsFor(*env->data());
            if (isCompatible(s, row, *env->data())) {
                // A compatible row with a negative state that is not censored gives no entry time,
                // so the scan passes it without moving the candidate.
                if (observed[row] >= 0 || (starts && starts->isCensored(row))) compatible = &point;
                continue;
            }
            if (k == last)
                myMinAbsorbingTime[s] = point.time() + 1.0;
            else
                myMinAbsorbingTime[s] = compatible ? compatible->time() : steps.back().time();
            break;
        }
    }
}

}  // namespace qorvel
