/*
 * Pairs a state with a time: any caller may change the state, while the time can be changed only
 * from a derived class, through the protected setter.
 */
#ifndef QORVEL_CORE_STATEPOINT_H
#define QORVEL_CORE_STATEPOINT_H

namespace qorvel {

// A true state (0-based) at a time.
class StatePoint {
public:
    StatePoint(unsigned state, double time) : myState(state), myTime(time) {}

    unsigned state() const { return myState; }
    void setState(unsigned state) { myState = state; }
    double time() const { return myTime; }

protected:
    void setTime(double time) { myTime = time; }

private:
    unsigned myState;
    double myTime;
};

}  // namespace qorvel

#endif
