/*
 * Builds small models and data sets from plain vectors, so that a test can write a model down as
 * cells and numbers. A cell list reaches a specification separately from its coefficients, so the
 * two must agree in length and order; nothing here checks that. Each coefficient block numbers its
 * own parameters from 0. The builders hand their results on by unique_ptr, ending in a Manager
 * that takes over both the data and the model.
 */
#ifndef QORVEL_CPPTESTS_ENGINE_MODELKIT_H
#define QORVEL_CPPTESTS_ENGINE_MODELKIT_H

// Small builders shared by the engine tests: permission matrices, logit and
// fixed-error specifications with one parameter per cell, data sets and
// managers on a lattice of step 1.

#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "data/Data.h"
#include "data/FixedTimeStepsGenerator.h"
#include "engine/Manager.h"
#include "history/TimeInStateComputer.h"
#include "model/Model.h"
#include "terms/Coefficients.h"
#include "terms/LinearProduct.h"
#include "terms/Specification.h"

namespace qorvel::enginetest {

struct Cell {
    // Row and column in the n by n permission matrix; both must be below n.
    unsigned from, to;
};

inline std::unique_ptr<Array2D<bool>> permissions(unsigned n, const std::vector<Cell>& cells) {
    auto allowed = std::make_unique<Array2D<bool>>(n, n);
    // Only listed cells are written; the others keep the value the matrix was constructed with.
    // Listing a cell twice sets one entry, yet the coefficients would still count two.
    for (const Cell& c : cells) (*allowed)(c.from, c.to) = true;
    return allowed;
}

inline Array1D<double> toArray(const std::vector<double>& v) {
    return Array1D<double>(v.data(), v.size());
}

// The identity map: entry k uses parameter k, so positions(3) is 0, 1, 2 and no two entries share
// a parameter.
inline Array1D<unsigned long long> positions(std::size_t n) {
    Array1D<unsigned long long> p(n);
    for (std::size_t k = 0; k < n; ++k) p[k] = k;
    return p;
}

// slopes[k][j]: slope of covariate k in predictor j; each cell its own parameter.
inline std::unique_ptr<SlopeCoefficients> slopeBlock(
    const std::vector<std::vector<double>>& slopes) {
    // The width comes from the first row, so there must be at least one row and the rows must have
    // equal length.
    const std::size_t rows = slopes.size(), columns = slopes.front().size();
    Array1D<double> effective(rows * columns);
    // Flattened row by row: with 3 columns, slopes[1][2] lands at 1 * 3 + 2 = 5 and so uses
    // parameter 5 of this block.
    for (std::size_t k = 0; k < rows; ++k)
        for (std::size_t j = 0; j < columns; ++j) effective[k * columns + j] = slopes[k][j];
    return std::make_unique<SlopeCoefficients>(
        effective, Array2D<unsigned long long>(positions(rows * columns), columns));
}

// eta(cell j) = intercepts[j] + sum_k x_k dataSlopes[k][j] + sum_m h_m pathSlopes[m][j],
// cells in row order as listed (callers list them row by row, columns ascending).
struct LogitTerms {
    std::vector<double> intercepts;
    std::vector<std::vector<double>> dataSlopes;
    std::vector<std::vector<double>> pathSlopes;
    // One entry per row of pathSlopes: the path covariate that the row multiplies.
    std::vector<unsigned long long> pathIndices;
};

inline std::unique_ptr<AbstractSpecification> logit(unsigned n, const std::vector<Cell>& cells,
                                                    const LogitTerms& terms,
                                                    bool isMisclassification = false) {
    auto constant = std::make_unique<ConstantLinearProduct>(std::make_unique<InterceptCoefficients>(
        toArray(terms.intercepts), positions(terms.intercepts.size())));
    // Without slopes the intercepts are the whole predictor. Returning here also keeps `constant`
    // from being moved twice.
    if (terms.dataSlopes.empty() && terms.pathSlopes.empty())
        return std::make_unique<Specification>(permissions(n, cells), std::move(constant));
    auto sum = std::make_unique<SumLinearProducts>();
    sum->insert(std::move(constant));
    // An empty block must be skipped, because slopeBlock() reads the first row.
    if (!terms.dataSlopes.empty())
        sum->insert(
            std::make_unique<DataLinearProduct>(slopeBlock(terms.dataSlopes), isMisclassification));
    if (!terms.pathSlopes.empty()) {
        Array1D<unsigned long long> indices(terms.pathIndices.size());
        for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = terms.pathIndices[k];
        sum->insert(
            std::make_unique<PathDependentLinearProduct>(slopeBlock(terms.pathSlopes), indices));
    }
    return std::make_unique<Specification>(permissions(n, cells), std::move(sum));
}

// errors[k] belongs to cells[k]. The values travel as an intercept block, as in logit(), but there
// are no slopes and a SimpleSpecification receives them.
inline std::unique_ptr<AbstractSpecification> fixedErrors(unsigned n,
                                                          const std::vector<Cell>& cells,
                                                          const std::vector<double>& errors) {
    auto constants = std::make_unique<ConstantLinearProduct>(
        std::make_unique<InterceptCoefficients>(toArray(errors), positions(errors.size())));
    return std::make_unique<SimpleSpecification>(std::move(constants), n, permissions(n, cells));
}

// One "TIS" computer at slot 0, used as path covariate 0.
inline std::unique_ptr<Model::HistoryComputers> timeInState(double initialValue) {
    auto computers = std::make_unique<Model::HistoryComputers>();
    computers->push_back(std::make_unique<TimeInStateComputer>(initialValue));
    computers->back()->makeCovariate(0);
    computers->back()->setIndex(0);
    return computers;
}

// Parallel vectors, one entry per observation; a covariate vector is either empty or as long as
// the others.
struct Rows {
    std::vector<int> subject;
    std::vector<double> time;
    std::vector<int> state;
    std::vector<double> covariate;                   // one transition covariate, or none
    std::vector<double> misclassificationCovariate;  // one, or none
};

inline std::unique_ptr<Data> makeData(const Rows& rows) {
    // The row count is taken from `subject` alone and the other columns go in as bare pointers, so
    // they must hold at least n entries. An empty covariate vector is passed with a count of 0
    // columns.
    const std::size_t n = rows.subject.size();
    return std::make_unique<Data>(n, rows.subject.data(), rows.time.data(), rows.state.data(),
                                  rows.covariate.data(), rows.covariate.empty() ? 0 : 1,
                                  rows.misclassificationCovariate.data(),
                                  rows.misclassificationCovariate.empty() ? 0 : 1);
}

inline std::unique_ptr<Manager> makeManager(const Rows& rows, std::unique_ptr<Model> model,
                                            bool isPicky = false) {
    return std::make_unique<Manager>(makeData(rows), std::move(model),
                                     FixedTimeStepsGenerator(1, 1), isPicky);
}

}  // namespace qorvel::enginetest

#endif
