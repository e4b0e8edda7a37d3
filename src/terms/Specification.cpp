/*
 * Turns a matrix of permitted state changes into a matrix of probabilities, either by a
 * multinomial logit over linear predictors or from fixed error probabilities, and differentiates
 * it with respect to the parameters. The logit numbers its predictors row by row at construction,
 * and evaluation and gradients both rely on that numbering. Its matrix is cached in the
 * Environment beside a memento of the linear product and refilled when that product reports a
 * change. Gradients start from the evaluated matrix, form one weight per predictor or error
 * probability, and hand these on to be chained to the parameters.
 */
#include "terms/Specification.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "context/Environment.h"
#include "terms/InconsistentModel.h"

namespace qorvel {
namespace {

// The weights the derivatives are taken with, kept in the Environment rather
// than in the specification so that a model serves engines on several threads.
struct GradientWeights final : ScratchData {
    std::vector<double> cells;  // one cell's weight at a time, for addRowDerivatives
    std::vector<double> etas;   // one row's linear predictors', for addLogGradient
};

const ScratchDataProducer kGradientWeights{};

// The address of kGradientWeights is the key, so specifications used with one Environment share
// these buffers. The two vectors must stay separate: addRowDerivatives passes cells as the weights
// while the logit's addLogGradient writes etas.
GradientWeights& gradientWeights(Environment& env) {
    return env.getOrCreate<GradientWeights>(&kGradientWeights,
                                            [] { return std::make_unique<GradientWeights>(); });
}

}  // namespace

AbstractSpecification::AbstractSpecification(std::unique_ptr<Array2D<bool>> allowed)
    : myAllowed(std::move(allowed)) {
    assert(myAllowed != nullptr && "a specification needs a permission matrix");
}

AbstractSpecification::~AbstractSpecification() = default;

// d P(row, k) = P(row, k) d log P(row, k): the log-gradient with the weight
// P(row, k) on column k alone. Cells that are 0 have no log-gradient and, as
// a logit's cell can only be 0 by underflow, a derivative of 0.
void AbstractSpecification::addRowDerivatives(Environment& env, unsigned row, double* derivatives,
                                              std::size_t stride) const {
    // This reference is held across the addLogGradient calls, which may evaluate again. Nothing in
    // the loop may change the parameters or the node, or the matrix would be refilled under it.
    const Array2D<double>& p = evaluate(env);
    const std::size_t n = p.columns();
    std::vector<double>& cells = gradientWeights(env).cells;
    cells.assign(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        const double cell = p(row, k);
        if (cell == 0.0) continue;
        cells[k] = cell;
        addLogGradient(env, row, cells.data(), derivatives + k * stride);
        // Cleared again so that the next column is the only one with a weight; otherwise the
        // derivatives of earlier cells would be added to its own.
        cells[k] = 0.0;
    }
}

Specification::Specification(std::unique_ptr<Array2D<bool>> allowed,
                             std::unique_ptr<AbstractLinearProduct> linearProduct)
    : AbstractSpecification(std::move(allowed)), myLinearProduct(std::move(linearProduct)) {
    // The parameter `allowed` hides the member function and has already been moved from, so the
    // matrix must be read through this->.
    const Array2D<bool>& permitted = this->allowed();
    const std::size_t n = permitted.rows();
    // With three states and the moves 0->1, 0->2 and 2->0 allowed, myColumnOf becomes {1, 2, 0}
    // and myRowStart {0, 2, 2, 3}. Row 1 gets the empty range [2, 2).
    myRowStart.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k)
            if (k != i && permitted(i, k)) myColumnOf.push_back(k);
        myRowStart[i + 1] = myColumnOf.size();
    }
}

void Specification::release(ScratchPad* pad) const {
    AbstractSpecification::release(pad);
    myLinearProduct->release(pad);
}

const Array2D<double>& Specification::evaluate(Environment& env) const {
    Scratch& scratch = env.getOrCreate<Scratch>(
        this, [this] { return std::make_unique<Scratch>(allowed().rows(), allowed().columns()); });
    // The memento is still null when the scratch has just been created. It is replaced only after
    // the matrix is filled, so an exception from the linear product leaves the old one in place.
    if (myLinearProduct->isChanged(env, scratch.linearProductMemento().get())) {
        computeResult(scratch.result(), myLinearProduct->evaluate(env));
        myLinearProduct->memento(env, &scratch.linearProductMemento());
    }
    return scratch.result();
}

// The matrix depends on nothing but the linear predictors, so the product's answer serves for
// both. The memento here is the caller's own, apart from the one kept in Scratch.
bool Specification::isChanged(Environment& env, const ScratchData* memento) const {
    return myLinearProduct->isChanged(env, memento);
}

