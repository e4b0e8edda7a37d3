#include "engine/CaseShares.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "data/Data.h"
#include "data/DataIterator.h"
#include "engine/EngineShare.h"
#include "engine/LatticeAnalysis.h"
#include "engine/Manager.h"

namespace qorvel {
namespace {

// The expected cost of a case: matrix products visit its observations; a walk
// over merged nodes grows with the square of its lattice points, the history
// values at a point growing with the time since the start.
double expectedWork(const CaseSpan& c, const Data& data, const FixedTimeStepsGenerator& steps,
                    bool isMarkov) {
    const double rows = static_cast<double>(c.end - c.begin);
    if (isMarkov) return rows;
    const Array1D<double>& time = data.time();
    const double points =
        static_cast<double>(steps.integerTime(time[c.end - 1]) - steps.integerTime(time[c.begin])) +
        1.0;
    return rows + points * points;
}

}  // namespace

CaseShares::CaseShares(Manager& engine, unsigned nThreads)
    : myEngine(engine), myNThreads(std::max(nThreads, 1u)) {}

unsigned CaseShares::threadCap() {
    unsigned cores = std::thread::hardware_concurrency();
#if defined(__linux__)
    // The cores this process may run on (fewer under an affinity mask, as
    // taskset or a batch system sets it): threads beyond them only wait.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int allowed = CPU_COUNT(&mask);
        if (allowed > 0 && (cores == 0 || static_cast<unsigned>(allowed) < cores))
            cores = static_cast<unsigned>(allowed);
    }
#endif
    return cores == 0 ? 1u : cores;
}

void CaseShares::makeEngines(std::size_t nShares) {
    if (myEngines.size() > nShares) myEngines.resize(nShares);
    const InterruptCheck& host = myEngine.environment().interruptCheck();
    while (myEngines.size() < nShares) {
        const std::size_t share = myEngines.size();
        // The first share runs on the calling thread and may ask the host;
        // the others only read the flags the calling thread sets.
        InterruptCheck check = [this, share] { return myRun.mayStop(share); };
        if (share == 0 && host) check = host;
        myEngines.push_back(std::make_unique<EngineShare>(myEngine.setup(), std::move(check)));
        myEngines.back()->setMemoryBudget(&myBudget);
    }
}

void CaseShares::budgetExceeded() {
    myExceedsBudget = true;
    // What the shares hold is given back before the run on one thread.
    for (auto& engine : myEngines) engine->releaseMemory();
}

CaseShares::~CaseShares() = default;

void CaseShares::keep(std::vector<std::unique_ptr<LatticeStructure>> kept) {
    myIsCut = false;
    cut(RouteName::kept, std::move(kept));
}

std::vector<std::unique_ptr<LatticeStructure>> CaseShares::releaseKept() {
    std::vector<std::unique_ptr<LatticeStructure>> kept;
    if (!myIsCurrent) return kept;
    for (std::size_t share = 0; share < myEngines.size(); ++share) {
        std::unique_ptr<LatticeStructure> structure = myEngines[share]->releaseKeptLattice();
        if (structure) {
            kept.push_back(std::move(structure));
        } else if (myShareSizes[share] != 0) {
            return {};
        }
    }
    return kept;
}

