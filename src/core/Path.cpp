#include "core/Path.h"

#include <cassert>

namespace qorvel {

Path::Path(const Path& other)
    : myNodeFactory(std::make_unique<NodeFactory<Node>>(other.myNodeFactory->dataSize())) {
    innerAssign(other);
}

Path& Path::operator=(const Path& other) {
    if (this == &other) return *this;
    while (!empty()) pathPop();
    myNodeFactory->releaseAll();
    innerAssign(other);
    return *this;
}

// The sequence only views the pool's nodes; the pool deletes them.
Path::~Path() = default;

Node* Path::pathPush(const StatePoint& point, const TimePoint& timePoint) {
    Node* node = myNodeFactory->acquire(point, timePoint);
    push_back(node);
    return node;
}

void Path::pathPop() {
    assert(!empty() && "pop from an empty path");
    const Node* last = mySequence.back();
    mySequence.pop_back();
    myNodeFactory->release(last);
}

void Path::innerAssign(const Path& other) {
    for (const Node& node : other) push_back(myNodeFactory->acquireCopy(node));
}

void Path::push_back(Node* node) {
    assert(node != nullptr && "a path holds no null node");
    node->setPrevious(empty() ? nullptr : mySequence.back());
    mySequence.push_back(node);
}

std::ostream& operator<<(std::ostream& os, const Path& path) {
    for (const Node& node : path) os << node.state() << " ";
    return os;
}

}  // namespace qorvel
