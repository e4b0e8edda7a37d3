#ifndef QORVEL_TERMS_COEFFICIENTS_H
#define QORVEL_TERMS_COEFFICIENTS_H

#include <cstddef>
#include <memory>
#include <ostream>

#include "context/ScratchPad.h"
#include "core/Array1D.h"
#include "core/Array2D.h"

namespace qorvel {

class AbstractCovariates;
class Environment;

// The numbers that multiply covariates, drawn from a term's effective
// coefficients through a constraint map so that several cells may share one
// parameter. Scratch items are keyed by the address of this part.
//
// The effective coefficients are the parameter positions firstParameter() ...
// firstParameter() + effective().size() - 1 of the model's parameter vector;
// gradients are accumulated at those positions.
class AbstractCoefficients : public ScratchDataProducer {
public:
    ~AbstractCoefficients() override = default;
};

// One intercept per linear predictor: intercept k is effective[constraints[k]].
class InterceptCoefficients : public virtual AbstractCoefficients {
public:
    // Every constraint must be a position in `effective`.
    InterceptCoefficients(const Array1D<double>& effective,
                          const Array1D<unsigned long long>& constraints,
                          std::size_t firstParameter = 0);

    // gradient[p] += sum over intercepts j in [begin, end) of weights[j - begin]
    // times d(intercept j) / d(parameter p).
    void addGradient(std::size_t begin, std::size_t end, const double* weights,
                     double* gradient) const;
    std::size_t firstParameter() const { return myFirstParameter; }

    const Array1D<double>& effective() const { return myEffective; }
    const Array1D<unsigned long long>& constraints() const { return myConstraints; }
    const Array1D<double>& coefficients() const { return myCoefficients; }

private:
    Array1D<double> myEffective;
    Array1D<unsigned long long> myConstraints;
    Array1D<double> myCoefficients;
    std::size_t myFirstParameter;
};

// A covariates x linear predictors matrix of slopes: cell (k, j) is
// effective[constraints(k, j)].
class SlopeCoefficients : public virtual AbstractCoefficients {
public:
    // The scratch item of multiply().
    class WorkData : public ScratchData {
    public:
        explicit WorkData(std::size_t size) : myResult(size) {}

        Array1D<double>& result() { return myResult; }
        std::unique_ptr<ScratchData>& covariatesMemento() { return myCovariatesMemento; }

    private:
        Array1D<double> myResult;                          // the last products x.B
        std::unique_ptr<ScratchData> myCovariatesMemento;  // of the x they came from
    };

    // Every constraint must be a position in `effective`.
    SlopeCoefficients(const Array1D<double>& effective,
                      const Array2D<unsigned long long>& constraints,
                      std::size_t firstParameter = 0);

    // gradient[p] += sum over predictors j in [begin, end) of weights[j - begin]
    // times d(x.B)_j / d(parameter p), for the covariate vector x.
    void addGradient(const Array1D<double>& x, std::size_t begin, std::size_t end,
                     const double* weights, double* gradient) const;
    std::size_t firstParameter() const { return myFirstParameter; }

    // The products x.B of the covariate vector at the current node with the
    // slopes, recomputed only when the covariates report a change. The reference
    // points into this object's item in `env`.
    const Array1D<double>& multiply(Environment& env, AbstractCovariates& covariates) const;

    const Array1D<double>& effective() const { return myEffective; }
    const Array2D<unsigned long long>& constraints() const { return myConstraints; }
    const Array2D<double>& coefficients() const { return myCoefficients; }

private:
    Array1D<double> myEffective;
    Array2D<unsigned long long> myConstraints;
    Array2D<double> myCoefficients;
    std::size_t myFirstParameter;
};

std::ostream& operator<<(std::ostream& os, const InterceptCoefficients& coefficients);
std::ostream& operator<<(std::ostream& os, const SlopeCoefficients& coefficients);

}  // namespace qorvel

#endif
