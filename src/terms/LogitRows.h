#ifndef QORVEL_TERMS_LOGITROWS_H
#define QORVEL_TERMS_LOGITROWS_H

#include <cstddef>
#include <memory>
#include <vector>

#include "core/Array1D.h"
#include "core/Array2D.h"

namespace qorvel {

class Data;
class InterceptCoefficients;
class SlopeCoefficients;
class Specification;

// One row of a logit's matrix, and its log-derivatives, straight from the
// arrays they read: the coefficients, the covariates of one data row and the
// history values of the node left. Specification::evaluate computes every
// row through the Environment's cache and change tests, which costs far more
// than the arithmetic when the history values differ at every node; the
// routes that need only the row of the state left call this instead.
//
// The numbers are those of Specification::evaluate and addLogGradient, bit
// for bit: the linear predictors are summed member by member and term by term
// in the same order, and the row goes through the specification's own
// softmax. Only the row's own predictors are computed: the intercepts and
// covariate terms are the same for every node that enters one data row, the
// path terms (time in state and its relatives, time since start, which is
// one multiply-add per predictor) are added per node.
//
// Stateless and read-only: one instance serves every thread.
class LogitRows {
public:
    // The most states a row may have.
    static constexpr std::size_t kMaxStates = 64;

    // Null when `specification` is not exactly a Specification whose linear
    // product is intercepts, regular-covariate products and path-dependent
    // products (alone or in a sum), or has more than kMaxStates states; its
    // rows then come from evaluate() as before. `specification` must outlive
    // the result.
    static std::unique_ptr<LogitRows> make(const Specification& specification);

    // Row `from` of the matrix at a node in data row `row` of `data` whose
    // predecessor has history values `history` (null when there are none):
    // values[0] ... values[n - 1], 0 in the cells that are not allowed.
    void row(unsigned from, const Data& data, std::size_t row, const double* history,
             double* values) const;
    // gradient[p] += sum over states k of weights[k] times d log P(from, k) /
    // d(parameter p) at the same node, `probabilities` being the row that
    // row() gives there; `weights` is zero wherever the row is.
    void addLogGradient(unsigned from, const Data& data, std::size_t row, const double* history,
                        const double* probabilities, const double* weights,
                        double* gradient) const;

private:
    // One member of the linear product over one row's predictors, in the
    // sum's order: intercepts, or slopes times the covariates of the data row
    // or times path values.
    struct Term {
        bool isPath = false;
        std::size_t nValues = 0;                 // values multiplied; 0 for intercepts
        std::vector<std::size_t> slots;          // per value, its history slot (path values)
        std::vector<double> coefficients;        // per predictor, per value from the last
        std::vector<std::size_t> positions;      // per value, per predictor: parameter position
    };
    struct Row {
        std::vector<std::size_t> cells;  // per predictor, the state its cell enters
        std::vector<Term> terms;
    };

    explicit LogitRows(const Specification& specification) : mySpecification(&specification) {}

    // The linear predictors of row `from`, into eta[0] ... eta[count - 1].
    void predictors(const Row& r, const Data& data, std::size_t row, const double* history,
                    double* eta) const;

    const Specification* mySpecification;
    std::vector<Row> myRows;  // per state left
};

}  // namespace qorvel

#endif
