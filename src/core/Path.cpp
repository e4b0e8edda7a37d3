/*
 * Copies paths node by node into the target's own pool; the copies still point to the source's
 * time points.
 */
#include "core/Path.h"

namespace qorvel {

Path::Path(const Path& other)
    : myNodeFactory(std::make_unique<NodeFactory<Node>>(other.myNodeFactory->dataSize())) {
    innerAssign(other);
}

Path& Path::operator=(const Path& other) {
    // Without this test, the pops below would empty the source too.
    if (this == &other) return *this;
    while (!empty()) pathPop();
    myNodeFactory->releaseAll();
    innerAssign(other);
    return *this;
}

// The sequence only views the pool's nodes; the pool deletes them.
Path::~Path() = default;

void Path::innerAssign(const Path& other) {
    // A copied node still holds the source's previous pointer until push_back relinks it within
    // this path.
    for (const Node& node : other) push_back(myNodeFactory->acquireCopy(node));
}

std::ostream& operator<<(std::ostream& os, const Path& path) {
    for (const Node& node : path) os << node.state() << " ";
    return os;
}

}  // namespace qorvel