void Specification::memento(Environment& env, std::unique_ptr<ScratchData>* slot) const {
    myLinearProduct->memento(env, slot);
}

void Specification::addLogGradient(Environment& env, unsigned row, const double* weights,
                                   double* gradient) const {
    const Array2D<bool>& permitted = allowed();
    const Array2D<double>& p = evaluate(env);
    const std::size_t n = p.columns();
    double total = weights[row];
    for (std::size_t k = 0; k < n; ++k)
        if (k != row && permitted(row, k)) total += weights[k];
    if (total == 0.0) return;
    const std::size_t begin = myRowStart[row], end = myRowStart[row + 1];
    std::vector<double>& etas = gradientWeights(env).etas;
    // Grown but never shrunk, as rows differ in their number of cells. Entries past end - begin
    // may be left over from another row.
    if (etas.size() < end - begin) etas.resize(end - begin);
    std::size_t j = 0;
    // Summing weights[k] * ([k == c] - P(row, c)) over k gives weights[c] - P(row, c) * total. For
    // row 0 with P = (0.5, 0.3, 0.2) and weights (0, 1, 0), total is 1 and the etas get 0.7 and
    // -0.2. The order must match the constructor's numbering.
    for (std::size_t k = 0; k < n; ++k)
        if (k != row && permitted(row, k)) etas[j++] = weights[k] - p(row, k) * total;
    myLinearProduct->addGradient(env, begin, end, etas.data(), gradient);
}

// Each row is scaled by m = max(0, largest eta of the row) before exponentiating,
// P(i -> k) = exp(eta_k - m) / (exp(-m) + sum exp(eta_k' - m)), so that large
// predictors give probabilities near 1 instead of overflowing to inf / inf.
void Specification::fillRow(std::size_t i, const double* eta, double* values) const {
    const std::size_t first = myRowStart[i], count = myRowStart[i + 1] - first;
    const std::size_t* cells = myColumnOf.data() + first;
    // Starting at 0 counts in the reference category, whose predictor is 0. A single predictor of
    // 1000 gives m = 1000, a reference that underflows to 0 and a move with probability 1.
    double m = 0.0;
    for (std::size_t j = 0; j < count; ++j)
        if (eta[j] > m) m = eta[j];
    // Needs its own branch because infinity minus infinity is NaN. Predictors (inf, 2, inf) give
    // the moves 0.5, 0 and 0.5.
    if (m == std::numeric_limits<double>::infinity()) {
        // The limit as those predictors grow: the moves whose predictor is
        // infinite share the row, every other cell (staying too) is 0.
        double infinite = 0.0;
        for (std::size_t j = 0; j < count; ++j)
            if (eta[j] == m) infinite += 1.0;
        values[i] = 0.0;
        for (std::size_t j = 0; j < count; ++j)
            values[cells[j]] = eta[j] == m ? 1.0 / infinite : 0.0;
        return;
    }
    // exp(-0) is exactly 1; m is 0 whenever the row's predictors are all negative.
    const double reference = m > 0.0 ? std::exp(-m) : 1.0;
    // Unless a predictor is NaN, s ends at 1 or more, since either the reference or the largest
    // predictor contributes exactly 1. The divisions below therefore cannot meet a zero.
    double s = reference;
    for (std::size_t j = 0; j < count; ++j) {
        const double e = std::exp(eta[j] - m);
        values[cells[j]] = e;
        s += e;
    }
    values[i] = reference / s;
    for (std::size_t j = 0; j < count; ++j) values[cells[j]] /= s;
}

void Specification::computeResult(Array2D<double>& result, const Array1D<double>& eta) const {
    assert(eta.size() >= myRowStart.back() && "fewer linear predictors than allowed cells");
    // With no predictors there is no first element to point at; each row then has a count of 0,
    // fillRow does not read eta, and the diagonal becomes 1. Passing &result(i, 0) relies on a
    // row's cells being contiguous.
    for (std::size_t i = 0; i < result.rows(); ++i)
        fillRow(i, eta.size() == 0 ? nullptr : &eta[0] + myRowStart[i], &result(i, 0));
}

void Specification::computeRow(std::size_t row, const Array1D<double>& eta, double* values) const {
    assert(eta.size() >= myRowStart.back() && "fewer linear predictors than allowed cells");
    computeRowFrom(row, eta.size() == 0 ? nullptr : &eta[0] + myRowStart[row], values);
}

