#ifndef QORVEL_HISTORY_HISTORYCOMPUTER_H
#define QORVEL_HISTORY_HISTORYCOMPUTER_H

#include <cstddef>
#include <stdexcept>
#include <string>

namespace qorvel {

class Environment;
class Node;

// The same term was requested twice.
class DuplicateTerm : public std::invalid_argument {
public:
    DuplicateTerm();
};

// Computes one path-dependent variable at a node and stores it in the node's
// history slot index(). Computers keep no evaluation state: everything they
// produce lives on the nodes, so one set of computers serves every path.
class HistoryComputer {
public:
    HistoryComputer();
    HistoryComputer(const HistoryComputer&) = delete;
    HistoryComputer& operator=(const HistoryComputer&) = delete;
    virtual ~HistoryComputer();

    // The term name, such as "TIS" or "LN(TSO)".
    virtual const std::string& name() const = 0;
    // True only for the exact name: no case folding, no trimming.
    virtual bool matches(const std::string& text) const = 0;
    // Marks the computer, and everything it depends on, as needed at every node.
    virtual void makeRequired();
    // Marks the computer as the requested covariate number `covariateIndex`.
    // Throws DuplicateTerm, changing nothing, when it already is a covariate.
    virtual void makeCovariate(std::size_t covariateIndex);
    // The computer whose value on the same node this one reads; null for none.
    // Not owned: both live in the same container.
    virtual HistoryComputer* required() const;
    // Stores the value for `node` at its slot index(). The path's first node
    // and the node's predecessor must have been evaluated already, and so must
    // the required computer on `node`.
    virtual void evaluate(Environment& env, Node& node) = 0;
    // Whether the value differs between any two nodes of a path at different
    // time points (so that nodes at different lattice points never share it).
    virtual bool differsEveryStep() const { return false; }

    bool isRequired() const { return myIsRequired; }
    bool isCovariate() const { return myIsCovariate; }
    std::size_t covariateIndex() const { return myCovariateIndex; }
    std::size_t index() const { return myIndex; }
    void setIndex(std::size_t index) { myIndex = index; }

private:
    bool myIsRequired;
    bool myIsCovariate;
    std::size_t myCovariateIndex;  // position of the term in the request list
    std::size_t myIndex;           // slot in a node's history values
};

// A variable computed from the node, its predecessor and the path's first node.
class PrimitiveHistoryComputer : public HistoryComputer {
public:
    PrimitiveHistoryComputer(const std::string& name, double initialValue);

    const std::string& name() const override { return myName; }
    bool matches(const std::string& text) const override;

    // The value at the first node of a path.
    double initialValue() const { return myInitialValue; }

private:
    std::string myName;
    double myInitialValue;
};

// A variable that transforms another computer's value on the same node.
class CompositeHistoryComputer : public HistoryComputer {
public:
    // Named prefix + "(" + operand.name() + ")"; `operand` must outlive this.
    CompositeHistoryComputer(const std::string& prefix, HistoryComputer& operand);

    const std::string& name() const override { return myName; }
    bool matches(const std::string& text) const override;
    void makeRequired() override;
    HistoryComputer* required() const override { return myRequires; }

private:
    std::string myName;
    HistoryComputer* myRequires;
};

}  // namespace qorvel

#endif
