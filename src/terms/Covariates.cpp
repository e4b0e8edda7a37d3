#include "terms/Covariates.h"

#include <cassert>
#include <cstddef>

#include "context/Environment.h"

namespace qorvel {
namespace {

unsigned long long currentRow(const Environment& env) {
    assert(env.currentNode() != nullptr && "no current node");
    return env.currentNode()->timePoint()->dataIndex();
}

// The covariates are stored one per matrix row, so one data row is a strided read.
void readColumn(const Array2D<double>& matrix, unsigned long long row, Array1D<double>& values) {
    const std::size_t n = matrix.rows();
    assert((n == 0 || row < matrix.columns()) && "data row outside the covariate matrix");
    if (values.size() != n) values.resize(n);
    for (std::size_t k = 0; k < n; ++k) values[k] = matrix(k, static_cast<std::size_t>(row));
}

}  // namespace

MatrixCovariates::Memento::Memento(const Array2D<double>& matrix, const Environment& env)
    : myRow(currentRow(env)) {
    readColumn(matrix, myRow, myValues);
}

void MatrixCovariates::Memento::capture(const Array2D<double>& matrix, const Environment& env) {
    myRow = currentRow(env);
    readColumn(matrix, myRow, myValues);
}

const Array1D<double>& MatrixCovariates::rawValues(Environment& env) {
    if (!myCurrent)
        myCurrent = std::make_unique<Memento>(*myMatrix, env);
    else if (myCurrent->row() != currentRow(env))
        myCurrent->capture(*myMatrix, env);
    return myCurrent->values();
}

const Array1D<double>& MatrixCovariates::values(Environment& env) { return rawValues(env); }

// Staying on the recorded row answers without touching the matrix; another row
// counts as a change only if its vector differs, where a NaN never equals itself.
bool MatrixCovariates::isChanged(Environment& env, const ScratchData* memento) {
    const Memento* recorded = exactCast<Memento>(memento);
    if (recorded == nullptr) return true;
    if (recorded->row() == currentRow(env)) return false;
    const Array1D<double>& now = rawValues(env);
    const Array1D<double>& then = recorded->values();
    if (now.size() != then.size()) return true;
    for (std::size_t k = 0; k < now.size(); ++k)
        if (!(now[k] == then[k])) return true;
    return false;
}

std::unique_ptr<ScratchData> MatrixCovariates::memento() const {
    if (!myCurrent) return nullptr;
    return std::make_unique<Memento>(*myCurrent);
}

ScratchData* MatrixCovariates::memento(std::unique_ptr<ScratchData>* slot) const {
    if (!*slot)
        *slot = memento();
    else if (myCurrent)
        exactCast<Memento>(**slot) = *myCurrent;
    return slot->get();
}

bool PathCovariates::isChanged(Environment&, const ScratchData*) { return true; }

std::unique_ptr<ScratchData> PathCovariates::memento() const { return nullptr; }

ScratchData* PathCovariates::memento(std::unique_ptr<ScratchData>*) const { return nullptr; }

// The step into a node depends on the path up to the node it leaves.
const Array1D<double>& PathCovariates::values(Environment& env) {
    const Node* node = env.currentNode();
    assert(node != nullptr && "no current node");
    if (node->previous() != nullptr) node = node->previous();
    const Array1D<double>& history = node->historyValues();
    for (std::size_t i = 0; i < myIndices.size(); ++i) {
        assert(myIndices[i] < history.size() && "history index out of range");
        myValues[i] = history[static_cast<std::size_t>(myIndices[i])];
    }
    return myValues;
}

}  // namespace qorvel
