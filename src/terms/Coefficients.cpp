/*
 * Expands a short vector of effective coefficients into full intercepts and slopes, multiplies
 * slopes by covariates, and carries derivatives back to the parameters. The constructors do the
 * expansion once, so later evaluations read ready-made coefficients. multiply() keeps its last
 * products in the Environment and reuses them while the covariates report no change. addGradient()
 * goes the other way through the same constraint map.
 */
#include "terms/Coefficients.h"

#include <cassert>

#include "context/Environment.h"
#include "terms/Covariates.h"

namespace qorvel {
namespace {

// Called only from assertions, hence maybe_unused: with NDEBUG defined no call remains.
[[maybe_unused]] bool allWithin(const Array1D<unsigned long long>& positions, std::size_t size) {
    for (std::size_t k = 0; k < positions.size(); ++k)
        if (positions[k] >= size) return false;
    return true;
}

}  // namespace

InterceptCoefficients::InterceptCoefficients(const Array1D<double>& effective,
                                             const Array1D<unsigned long long>& constraints,
                                             std::size_t firstParameter)
    : myEffective(effective), myConstraints(constraints), myFirstParameter(firstParameter) {
    assert(allWithin(myConstraints, myEffective.size()) &&
           "constraint outside the effective vector");
    // Effective {0.5, 2} with constraints {1, 0, 1} gives intercepts {2, 0.5, 2}; the first and
    // third share a parameter.
    myCoefficients = myEffective[myConstraints];
}

void InterceptCoefficients::addGradient(std::size_t begin, std::size_t end, const double* weights,
                                        double* gradient) const {
    // Adds rather than assigns, since intercepts may share a parameter: with first parameter 3 and
    // constraints {1, 0, 1}, the weights of intercepts 0 and 2 both land in gradient[4]. The
    // caller's weights start at begin, not at predictor 0.
    for (std::size_t j = begin; j < end; ++j)
        gradient[myFirstParameter + myConstraints[j]] += weights[j - begin];
}

SlopeCoefficients::SlopeCoefficients(const Array1D<double>& effective,
                                     const Array2D<unsigned long long>& constraints,
                                     std::size_t firstParameter)
    : myEffective(effective), myConstraints(constraints), myFirstParameter(firstParameter) {
    assert(allWithin(myConstraints.elements(), myEffective.size()) &&
           "constraint outside the effective vector");
    // The lookup runs over the flat list of elements, and the column count gives the result back
    // its matrix shape.
    myCoefficients =
        Array2D<double>(myEffective[myConstraints.elements()], myConstraints.columns());
}

// multiply() reads only the first x.size() rows of slopes, and so does this.
void SlopeCoefficients::addGradient(const Array1D<double>& x, std::size_t begin, std::size_t end,
                                    const double* weights, double* gradient) const {
    assert(x.size() <= myConstraints.rows() && "more covariates than slope rows");
    for (std::size_t k = 0; k < x.size(); ++k) {
        // A zero covariate adds nothing, so its whole slope row is skipped; this also keeps 0
        // times an infinite weight from turning into NaN.
        if (x[k] == 0.0) continue;
        for (std::size_t j = begin; j < end; ++j)
            gradient[myFirstParameter + myConstraints(k, j)] += weights[j - begin] * x[k];
    }
}

const Array1D<double>& SlopeCoefficients::multiply(Environment& env,
                                                   AbstractCovariates& covariates) const {
    const AbstractCoefficients* key = this;
    WorkData& work = env.getOrCreate<WorkData>(
        key, [this] { return std::make_unique<WorkData>(myCoefficients.columns()); });
    Array1D<double>& result = work.result();
    // The memento is null on the first call, which counts as a change, so the fresh result is
    // filled before it is returned.
    if (!covariates.isChanged(env, work.covariatesMemento().get())) return result;

    // Read before recording: the memento takes the vector last read, which could otherwise belong
    // to an earlier node.
    const Array1D<double>& x = covariates.values(env);
    covariates.memento(&work.covariatesMemento());
    assert(x.size() <= myCoefficients.rows() && "more covariates than slope rows");
    for (std::size_t j = 0; j < result.size(); ++j) {
        double sum = 0.0;
        // Runs from the last covariate down; another order of summation could change the last
        // digits of the result.
        for (std::size_t k = x.size(); k-- > 0;) sum += x[k] * myCoefficients(k, j);
        result[j] = sum;
    }
    return result;
}

std::ostream& operator<<(std::ostream& os, const InterceptCoefficients& coefficients) {
    os << "Intercept Only Coefficients" << std::endl
       << " " << coefficients.coefficients() << std::endl
       << " from effective coefficients " << coefficients.effective() << std::endl
       << " and constraints " << coefficients.constraints() << std::endl;
    return os;
}

std::ostream& operator<<(std::ostream& os, const SlopeCoefficients& coefficients) {
    os << "Slope Only Coefficients" << std::endl
       << " " << coefficients.coefficients() << std::endl
       << " from effective coefficients " << coefficients.effective() << std::endl
       << " and constraints " << coefficients.constraints() << std::endl;
    return os;
}

}  // namespace qorvel
