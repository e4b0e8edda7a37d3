#ifndef QORVEL_CORE_PATH_H
#define QORVEL_CORE_PATH_H

#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <ostream>
#include <vector>

#include "core/Node.h"
#include "core/NodeFactory.h"

namespace qorvel {

// The nodes of one path, first node first. The path owns its node pool but not
// the nodes in its sequence: they are borrowed from the pool and given back on
// pathPop, so pushing and popping never allocate once the pool is warm.
class Path {
    using Sequence = std::vector<Node*>;

    // Walks the sequence handing out the nodes rather than the pointers to them.
    template <class N, class Base>
    class NodeIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = N*;
        using reference = N&;

        explicit NodeIterator(Base base) : myBase(base) {}
        N& operator*() const { return **myBase; }
        N* operator->() const { return *myBase; }
        NodeIterator& operator++() {
            ++myBase;
            return *this;
        }
        NodeIterator operator++(int) { return NodeIterator(myBase++); }
        bool operator==(const NodeIterator& other) const { return myBase == other.myBase; }
        bool operator!=(const NodeIterator& other) const { return myBase != other.myBase; }

    private:
        Base myBase;
    };

public:
    using iterator = NodeIterator<Node, Sequence::const_iterator>;
    using const_iterator = NodeIterator<const Node, Sequence::const_iterator>;

    explicit Path(std::size_t historySize)
        : myNodeFactory(std::make_unique<NodeFactory<Node>>(historySize)) {}
    explicit Path(std::unique_ptr<NodeFactory<Node>> factory) : myNodeFactory(std::move(factory)) {}
    Path(const Path& other);
    Path& operator=(const Path& other);
    ~Path();

    // Appends a node for `point` lying at `timePoint` and returns it.
    Node* pathPush(const StatePoint& point, const TimePoint& timePoint) {
        Node* node = myNodeFactory->acquire(point, timePoint);
        push_back(node);
        return node;
    }
    // Removes the last node and gives it back to the pool.
    void pathPop() {
        assert(!empty() && "pop from an empty path");
        const Node* last = mySequence.back();
        mySequence.pop_back();
        myNodeFactory->release(last);
    }
    // Appends copies of all nodes of `other`, taken from this path's pool.
    void innerAssign(const Path& other);

    std::size_t size() const { return mySequence.size(); }
    bool empty() const { return mySequence.empty(); }
    void reserve(std::size_t n) { mySequence.reserve(n); }
    Node& front() { return *mySequence.front(); }
    const Node& front() const { return *mySequence.front(); }
    Node& back() { return *mySequence.back(); }
    const Node& back() const { return *mySequence.back(); }
    Node& operator[](std::size_t i) { return *mySequence[i]; }
    const Node& operator[](std::size_t i) const { return *mySequence[i]; }
    iterator begin() { return iterator(mySequence.begin()); }
    iterator end() { return iterator(mySequence.end()); }
    const_iterator begin() const { return const_iterator(mySequence.begin()); }
    const_iterator end() const { return const_iterator(mySequence.end()); }

    const NodeFactory<Node>& nodeFactory() const { return *myNodeFactory; }

private:
    // Links `node` to the present last node and appends it.
    void push_back(Node* node) {
        assert(node != nullptr && "a path holds no null node");
        node->setPrevious(empty() ? nullptr : mySequence.back());
        mySequence.push_back(node);
    }

    Sequence mySequence;
    std::unique_ptr<NodeFactory<Node>> myNodeFactory;
};

// Writes each node's state followed by a blank.
std::ostream& operator<<(std::ostream& os, const Path& path);

}  // namespace qorvel

#endif