void CaseShares::cut(RouteName route, std::vector<std::unique_ptr<LatticeStructure>> kept) {
    if (myIsCut) return;
    // A cut again over the same selection moves what the shares keep.
    if (kept.empty()) kept = releaseKept();
    myCases.clear();
    mySelectionError = nullptr;
    AbstractDataIterator& selection = *myEngine.environment().dataIterator();
    try {
        selection.startSession();
        while (selection.next())
            myCases.push_back(CaseSpan{selection.begin(), selection.end(), selection.subject()});
    } catch (const DataIteratorError&) {
        // A run on one thread meets it after the cases before it: so do these.
        mySelectionError = std::current_exception();
    }
    std::size_t keptCases = 0;
    std::vector<std::size_t> keptSizes;  // cases per kept lattice
    for (const auto& structure : kept) {
        keptSizes.push_back(structure->cases().size());
        keptCases += keptSizes.back();
    }
    if (keptCases != myCases.size()) kept.clear();
    // Kept lattices tell each case's merged nodes, the work a run measures.
    if (!kept.empty() && myMeasuredWork.size() != myCases.size()) {
        std::vector<double> nodes;
        for (const auto& structure : kept)
            for (const LatticeStructure::Case& c : structure->cases())
                nodes.push_back(static_cast<double>(c.nNodes));
        if (std::all_of(nodes.begin(), nodes.end(), [](double w) { return w > 0.0; })) {
            myMeasuredWork = std::move(nodes);
            myIsCutByMeasure = true;
        }
    }
    const bool isMarkov = route == RouteName::markov;
    std::vector<double> work(myCases.size());
    double total = 0.0;
    const bool measured = myMeasuredWork.size() == myCases.size();
    for (std::size_t i = 0; i < myCases.size(); ++i)
        total += work[i] =
            measured ? myMeasuredWork[i]
                     : expectedWork(myCases[i], myEngine.data(), myEngine.timeSteps(), isMarkov);
    // No more shares than cases, nor than the machine runs at once: each
    // share is an engine with buffers of its own, and a thread without a case
    // only costs memory.
    const std::size_t nShares =
        std::max<std::size_t>(1, std::min<std::size_t>({myNThreads, threadCap(), myCases.size()}));
    makeEngines(nShares);
    // Share k ends at the first case where the work so far reaches (k + 1) / n of the total.
    std::size_t begin = 0;
    double done = 0.0;
    myShareSizes.assign(nShares, 0);
    // The kept lattice and the case within it where the next share's cases start.
    std::size_t source = 0, offset = 0;
    std::vector<std::vector<LatticeStructure::Piece>> pieces(nShares);
    std::vector<std::size_t> whole(nShares, keptSizes.size());  // a kept lattice used whole
    // The kept lattice the share's first piece comes from (none: no case).
    std::vector<std::size_t> firstSource(nShares, keptSizes.size());
    for (std::size_t share = 0; share < nShares; ++share) {
        std::size_t end = begin;
        const double target = total * static_cast<double>(share + 1) / nShares;
        // Every share takes a case at least: one without would only cost a
        // thread and an engine's buffers.
        const std::size_t later = nShares - share - 1;
        if (share + 1 == nShares)
            end = myCases.size();
        else
            while (end < myCases.size() - later && (end == begin || done + work[end] / 2 < target))
                done += work[end++];
        myEngines[share]->selectCases(std::make_unique<CaseListIterator>(&myCases, begin, end));
        myShareSizes[share] = end - begin;
        // The share's cases, cut from the kept lattices in order.
        for (std::size_t at = begin; !kept.empty() && at < end;) {
            while (offset == keptSizes[source]) {
                ++source;
                offset = 0;
            }
            const std::size_t take = std::min(end - at, keptSizes[source] - offset);
            if (pieces[share].empty()) firstSource[share] = source;
            pieces[share].push_back({kept[source].get(), offset, offset + take});
            offset += take;
            at += take;
        }
        if (pieces[share].size() == 1 && pieces[share].front().begin == 0 &&
            pieces[share].front().end == keptSizes[source])
            whole[share] = source;
        begin = end;
    }
    // The new shares borrow the levels, nodes and moves of the kept
    // lattices, copying only their cases' keys and shared rows, when these
    // all come from one structure: the one lattice kept on one thread, or
    // the structure that views of an earlier cut borrow from.
    std::shared_ptr<const LatticeStructure> root = LatticeStructure::commonBase(kept);
    // The one lattice kept on one thread becomes their root.
    if (!root && kept.size() == 1 && !kept.front()->base() &&
        std::none_of(whole.begin(), whole.end(), [](std::size_t w) { return w == 0; }))
        root = std::move(kept.front());
    if (root) {
        std::vector<std::unique_ptr<LatticeStructure>> views(nShares);
        myRun.run(nShares, static_cast<unsigned>(nShares), myEngine.environment().interruptCheck(),
                  [&](std::size_t share) {
                      if (!pieces[share].empty() && whole[share] == keptSizes.size())
                          views[share] = LatticeStructure::assemble(pieces[share], root);
                  });
        // The views hold their own keys, shared rows and census; the root
        // keeps its own beside them while they fit in the memory limit, so
        // that a join back to one thread takes the root whole again
        // (Manager::setThreads) instead of copying the views' keys, whose
        // shared rows are kept once per share; the first new view counts
        // them. A share that takes a whole view of the root as it is reads
        // the root's keys, and a view of the last cut taken as it is may
        // count them already.
        bool readsRootKeys = false, counted = false;
        double held = myEngine.heldBytes().total();
        LatticeStructure* first = nullptr;  // the first share's new view
        for (std::size_t share = 0; share < nShares; ++share) {
            const LatticeStructure* s =
                whole[share] != keptSizes.size() ? kept[whole[share]].get() : views[share].get();
            if (!s) continue;
            held += s->heldBytes();
            if (s->base() == root && !s->holdsKeys()) readsRootKeys = true;
            if (s->countedAlso() > 0.0) counted = true;
            if (!first && views[share]) first = views[share].get();
        }
        if (root->holdsKeys() && !readsRootKeys && !counted) {
            if (first && held + root->keyBytes() <= myEngine.memoryLimit())
                first->countAlso(root->keyBytes());
            else
                LatticeStructure::lendOnly(root);
        }
        for (std::size_t share = 0; share < nShares; ++share) {
            if (whole[share] != keptSizes.size()) {
                myEngines[share]->adoptKeptLattice(std::move(kept[whole[share]]));
            } else if (views[share]) {
                myEngines[share]->adoptKeptLattice(std::move(views[share]));
            }
        }
        kept.clear();
    } else if (!kept.empty()) {
        // The copies are made side by side, all at once when the old and the
        // new lattices fit in the memory limit together; else a few shares at
        // a time, each kept lattice freed once the shares still to come need
        // none of it, so that the old and the new lattices of several are
        // never held whole together.
        double keptBytes = 0.0;
        for (const auto& structure : kept) keptBytes += structure->heldBytes();
        const std::size_t atOnce =
            copiesAtOnce(keptBytes, myEngine.heldBytes().total(), myEngine.memoryLimit(), nShares,
                         kLeastCopiesAtOnce);
        std::vector<std::unique_ptr<LatticeStructure>> cuts(nShares);
        for (std::size_t first = 0; first < nShares; first += atOnce) {
            const std::size_t wave = std::min(atOnce, nShares - first);
            myRun.run(wave, static_cast<unsigned>(wave), myEngine.environment().interruptCheck(),
                      [&](std::size_t k) {
                          const std::size_t share = first + k;
                          if (!pieces[share].empty() && whole[share] == keptSizes.size())
                              cuts[share] = LatticeStructure::assemble(pieces[share]);
                      });
            for (std::size_t share = first; share < first + wave; ++share) {
                if (whole[share] != keptSizes.size()) {
                    myEngines[share]->adoptKeptLattice(std::move(kept[whole[share]]));
                } else if (cuts[share]) {
                    myEngines[share]->adoptKeptLattice(std::move(cuts[share]));
                }
            }
            std::size_t needed = keptSizes.size();
            for (std::size_t share = first + wave; share < nShares && needed == keptSizes.size();
                 ++share)
                needed = firstSource[share];
            for (std::size_t source = 0; source < needed; ++source) kept[source].reset();
        }
    }
    myIsCut = true;
    myIsCurrent = true;
}

