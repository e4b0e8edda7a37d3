#include "terms/LogitRows.h"

#include <typeinfo>

#include "data/Data.h"
#include "terms/Coefficients.h"
#include "terms/LinearProduct.h"
#include "terms/Specification.h"

namespace qorvel {
namespace {

// x.B for column j of `slopes`, as SlopeCoefficients::multiply sums it: from
// the last covariate to the first, starting at 0.
template <class Value>
double slopeSum(const Array2D<double>& slopes, std::size_t j, std::size_t count, Value x) {
    double sum = 0.0;
    for (std::size_t k = count; k-- > 0;) sum += x(k) * slopes(k, j);
    return sum;
}

// SlopeCoefficients::addGradient over one row's predictors.
template <class Value>
void addSlopeGradient(const SlopeCoefficients& slopes, std::size_t count, Value x,
                      std::size_t begin, std::size_t end, const double* weights,
                      double* gradient) {
    const Array2D<unsigned long long>& constraints = slopes.constraints();
    const std::size_t first = slopes.firstParameter();
    for (std::size_t k = 0; k < count; ++k) {
        const double value = x(k);
        if (value == 0.0) continue;
        for (std::size_t j = begin; j < end; ++j)
            gradient[first + constraints(k, j)] += weights[j - begin] * value;
    }
}

}  // namespace

std::unique_ptr<LogitRows> LogitRows::make(const Specification& specification) {
    if (typeid(specification) != typeid(Specification)) return nullptr;
    const Array2D<bool>& allowed = specification.allowed();
    const std::size_t n = allowed.columns();
    if (n > kMaxStates) return nullptr;
    std::unique_ptr<LogitRows> rows(new LogitRows(specification));
    // A member as a term; false for a product this class does not know.
    const auto add = [&rows](const AbstractLinearProduct& member) {
        Term term;
        if (typeid(member) == typeid(ConstantLinearProduct)) {
            term.intercepts = &static_cast<const ConstantLinearProduct&>(member).intercepts();
        } else if (typeid(member) == typeid(DataLinearProduct)) {
            const auto& data = static_cast<const DataLinearProduct&>(member);
            if (data.isMisclassification()) return false;
            term.slopes = &data.slopes();
        } else if (typeid(member) == typeid(PathDependentLinearProduct)) {
            const auto& path = static_cast<const PathDependentLinearProduct&>(member);
            term.slopes = &path.slopes();
            term.path = &path.indices();
        } else {
            return false;
        }
        rows->myTerms.push_back(term);
        return true;
    };
    const AbstractLinearProduct& product = specification.linearProduct();
    if (typeid(product) == typeid(SumLinearProducts)) {
        const auto& members = static_cast<const SumLinearProducts&>(product).members();
        if (members.empty()) return nullptr;
        for (const auto& member : members)
            if (!add(*member)) return nullptr;
    } else if (!add(product)) {
        return nullptr;
    }
    rows->myRowStart.assign(n + 1, 0);
    rows->myCells.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k)
            if (k != i && allowed(i, k)) rows->myCells[i].push_back(k);
        rows->myRowStart[i + 1] = rows->myRowStart[i] + rows->myCells[i].size();
    }
    // Every member must have a predictor per allowed cell, as evaluate() assumes.
    for (const Term& term : rows->myTerms) {
        const std::size_t size = term.intercepts ? term.intercepts->coefficients().size()
                                                 : term.slopes->coefficients().columns();
        if (size < rows->myRowStart[n]) return nullptr;
    }
    return rows;
}

void LogitRows::predictors(unsigned from, const Data& data, std::size_t row,
                           const double* history, double* eta) const {
    const std::size_t begin = myRowStart[from], count = myRowStart[from + 1] - begin;
    const Array2D<double>& covariates = data.covariates();
    const std::size_t nCovariates = covariates.rows();
    bool first = true;
    for (const Term& term : myTerms) {
        for (std::size_t j = 0; j < count; ++j) {
            double value;
            if (term.intercepts) {
                value = term.intercepts->coefficients()[begin + j];
            } else if (term.path) {
                const Array1D<unsigned long long>& slots = *term.path;
                value = slopeSum(term.slopes->coefficients(), begin + j, slots.size(),
                                 [&](std::size_t k) { return history[slots[k]]; });
            } else {
                value = slopeSum(term.slopes->coefficients(), begin + j, nCovariates,
                                 [&](std::size_t k) { return covariates(k, row); });
            }
            // The sum's first member is taken as it is, the others added in order.
            if (first)
                eta[j] = value;
            else
                eta[j] += value;
        }
        first = false;
    }
}

void LogitRows::row(unsigned from, const Data& data, std::size_t row, const double* history,
                    double* values) const {
    double eta[kMaxStates];
    predictors(from, data, row, history, eta);
    mySpecification->computeRowFrom(from, eta, values);
}

// Specification::addLogGradient: d log P(i, k) / d eta(i, c) = [k == c] - P(i, c).
void LogitRows::addLogGradient(unsigned from, const Data& data, std::size_t row,
                               const double* history, const double* probabilities,
                               const double* weights, double* gradient) const {
    const std::vector<std::size_t>& cells = myCells[from];
    double total = weights[from];
    for (std::size_t k : cells) total += weights[k];
    if (total == 0.0) return;
    double etaWeights[kMaxStates];
    for (std::size_t j = 0; j < cells.size(); ++j)
        etaWeights[j] = weights[cells[j]] - probabilities[cells[j]] * total;
    const std::size_t begin = myRowStart[from], end = myRowStart[from + 1];
    const Array2D<double>& covariates = data.covariates();
    for (const Term& term : myTerms) {
        if (term.intercepts) {
            term.intercepts->addGradient(begin, end, etaWeights, gradient);
        } else if (term.path) {
            const Array1D<unsigned long long>& slots = *term.path;
            addSlopeGradient(*term.slopes, slots.size(),
                             [&](std::size_t k) { return history[slots[k]]; }, begin, end,
                             etaWeights, gradient);
        } else {
            addSlopeGradient(*term.slopes, covariates.rows(),
                             [&](std::size_t k) { return covariates(k, row); }, begin, end,
                             etaWeights, gradient);
        }
    }
}

}  // namespace qorvel
