/*
 * Computes each case's path counts and likelihood by passing level by level over merged nodes
 * instead of visiting paths one at a time. startTree and startTrees fill myRoots and call walk,
 * which finds the last level, counts the tree and, in a likelihood run, builds the lattice and
 * sums its last level. countTree leaves its (level, state) tables behind, and recordGaps and
 * evaluateTree read them, so counting has to come first. A failure met while a level is expanded
 * is only marked; raiseFirstFailure later turns the marks into the right exception. Totals gather
 * in myCase and myCaseLikelihood from startCase until finishCase.
 */
#include "engine/CollapsedEvaluator.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "data/Data.h"
#include "data/DataIterator.h"

namespace qorvel {
CollapsedEvaluator::CollapsedEvaluator(Environment* env, const Model* model,
                                       StateTimeClassifier* classifier, bool doLikelihood)
    : AbstractPathGenerator(env),
      myModel(model),
      myStateTimeClassifier(classifier),
      myEvaluator(model),
      myDoLikelihood(doLikelihood),
      myNStates(model->nStates()),
      myLattice(myNStates, model->nHistoryComputers()),
      myProbe(StatePoint(0, 0.0), nullptr, model->nHistoryComputers()),
      myTransitionRow(myNStates),
      myErrorColumn(myNStates),
      myBytesPerNode(
          static_cast<double>(MergedLattice::bytesPerNode(myNStates, model->nHistoryComputers()))) {
    // A flat table with one row per state left: with 3 states the move from 1 to 2 is entry 1 * 3
    // + 2 = 5. It is filled once, so isCandidate costs a lookup and not a call into the model.
    myCandidates.resize(std::size_t{myNStates} * myNStates);
    for (unsigned from = 0; from < myNStates; ++from)
        for (unsigned to = 0; to < myNStates; ++to)
            myCandidates[std::size_t{from} * myNStates + to] = model->mayFollow(from, to);
}

// Covers the lattice, the per-point tables, the row cache and the case list. Vectors sized by the
// number of states alone, such as myTransitionRow, are left out.
double CollapsedEvaluator::heldBytes() const {
    return myLattice.heldBytes() + heldBytesOf(myAdmissible) + heldBytesOf(myCanComplete) +
           heldBytesOf(myTreeNodes) + heldBytesOf(myFailsBelow) + heldBytesOf(myRowKeys) +
           heldBytesOf(myRowValues) + heldBytesOf(myRowSlots) + heldBytesOf(myRowUsedSlots) +
           heldBytesOf(myResults.cases());
}

void CollapsedEvaluator::startSession() {
    if (myAnalysis) myAnalysis->startSession();
    myResults.clear();
}

void CollapsedEvaluator::startCase() {
    AbstractPathGenerator::startCase();
    // Both totals are added to by each walk, so what is left of the previous case would otherwise
    // flow into this one.
    myCase = CaseResults::Case();
    myCaseLikelihood.clear();
    if (myAnalysis) myAnalysis->startCase(*myEnvironment);
    if (myCensus) {
        const AbstractDataIterator& it = *myEnvironment->dataIterator();
        myCensus->startCase(it.subject(), it.begin(), it.end());
    }
}

void CollapsedEvaluator::startTree(const StatePoint& root, double /*probability*/) {
    myRoots.assign(1, root.state());
    walk(root);
}

void CollapsedEvaluator::startTrees(const Model& model) {
    myRoots.clear();
    for (unsigned s = 0; s < myNStates; ++s)
        if (model.mayStart(s, *myEnvironment)) myRoots.push_back(s);
    // Without a start state there is no front root to walk from. The case keeps zero counts, and
    // finishCase then handles it as one without a complete path.
    if (myRoots.empty()) return;
    // Only the first root starts the environment's path; evaluateTree adds the others to level 0
    // of the lattice.
    walk(StatePoint(myRoots.front(), myEnvironment->timeSteps().front().time()));
}

void CollapsedEvaluator::walk(const StatePoint& root) {
    AbstractPathGenerator::startTree(root, 1.0);
    myStateTimeClassifier->startTree(myEnvironment);
    const auto& steps = myEnvironment->timeSteps();
    // The last time point is always terminal, so this stops on the grid.
    std::size_t last = 0;
    // Only the root's state is tested, at each grid time in turn, and the first terminal index
    // becomes the last level for every state. If steps[2] is the first terminal point, last is 2
    // and the tree has three levels.
    while (!myStateTimeClassifier->isTerminal(StatePoint(root.state(), steps[last].time()),
                                              myEnvironment))
        ++last;
    myCase.goodPaths += countTree(last);
    if (myCensus) recordGaps(last);
    if (!myDoLikelihood) return;
    // When no root can reach the last level, the specifications are not evaluated at all, so a
    // dead tree adds no likelihood and raises no evaluation error. Its bad nodes have been counted
    // by now.
    bool completes = false;
    for (unsigned r : myRoots) completes = completes || myCanComplete[at(0, r)];
    if (!completes) return;
    double mantissa = 0.0;
    std::int64_t exponent = 0;
    evaluateTree(last, mantissa, exponent);
    myCase.work += static_cast<double>(myLattice.size());
    myCaseLikelihood.add(mantissa, exponent);
    if (myAnalysis) myAnalysis->analyseTree(myLattice, *myEnvironment);
    // Building the lattice leaves the environment on a lattice node or on myProbe, both reused by
    // the next tree, so it is pointed back at the path's first node.
    myEnvironment->setCurrentNode(&myEnvironment->path().front());
}

void CollapsedEvaluator::finishCase() {
    // goodPaths is summed over the case's walks, so one tree with a complete path is enough. With
    // a census installed a case without any is passed on with hasPath false instead of ending the
    // run.
    const bool hasPath = myCase.goodPaths > 0.0;
    if (myCensus) myCensus->finishCase(hasPath, myCase);
    if (!hasPath && !myCensus)
        throw DataModelInconsistency(myEnvironment->dataIterator()->subject(), kNoCompletePath);
    if (myDoLikelihood) myCase.logLikelihood = myCaseLikelihood.log();
    myResults.add(myCase);
    if (myAnalysis) myAnalysis->finishCase(*myEnvironment);
}

void CollapsedEvaluator::getResults(RunResults& results) const { myResults.write(results); }

// The classifier and the successor rule read only the state and the time
// point, so the shape of the tree is known per (level, state) before anything
// is evaluated.
double CollapsedEvaluator::countTree(std::size_t last) {
    const unsigned n = myNStates;
    const std::size_t points = (last + 1) * n;
    const auto& steps = myEnvironment->timeSteps();
    // Index at(k, s) is k * n + s, so with 3 states level 2, state 1 is entry 7. All three tables
    // start from zero for each tree because the passes below write only the points they reach.
    myAdmissible.assign(points, 0);
    myCanComplete.assign(points, 0);
    myTreeNodes.assign(points, 0.0);
    for (unsigned root : myRoots) myAdmissible[at(0, root)] = 1;  // never offered to the classifier
    for (std::size_t k = 1; k <= last; ++k)
        for (unsigned s = 0; s < n; ++s)
            myAdmissible[at(k, s)] = myStateTimeClassifier->isOK(StatePoint(s, steps[k].time()),
                                                                 steps[k], myEnvironment);
    for (unsigned s = 0; s < n; ++s) myCanComplete[at(last, s)] = myAdmissible[at(last, s)];
    // Backward pass: a point can complete when one of its candidate successors can, so level k + 1
    // must be finished before level k. The condition tests k before lowering it, so the body sees
    // last - 1 down to 0, and nothing runs when last is 0.
    for (std::size_t k = last; k-- > 0;)
        for (unsigned s = 0; s < n; ++s) {
            if (!myAdmissible[at(k, s)]) continue;
            for (unsigned i = 0; i < n; ++i)
                if (isCandidate(s, i) && myCanComplete[at(k + 1, i)]) {
                    myCanComplete[at(k, s)] = 1;
                    break;
                }
        }
    // Forward pass: counts the nodes the unmerged tree would have at each point. If two states
    // holding 2 and 3 nodes may both move to state i, point i gets 5.
    for (unsigned root : myRoots) myTreeNodes[at(0, root)] = 1.0;
    for (std::size_t k = 0; k < last; ++k)
        for (unsigned s = 0; s < n; ++s) {
            const double nodes = myTreeNodes[at(k, s)];
            if (nodes == 0.0) continue;
            for (unsigned i = 0; i < n; ++i) {
                if (!isCandidate(s, i)) continue;
                // A move to an inadmissible point counts as a bad node for each tree node it
                // leaves from and is not followed further.
                if (myAdmissible[at(k + 1, i)])
                    myTreeNodes[at(k + 1, i)] += nodes;
                else
                    myCase.badNodes += nodes;
            }
        }
    double paths = 0.0;
    for (unsigned s = 0; s < n; ++s) paths += myTreeNodes[at(last, s)];
    // Admissible nodes on dead branches fall between the two counts: they are not good, as no path
    // completes through them, and not bad, as the classifier accepted them.
    for (std::size_t p = 0; p < points; ++p)
        if (myCanComplete[p]) myCase.goodNodes += myTreeNodes[p];
    // Each complete path has one node per level, so 5 paths over levels 0 to 2 add 15.
    myCase.pathNodes += paths * static_cast<double>(last + 1);
    return paths;
}

// A point lies on the lattice when it can complete and the root reaches it.
void CollapsedEvaluator::recordGaps(std::size_t last) {
    const auto& steps = myEnvironment->timeSteps();
    const auto onLattice = [this](std::size_t k, unsigned s) {
        return myCanComplete[at(k, s)] && myTreeNodes[at(k, s)] > 0.0;
    };
    myInside.resize(myNStates);
    myBefore.resize(myNStates);
    myAt.resize(myNStates);
    // The first time point opens the first gap whether or not it is an observation. Points after
    // the last observation belong to no gap and are not recorded.
    std::size_t previous = 0;
    for (std::size_t k = 1; k <= last; ++k) {
        if (!steps[k].isObservation()) continue;
        for (unsigned s = 0; s < myNStates; ++s) {
            // Inside covers the points strictly between the two ends, before the single point
            // ahead of the observation. For previous = 2 and k = 5, inside looks at levels 3 and
            // 4, before at 4, and the gap length is 3. When k is previous + 1 nothing is inside,
            // and before reads the previous end itself.
            myInside[s] = 0;
            for (std::size_t j = previous + 1; j < k && !myInside[s]; ++j)
                myInside[s] = onLattice(j, s);
            myBefore[s] = onLattice(k - 1, s);
            myAt[s] = onLattice(k, s);
        }
        myCensus->addGap(static_cast<int>(k - previous), myInside.data(), myBefore.data(),
                         myAt.data());
        previous = k;
    }
}

void CollapsedEvaluator::evaluateTree(std::size_t last, double& mantissa, std::int64_t& exponent) {
    Node& root = myEnvironment->path().front();
    myLattice.reset(&root);
    // Cache entries stand for nodes of the lattice that was just reset, so they have to go with
    // it.
    clearRowCache();
    // The tree has a complete path, so the exhaustive run evaluates the root first.
    myEnvironment->setCurrentNode(&root);
    if (myAcceptsAnyRoot) {
        // Only the history values are filled here. The evaluator is passed by, so the starting
        // state's own probability does not enter.
        myModel->fillModelData(root, *myEnvironment);
        root.setProbability(1.0);
    } else {
        // The path's first node is on level 0 in any case, so a root that cannot complete is given
        // probability 0 instead of being left out. Evaluating it might raise an error for a node
        // that lies on no complete path.
        if (!myCanComplete[at(0, root.state())])
            root.setProbability(0.0);
        else
            myEvaluator.evaluate(root, *myEnvironment);
        const TimePoint& first = myEnvironment->timeSteps().front();
        // Starts at 1 because myRoots[0] is the path's own root. The others come from the lattice,
        // and those that cannot complete are simply not added.
        for (std::size_t r = 1; r < myRoots.size(); ++r) {
            if (!myCanComplete[at(0, myRoots[r])]) continue;
            Node* other = myLattice.acquire(StatePoint(myRoots[r], first.time()), first);
            myEnvironment->setCurrentNode(other);
            myEvaluator.evaluate(*other, *myEnvironment);
            myLattice.addRoot(other);
        }
        myEnvironment->setCurrentNode(&root);
    }
    myLattice.closeRoots();
    bool fails = false;
    for (std::size_t k = 0; k < last; ++k) {
        // A level has at most nStates children per node of the level before.
        const double next = static_cast<double>(myLattice.levelEnd(k) - myLattice.levelBegin(k));
        // Tested before the level is built, on its largest possible size: 50 nodes and 4 states
        // are checked as 200 more nodes, even if many of them would merge.
        checkMemory(next * myNStates);
        // A long case polls within its walk, about as often as short ones between cases.
        myLevelsWork += next + 1.0;
        // The extra 1 per level lets narrow levels count too: levels of one node add 2 each, so
        // from zero the 5001st of them polls.
        if (myLevelsWork > kPollWork) {
            myLevelsWork = 0.0;
            myEnvironment->pollInterrupt();
        }
        // A failing level does not end the loop. The depth-first order may meet a failure on a
        // deeper level first, so the whole lattice is needed before one can be chosen.
        if (expandLevel(k)) fails = true;
        if (k + 1 < last) myLattice.rescaleLevel(k + 1);
    }
    // Failing children were never merged, so the sum below would lack their paths; it is formed
    // only when there are none.
    if (fails) raiseFirstFailure();
    // The likelihood is the total over the end nodes in the last level's scale; the exponent
    // returned with it undoes the scaling.
    mantissa = 0.0;
    for (std::size_t m = myLattice.levelBegin(last); m < myLattice.levelEnd(last); ++m)
        mantissa += myLattice.forward(m);
    exponent = myLattice.exponent(last);
}

// Only children that can reach the last level are made: those are exactly the
// nodes the exhaustive run evaluates. A child that fails is not made either;
// whether its error is the one to raise is decided once the tree is built.
bool CollapsedEvaluator::expandLevel(std::size_t k) {
    const unsigned n = myNStates;
    const TimePoint& next = myEnvironment->timeSteps()[k + 1];
    const std::size_t begin = myLattice.levelBegin(k), end = myLattice.levelEnd(k);
    const AbstractSpecification* errors = myModel->misclassification();
    // Stays -1 when the model has no misclassification or the point is no observation. The error
    // column is then ignored, and no record can be impossible.
    int observed = -1;
    if (errors && next.isObservation())
        observed = myModel->weighedRecord(next.dataIndex(), *myEnvironment->data());
    myLattice.beginLevel();
    bool fails = false;
    for (std::size_t m = begin; m < end; ++m) {
        Node* from = &myLattice.node(m);
        const unsigned s = from->state();
        // The moves of m are opened before its children are made, since markFailing and merge both
        // file their result under m. Last-level nodes are never expanded, which is how
        // raiseFirstFailure tells them apart.
        myLattice.openMoves(m);
        const std::uint32_t key = moveProbabilities(m, next, observed);
        myLattice.setRowKey(m, key);
        // Valid until the next node's moveProbabilities.
        const double* transition = &myRowValues[std::size_t{key} * 2 * n];
        const double* errorColumn = transition + n;
        for (unsigned i = 0; i < n; ++i) {
            if (!isCandidate(s, i) || !myCanComplete[at(k + 1, i)]) continue;
            Node* child = myLattice.acquire(StatePoint(i, next.time()), next);
            child->setPrevious(from);
            myEnvironment->setCurrentNode(child);
            // A child fails when its history values cannot be computed, or when its record has
            // error probability exactly 0 and the model calls that record impossible. A zero the
            // model does not call impossible just gives weight 0.
            if (!fillHistory(*child) ||
                (observed != -1 && errorColumn[i] == 0.0 &&
                 myModel->isImpossibleRecord(i, observed, next.dataIndex()))) {
                // The node goes back to the lattice unmerged. Only the mark at (m, i) remains, and
                // raiseFirstFailure rebuilds the child from it.
                myLattice.release(child);
                myLattice.markFailing(m, i);
                fails = true;
                continue;
            }
            // The weight belongs to the move alone: transition 0.2 and error 0.5 give 0.1, and a
            // predecessor of probability 0.3 then gives the child 0.03. merge takes the weight
            // separately.
            double weight = transition[i];
            if (observed != -1) weight *= errorColumn[i];
            child->setProbability(from->probability() * weight);
            myLattice.merge(m, child, weight);
        }
    }
    myLattice.endLevel();
    return fails;
}

// From 10 MB up, adding 0.5 and truncating rounds to whole numbers, so 12.6 gives "13". Below that
// the stream keeps two significant digits: 0.256 gives "0.26".
std::string CollapsedEvaluator::megabytesText(double bytes) {
    const double megabytes = bytes / 1048576.0;
    if (megabytes >= 10.0) return std::to_string(static_cast<long long>(megabytes + 0.5));
    std::ostringstream text;
    text << std::setprecision(2) << megabytes;
    return text.str();
}

void CollapsedEvaluator::checkMemory(double nextLevel) {
    const double bytes = (static_cast<double>(myLattice.size()) + nextLevel) * myBytesPerNode;
    // The case's own limit is tested before the shared budget, so a case that is too large
    // reserves nothing further before it throws.
    if (bytes <= myMemoryLimit) {
        if (myBudget == nullptr) return;
        // A new generation means the budget has begun another run, so what was reserved under the
        // old one no longer counts.
        if (myBudgetGeneration != myBudget->generation()) {
            myBudgetGeneration = myBudget->generation();
            myReserved = 0.0;
        }
        // myReserved is a high-water mark: with 100 bytes reserved, a need of 150 asks for 50
        // more, and a later need of 120 asks for nothing.
        if (bytes <= myReserved) return;
        if (!myBudget->reserve(bytes - myReserved)) throw MemoryBudget::Exhausted();
        myReserved = bytes;
        return;
    }
    const int subject = myEnvironment->dataIterator()->subject();
    throw LatticeTooLarge(subject, "The merged lattice of case " + std::to_string(subject) +
                                       " needs more than " + megabytesText(myMemoryLimit) +
                                       " MB (the memory limit) by lattice point " +
                                       std::to_string(myLattice.nLevels()) + " of " +
                                       std::to_string(myEnvironment->timeSteps().size()) +
                                       "; use a larger step, or raise the limit");
}

std::uint32_t CollapsedEvaluator::moveProbabilities(std::size_t m, const TimePoint& next,
                                                    int observed) {
    const unsigned long long row = next.dataIndex();
    const bool isObservation = observed != -1;
    // A tree's merged nodes at one level differ in state or history values,
    // and with a history value that differs at every lattice point so do
    // nodes at different levels: no entry is ever found, so none is sought.
    if (myModel->historyDiffersEveryStep()) return newRowKey(m, next, observed);
    // Doubling the row leaves the lowest bit for the observation flag: row 7 gives 15 as an
    // observation and 14 otherwise, so the two uses are kept apart.
    std::uint64_t key =
        myLattice.hash(m) ^ ((row * 2 + (isObservation ? 1 : 0)) * 0x9E3779B97F4A7C15ULL);
    // Slots are picked by the low bits, so the high bits are folded down into them.
    key ^= key >> 29;
    // The + 1 makes room for the entry that may be added below, so a free slot is left and probing
    // ends. With 32 entries in 64 slots, 64 < 66 triggers growth, and doubling until the size
    // reaches 132 gives 256.
    if (myRowSlots.size() < 2 * (myRowKeys.size() + 1)) {
        // Grow and re-enter every entry: the table stays at most half full.
        std::size_t size = 64;
        while (size < 4 * (myRowKeys.size() + 1)) size <<= 1;
        myRowSlots.assign(size, -1);
        myRowUsedSlots.clear();
        const std::size_t mask = size - 1;
        for (std::size_t e = 0; e < myRowKeys.size(); ++e) {
            const CachedRows& k = myRowKeys[e];
            // Must mix the hash, row and flag just as the lookup key above does, or entries moved
            // here would not be found again. They are distinct already, so only a free slot is
            // sought.
            std::uint64_t h = myLattice.hash(myLattice.keyNode(static_cast<std::uint32_t>(e))) ^
                              ((k.row * 2 + (k.isObservation ? 1 : 0)) * 0x9E3779B97F4A7C15ULL);
            h ^= h >> 29;
            std::size_t slot = static_cast<std::size_t>(h) & mask;
            while (myRowSlots[slot] >= 0) slot = (slot + 1) & mask;
            myRowSlots[slot] = static_cast<std::int64_t>(e);
            myRowUsedSlots.push_back(slot);
        }
    }
    const std::size_t mask = myRowSlots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(key) & mask;
    for (; myRowSlots[slot] >= 0; slot = (slot + 1) & mask) {
        const std::size_t e = static_cast<std::size_t>(myRowSlots[slot]);
        const CachedRows& k = myRowKeys[e];
        const std::uint32_t entry = static_cast<std::uint32_t>(e);
        const std::size_t other = myLattice.keyNode(entry);
        // The cheap tests come first. Equal hashes do not prove equal nodes, so isSame has the
        // last word before a row is shared.
        if (k.row != row || k.isObservation != isObservation ||
            myLattice.hash(other) != myLattice.hash(m) || !myLattice.isSame(other, m))
            continue;
        return entry;
    }
    // newRowKey appends exactly one entry, so the present size is the index the new entry will
    // have.
    myRowSlots[slot] = static_cast<std::int64_t>(myRowKeys.size());
    myRowUsedSlots.push_back(slot);
    return newRowKey(m, next, observed);
}

std::uint32_t CollapsedEvaluator::newRowKey(std::size_t m, const TimePoint& next, int observed) {
    const unsigned n = myNStates;
    const unsigned long long row = next.dataIndex();
    const bool isObservation = observed != -1;
    // Both matrices read the next point's data row and the history values of
    // the node left, so one evaluation serves every child of it.
    Node* from = &myLattice.node(m);
    const unsigned s = from->state();
    // The probe stands at the next point with the node being left as its predecessor, so the
    // specifications see the new data row together with the old history values.
    myProbe.reset(StatePoint(s, next.time()), &next);
    myProbe.setPrevious(from);
    myEnvironment->setCurrentNode(&myProbe);
    if (const LogitRows* rows = myModel->transitionRows()) {
        const Array1D<double>& history = from->historyValues();
        // An empty history has no first element to point at, so null is passed.
        rows->row(s, *myEnvironment->data(), row, history.size() == 0 ? nullptr : &history[0],
                  myTransitionRow.data(), myRowMemo);
    } else {
        const Array2D<double>& transition = myModel->transition()->evaluate(*myEnvironment);
        for (unsigned i = 0; i < n; ++i) myTransitionRow[i] = transition(s, i);
    }
    // Off an observation the column keeps older values. They are still stored below so that every
    // entry has the same width, and expandLevel does not use them while observed is -1.
    if (isObservation) {
        const Array2D<double>& error = myModel->misclassification()->evaluate(*myEnvironment);
        for (unsigned i = 0; i < n; ++i)
            myErrorColumn[i] = myModel->recordProbability(error, i, observed, row);
    }
    // Key, values and lattice row key are appended together and must stay in step. With 3 states,
    // entry 4 has its transition row at 24 and its error column at 27.
    myRowKeys.push_back(CachedRows{row, isObservation});
    myRowValues.insert(myRowValues.end(), myTransitionRow.begin(), myTransitionRow.end());
    myRowValues.insert(myRowValues.end(), myErrorColumn.begin(), myErrorColumn.end());
    return myLattice.addRowKey(m);
}

void CollapsedEvaluator::clearRowCache() {
    // Only slots in use are reset, so clearing costs by the number of entries and not by the
    // table's size, which stays as grown.
    for (std::size_t slot : myRowUsedSlots) myRowSlots[slot] = -1;
    myRowUsedSlots.clear();
    myRowKeys.clear();
    myRowValues.clear();
}

bool CollapsedEvaluator::fillHistory(Node& node) {
    try {
        myModel->fillModelData(node, *myEnvironment);
    } catch (const std::out_of_range&) {
        // A logarithm of a value <= 0; raised again by raiseFirstFailure if it comes first.
        return false;
    }
    return true;
}

// The subtree below every tree node merged into one node is the same, so the
// walk follows one real path of the tree: at each node the children in
// ascending state order, into the first whose subtree fails, until the failing
// child itself, which is evaluated again for real so that its own error rises.
void CollapsedEvaluator::raiseFirstFailure() {
    const unsigned n = myNStates;
    // True for a child that failed itself or has a failing subtree. A move that was never made has
    // neither and counts as not failing.
    const auto fails = [this](std::int64_t code) {
        return code == MergedLattice::kFailing ||
               (code >= 0 && myFailsBelow[static_cast<std::size_t>(code)]);
    };
    myFailsBelow.assign(myLattice.size(), 0);
    // Successors lie on the next level and so have higher indices; going down the indices settles
    // them before the nodes that lead to them.
    for (std::size_t m = myLattice.size(); m-- > 0;) {
        if (!myLattice.hasMoves(m)) continue;  // the last level
        for (unsigned i = 0; i < n; ++i)
            if (fails(myLattice.successor(m, i))) {
                myFailsBelow[m] = 1;
                break;
            }
    }
    // The roots' trees are walked one after another, in ascending state order.
    std::size_t m = 0;
    while (m + 1 < myLattice.levelEnd(0) && !myFailsBelow[m]) ++m;
    for (;;) {
        // Then one of m's children fails or has a failing subtree.
        if (!myFailsBelow[m])
            throw std::logic_error("CollapsedEvaluator: the walk left the failing subtrees");
        // The first failing move in ascending state order is the one the depth-first walk would
        // take.
        unsigned i = 0;
        std::int64_t code = MergedLattice::kNoSuccessor;
        for (; i < n; ++i) {
            code = myLattice.successor(m, i);
            if (fails(code)) break;
        }
        if (code == MergedLattice::kFailing) {
            const TimePoint& point = myEnvironment->timeSteps()[myLattice.level(m) + 1];
            Node* child = myLattice.acquire(StatePoint(i, point.time()), point);
            child->setPrevious(&myLattice.node(m));
            myEnvironment->setCurrentNode(child);
            // Called outside fillHistory, so nothing catches the exception and the evaluator's own
            // error reaches the caller.
            myEvaluator.evaluate(*child, *myEnvironment);
            throw std::logic_error("CollapsedEvaluator: a failing node evaluated without error");
        }
        // Each turn goes one level deeper, so the walk ends at a failing child at the latest on
        // the last level.
        m = static_cast<std::size_t>(code);
    }
}

}  // namespace qorvel