template <class Work>
void CaseShares::runShares(RouteName route, Work work) {
    cut(route);
    myBudget.start(myEngine.memoryLimit(), static_cast<unsigned>(myEngines.size()));
    myRun.run(myEngines.size(), static_cast<unsigned>(myEngines.size()),
              myEngine.environment().interruptCheck(),
              [&](std::size_t share) { work(*myEngines[share], share); });
}

RunResults CaseShares::writeResults() {
    myResults.clear();
    for (const auto& engine : myEngines) {
        if (engine->caseResults() == nullptr)
            throw std::logic_error("CaseShares: a share's route kept no case results");
        myResults.append(*engine->caseResults());
    }
    if (mySelectionError) std::rethrow_exception(mySelectionError);
    RunResults results;
    myResults.write(results);
    recut();
    return results;
}

void CaseShares::recut() {
    if (myIsCutByMeasure || myResults.nCases() != myCases.size()) return;
    // Kept lattices with walked cases fill the budget beside the walks of
    // those cases in these shares: cut otherwise, they may no longer fit.
    for (const auto& engine : myEngines) {
        const StructuredEvaluator* kept = engine->structuredEvaluator();
        if (kept && kept->structure() && kept->structure()->hasWalkedCases()) return;
    }
    myMeasuredWork.clear();
    for (const CaseResults::Case& c : myResults.cases()) {
        if (!(c.work > 0.0)) return;  // not measured (matrix products, counting runs)
        myMeasuredWork.push_back(c.work);
    }
    myIsCutByMeasure = true;
    myIsCut = false;
}

RunResults CaseShares::run(const RouteChoice& choice, Request request) {
    runShares(choice.route, [&](EngineShare& engine, std::size_t) { engine.run(choice, request); });
    return writeResults();
}

RunResults CaseShares::gradient(const RouteChoice& choice, std::vector<double>& gradient) {
    cut(choice.route);
    myShareGradients.resize(myEngines.size());
    runShares(choice.route, [&](EngineShare& engine, std::size_t share) {
        engine.setKeepsCaseGradients(true);
        engine.run(choice, Request::gradient, &myShareGradients[share]);
    });
    const RunResults results = writeResults();
    myGradients.start(myEngine.model().nParameters(), myEngine.keepsCaseGradients());
    for (const auto& engine : myEngines) {
        if (engine->caseGradients() == nullptr)
            throw std::logic_error("CaseShares: a share's route kept no case gradients");
        myGradients.append(*engine->caseGradients());
    }
    gradient = myGradients.total();
    return results;
}

bool CaseShares::analyse(const RouteChoice& choice, RunResults& results,
                         LatticeAnalysis& analysis) {
    cut(choice.route);
    std::vector<std::unique_ptr<LatticeAnalysis>> shares;
    for (std::size_t share = 0; share < myEngines.size(); ++share) {
        shares.push_back(analysis.makeShare());
        if (!shares.back()) return false;
    }
    runShares(choice.route, [&](EngineShare& engine, std::size_t share) {
        engine.run(choice, Request::analysis, nullptr, shares[share].get());
    });
    results = writeResults();
    analysis.startSession();
    for (const auto& share : shares) analysis.appendShare(*share);
    return true;
}

}  // namespace qorvel
