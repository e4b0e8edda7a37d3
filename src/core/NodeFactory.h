#ifndef QORVEL_CORE_NODEFACTORY_H
#define QORVEL_CORE_NODEFACTORY_H

#include <cassert>
#include <cstddef>
#include <deque>

#include "core/StatePoint.h"
#include "core/TimePoint.h"

namespace qorvel {

// The node pool of one path. Nodes are handed out and taken back strictly
// last-in, first-out, so the node at depth d is always myNodeps[d] and a warm
// pool never allocates.
template <class N>
class NodeFactory {
public:
    explicit NodeFactory(std::size_t dataSize) : myDataSize(dataSize), myNext(0) {}
    NodeFactory(const NodeFactory&) = delete;
    NodeFactory& operator=(const NodeFactory&) = delete;

    std::size_t dataSize() const { return myDataSize; }
    std::size_t next() const { return myNext; }
    std::size_t created() const { return myNodeps.size(); }

    // A node for `point` at `timePoint`: a recycled one when the pool has it.
    N* acquire(const StatePoint& point, const TimePoint& timePoint) {
        N* node;
        if (myNodeps.size() < myNext + 1) {
            assert(myNext == myNodeps.size() && "myNext==myNodeps.size()");
            node = &myNodeps.emplace_back(point, &timePoint, myDataSize);
        } else {
            node = &myNodeps[myNext];
            node->reset(point, &timePoint);
        }
        ++myNext;
        return node;
    }

    // A node holding a copy of `source`, recycled when the pool has one.
    N* acquireCopy(const N& source) {
        N* node;
        if (myNodeps.size() < myNext + 1) {
            assert(myNext == myNodeps.size() && "myNext==myNodeps.size()");
            node = &myNodeps.emplace_back(source);
        } else {
            node = &myNodeps[myNext];
            *node = source;
        }
        ++myNext;
        return node;
    }

    // Takes back the node handed out last.
    void release([[maybe_unused]] const N* node) {
        assert(myNext > 0 && "myNext> 0");
        --myNext;
        assert(node == &myNodeps[myNext] && "thepNode==myNodeps[myNext]");
    }

    void releaseAll() { myNext = 0; }

private:
    std::size_t myDataSize;  // history slots of every node created
    // Every node created, in creation order; a deque keeps their addresses
    // as it grows and stores them in blocks rather than one allocation each.
    std::deque<N> myNodeps;
    std::size_t myNext;  // nodes currently handed out
};

}  // namespace qorvel

#endif
