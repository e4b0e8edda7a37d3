/*
 * Evaluates linear predictors as constant intercepts, as slopes times data covariates or
 * path-dependent values, or as sums of such parts. The products work on the current node of an
 * Environment and keep their working storage there, while the coefficients stay in the objects. A
 * caller pairs isChanged() with memento() to learn whether a value it derived earlier still holds,
 * and calls evaluate() for a new one. addGradient() passes weights on to the coefficients, which
 * add to the gradient. A sum hands each of these requests to its members.
 */
#include "terms/LinearProduct.h"

#include <cassert>
#include <stdexcept>

#include "context/Environment.h"
#include "data/Data.h"

namespace qorvel {

std::ostream& AbstractLinearProduct::printOn(std::ostream& os) const {
    return os << "AbstractLinearProduct";
}

ConstantLinearProduct::ConstantLinearProduct(std::unique_ptr<InterceptCoefficients> intercepts)
    : myIntercepts(std::move(intercepts)) {}

// Nothing to drop: evaluate() returns the intercepts' own vector and creates no scratch item.
void ConstantLinearProduct::release(ScratchPad*) const {}

// Constants cannot change between nodes, so the only question is whether the caller has a record
// yet. The first call with an empty slot says true; once memento() has filled the slot, the answer
// is false.
bool ConstantLinearProduct::isChanged(Environment&, const ScratchData* memento) const {
    return memento == nullptr;
}

void ConstantLinearProduct::memento(Environment&, std::unique_ptr<ScratchData>* slot) const {
    // The presence of this object is the whole record; isChanged() never looks inside it.
    if (!*slot) *slot = std::make_unique<TScratchData>();
}

std::size_t ConstantLinearProduct::size() const { return myIntercepts->coefficients().size(); }

const Array1D<double>& ConstantLinearProduct::evaluate(Environment&) const {
    return myIntercepts->coefficients();
}

void ConstantLinearProduct::addGradient(Environment&, std::size_t begin, std::size_t end,
                                        const double* weights, double* gradient) const {
    myIntercepts->addGradient(begin, end, weights, gradient);
}

std::ostream& ConstantLinearProduct::printOn(std::ostream& os) const {
    return os << "Constant Terms " << *myIntercepts << std::endl;
}

DataLinearProduct::DataLinearProduct(std::unique_ptr<SlopeCoefficients> slopes,
                                     bool isMisclassification)
    : mySlopes(std::move(slopes)), myIsMisclassification(isMisclassification) {}

DataLinearProduct::ScratchDataLinearProduct& DataLinearProduct::scratch(Environment& env) const {
    // The matrix is chosen when the item is created, and an item already there keeps the one it
    // was made with. Data must therefore be set in the Environment before the first use.
    return env.getOrCreate<ScratchDataLinearProduct>(this, [this, &env] {
        assert(env.data() != nullptr && "data covariates need data");
        const Data& data = *env.data();
        const Array2D<double>& matrix =
            myIsMisclassification ? data.misclassificationCovariates() : data.covariates();
        return std::make_unique<ScratchDataLinearProduct>(matrix, size());
    });
}

void DataLinearProduct::release(ScratchPad* pad) const {
    AbstractLinearProduct::release(pad);
    // The slopes hold a scratch item of their own, made by multiply() under their own key, which
    // the base call does not know of.
    mySlopes->release(pad);
}

// Compares against the caller's record, not the one evaluate() keeps in the scratch item, so
// several callers can each track changes from their own last use.
bool DataLinearProduct::isChanged(Environment& env, const ScratchData* memento) const {
    return scratch(env).covariates().isChanged(env, memento);
}

void DataLinearProduct::memento(Environment& env, std::unique_ptr<ScratchData>* slot) const {
    scratch(env).covariates().memento(slot);
}

std::size_t DataLinearProduct::size() const { return mySlopes->coefficients().columns(); }

const Array1D<double>& DataLinearProduct::evaluate(Environment& env) const {
    ScratchDataLinearProduct& s = scratch(env);
    // Moving to another data row with equal covariates is no change, so the stored result is
    // returned without a multiplication.
    if (s.covariates().isChanged(env, s.covariatesMemento().get())) {
        s.result().assignFrom(mySlopes->multiply(env, s.covariates()));
        // Recorded after the product so that the memento matches the vector the result came from;
        // recorded earlier, it could pass off an old result as current.
        s.covariates().memento(&s.covariatesMemento());
    }
    return s.result();
}

void DataLinearProduct::addGradient(Environment& env, std::size_t begin, std::size_t end,
                                    const double* weights, double* gradient) const {
    // Reads the covariates at the current node itself, so no evaluate() is needed beforehand.
    mySlopes->addGradient(scratch(env).covariates().values(env), begin, end, weights, gradient);
}

std::ostream& DataLinearProduct::printOn(std::ostream& os) const {
    return os << " Linear Product of "
              << (myIsMisclassification ? "Misclassification Covariates" : "Regular Covariates")
              << " and " << *mySlopes << std::endl;
}

PathDependentLinearProduct::PathDependentLinearProduct(std::unique_ptr<SlopeCoefficients> slopes,
                                                       const Array1D<unsigned long long>& indices)
    : mySlopes(std::move(slopes)), myIndices(indices) {}

PathDependentLinearProduct::ScratchPathDependentLinearProduct& PathDependentLinearProduct::scratch(
    Environment& env) const {
    return env.getOrCreate<ScratchPathDependentLinearProduct>(
        this, [this] { return std::make_unique<ScratchPathDependentLinearProduct>(myIndices); });
}

void PathDependentLinearProduct::release(ScratchPad* pad) const {
    AbstractLinearProduct::release(pad);
    mySlopes->release(pad);
}

bool PathDependentLinearProduct::isChanged(Environment& env, const ScratchData*) const {
    // Called only so that the scratch item exists; the answer does not depend on it.
    scratch(env);
    return true;
}

// Leaves the slot as it is, since isChanged() ignores its memento and reports a change regardless.
void PathDependentLinearProduct::memento(Environment& env, std::unique_ptr<ScratchData>*) const {
    scratch(env);
}

std::size_t PathDependentLinearProduct::size() const { return mySlopes->coefficients().columns(); }

const Array1D<double>& PathDependentLinearProduct::evaluate(Environment& env) const {
    // No result is copied or recorded at this level, unlike in DataLinearProduct; the returned
    // reference points into the slopes' scratch item and the next multiply() may overwrite it.
    return mySlopes->multiply(env, scratch(env).covariates());
}

void PathDependentLinearProduct::addGradient(Environment& env, std::size_t begin, std::size_t end,
                                             const double* weights, double* gradient) const {
    mySlopes->addGradient(scratch(env).covariates().values(env), begin, end, weights, gradient);
}

std::ostream& PathDependentLinearProduct::printOn(std::ostream& os) const {
    return os << " Linear Product of Path-Dependent Variables at indices " << myIndices << " and "
              << *mySlopes << std::endl;
}

// Takes ownership. Null is refused because the other methods dereference members without a test.
// The order of insertion matters: the first member sets size(), the last is asked first by
// isChanged(), and memento slots follow member positions, so records taken before an insertion no
// longer fit.
void SumLinearProducts::insert(std::unique_ptr<AbstractLinearProduct> member) {
    if (!member) throw std::invalid_argument("SumLinearProducts: a member must not be null");
    myMembers.push_back(std::move(member));
}

void SumLinearProducts::release(ScratchPad* pad) const {
    AbstractLinearProduct::release(pad);
    for (const auto& member : myMembers) member->release(pad);
}

// The last member is the one most likely to change (path-dependent terms come
// last), so it is asked first.
bool SumLinearProducts::isChanged(Environment& env, const ScratchData* memento) const {
    const Memento* recorded = exactCast<Memento>(memento);
    if (recorded == nullptr) return true;
    assert(recorded->slots().size() == myMembers.size() && "memento of another sum");
    // Slot k belongs to member k. With three members the order is 2, 1, 0, and a change in member
    // 2 ends the search before the others are asked.
    for (std::size_t k = myMembers.size(); k-- > 0;)
        if (myMembers[k]->isChanged(env, recorded->slots()[k].get())) return true;
    return false;
}

void SumLinearProducts::memento(Environment& env, std::unique_ptr<ScratchData>* slot) const {
    // One slot per member, each empty at first; an existing record is reused and its slots updated
    // in place. A slot that a path-dependent member leaves null does no harm, as that member
    // reports a change anyway.
    if (!*slot) *slot = std::make_unique<Memento>(myMembers.size());
    Memento& recorded = exactCast<Memento>(**slot);
    assert(recorded.slots().size() == myMembers.size() && "memento of another sum");
    for (std::size_t k = 0; k < myMembers.size(); ++k)
        myMembers[k]->memento(env, &recorded.slots()[k]);
}

std::size_t SumLinearProducts::size() const {
    assert(!myMembers.empty() && "a sum needs a member");
    // The first member speaks for all; evaluate() asserts that the others are at least as long.
    return myMembers.front()->size();
}

const Array1D<double>& SumLinearProducts::evaluate(Environment& env) const {
    State& state = env.getOrCreate<State>(this, [this] { return std::make_unique<State>(size()); });
    Array1D<double>& sum = state.sum();
    // Starting from the first member overwrites the total of the previous call. The addition is
    // repeated on every call, while members may reuse their own stored products: {1, 2} and {0.5,
    // -1} give {1.5, 1}.
    sum.assignFrom(myMembers.front()->evaluate(env));
    for (std::size_t k = 1; k < myMembers.size(); ++k) {
        const Array1D<double>& term = myMembers[k]->evaluate(env);
        assert(term.size() >= sum.size() && "members of different sizes");
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += term[i];
    }
    return sum;
}

void SumLinearProducts::addGradient(Environment& env, std::size_t begin, std::size_t end,
                                    const double* weights, double* gradient) const {
    // The derivative of a sum is the sum of the derivatives, so every member gets the same range
    // and weights and adds its share to the same gradient.
    for (const auto& member : myMembers) member->addGradient(env, begin, end, weights, gradient);
}

// True as soon as one member reads the block asked about; a sum without members reads nothing.
bool SumLinearProducts::readsCovariates(bool misclassificationBlock) const {
    for (const auto& member : myMembers)
        if (member->readsCovariates(misclassificationBlock)) return true;
    return false;
}

bool SumLinearProducts::readsPathValues() const {
    for (const auto& member : myMembers)
        if (member->readsPathValues()) return true;
    return false;
}

std::ostream& SumLinearProducts::printOn(std::ostream& os) const {
    os << " Sum of " << myMembers.size() << " Linear Products" << std::endl;
    // The number printed is the member's position, the same one that selects its memento slot.
    for (std::size_t k = 0; k < myMembers.size(); ++k) {
        os << "Linear Product " << k << " is ";
        myMembers[k]->printOn(os);
    }
    return os;
}

}  // namespace qorvel