void Specification::computeRowFrom(std::size_t row, const double* rowEta, double* values) const {
    // fillRow writes only the allowed cells and the diagonal, so whatever the caller's buffer held
    // elsewhere must be cleared first.
    std::fill(values, values + allowed().columns(), 0.0);
    fillRow(row, rowEta, values);
}

SimpleSpecification::SimpleSpecification(std::unique_ptr<ConstantLinearProduct> constants,
                                         unsigned long long n,
                                         std::unique_ptr<Array2D<bool>> allowed)
    : AbstractSpecification(std::move(allowed)),
      myConstants(std::move(constants)),
      myProbabilities(static_cast<std::size_t>(n), static_cast<std::size_t>(n)) {
    const Array2D<bool>& permitted = this->allowed();
    assert(permitted.rows() == n && permitted.columns() == n && "permission matrix is not n x n");
    const Array1D<double>& v = myConstants->intercepts().coefficients();
    if (v.size() != 0 && v.max() > 1)
        throw InconsistentModel("SIMPLE Measurement error probabilities can not exceed 1.");
    if (v.size() != 0 && v.min() < 0)
        throw InconsistentModel("SIMPLE Measurement error probabilities can't be under 0.");
    // Runs on across the rows without being reset, so the intercepts are taken in row-major order
    // of the allowed off-diagonal cells. addLogGradient counts its cells the same way.
    std::size_t i = 0;
    for (std::size_t j = 0; j < n; ++j) {
        double d = 1.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (k != j && permitted(j, k)) {
                assert(i < v.size() && "fewer error probabilities than allowed cells");
                myProbabilities(j, k) = v[i];
                d -= v[i];
                ++i;
            }
            // The intercepts are not negative, so d can only fall and testing it at each column
            // loses nothing. Errors of 0.25 and 0.5 leave 0.25 on the diagonal, while 0.5 and 0.5
            // leave 0 and throw. The negated test also catches NaN.
            if (!(d > 0))
                throw InconsistentModel(
                    "SIMPLE Measurement error off-diagonal row probabilities sum to => 1.");
        }
        myProbabilities(j, j) = d;
    }
}

// The matrix is a member of the object rather than an entry in the pad.
void SimpleSpecification::release(ScratchPad*) const {}

void SimpleSpecification::addLogGradient(Environment&, unsigned row, const double* weights,
                                         double* gradient) const {
    const Array2D<bool>& permitted = allowed();
    const InterceptCoefficients& errors = myConstants->intercepts();
    const std::size_t n = myProbabilities.columns();
    // Raising any error of the row lowers the diagonal by the same amount, so each one gets
    // -weights[row] / P(row, row). With a diagonal of 0.8, an error of 0.2 and both weights 1, the
    // error's weight is 5 - 1.25 = 3.75.
    const double onDiagonal = weights[row] == 0.0 ? 0.0 : weights[row] / myProbabilities(row, row);
    std::size_t cell = 0;
    // Rows other than `row` are walked only to advance `cell`, which is the position of the
    // intercept belonging to each allowed cell.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) {
            if (k == i || !permitted(i, k)) continue;
            if (i == row) {
                // A fixed probability may be 0, and its weight is then 0 too; the test avoids 0 /
                // 0.
                const double offDiagonal =
                    weights[k] == 0.0 ? 0.0 : weights[k] / myProbabilities(row, k);
                const double weight = offDiagonal - onDiagonal;
                errors.addGradient(cell, cell + 1, &weight, gradient);
            }
            ++cell;
        }
}

const Array2D<double>& SimpleSpecification::evaluate(Environment&) const { return myProbabilities; }

bool SimpleSpecification::isChanged(Environment&, const ScratchData* memento) const {
    // The matrix is fixed at construction, so it counts as changed only for a caller that has not
    // yet taken a memento.
    return memento == nullptr;
}

void SimpleSpecification::memento(Environment&, std::unique_ptr<ScratchData>* slot) const {
    if (!*slot) *slot = std::make_unique<Memento>();
}

// Overloads are picked by static type, so a logit or fixed specification printed through a base
// reference ends up here.
std::ostream& operator<<(std::ostream& os, const AbstractSpecification& specification) {
    return os << specification.allowed() << std::endl;
}

std::ostream& operator<<(std::ostream& os, const Specification& specification) {
    os << "Multinomial Logit Specification for " << std::endl
       << specification.allowed() << std::endl;
    specification.linearProduct().printOn(os);
    return os << std::endl;
}

std::ostream& operator<<(std::ostream& os, const SimpleSpecification& specification) {
    return os << "Simple Specification:" << std::endl << specification.probabilities() << std::endl;
}

}  // namespace qorvel
