/*
 * Checks the exact order in which the exhaustive generator reports accepted nodes, rejected
 * candidates and complete paths. In the small cases enumerate wires up data, environment,
 * classifier and generators, and an EventLog turns the callbacks into tokens that are compared
 * with a fixed list. The last test goes through a Manager instead and compares only counters and
 * the log likelihood, as its single path has 200001 points.
 */
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ModelKit.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using namespace enginetest;

// Writes every event of the enumeration as a short token.
class EventLog final : public Recorder {
public:
    explicit EventLog(Environment* env) : myEnvironment(env) {}
    void startCase() override { myEvents.push_back("case"); }
    void startTree(double) override { myEvents.push_back("tree"); }
    void goodNode() override {
        myEvents.push_back("node " + std::to_string(myEnvironment->currentNode()->state()));
    }
    void goodPath(Path& path) override {
        std::ostringstream os;
        os << "path " << path;
        myEvents.push_back(os.str());
    }
    void impermissible() override { myEvents.push_back("bad"); }
    void finishTree() override { myEvents.push_back("end tree"); }
    void finishCase() override { myEvents.push_back("end case"); }
    void finishSession() override {}

    const std::vector<std::string>& events() const { return myEvents; }

private:
    Environment* myEnvironment;
    std::vector<std::string> myEvents;
};

// Runs the exhaustive generator over every case of `rows` into an EventLog.
std::vector<std::string> enumerate(const Rows& rows, std::unique_ptr<Model> model) {
    // Declared before the objects that are given plain pointers to it, so that it is destroyed
    // after them.
    auto data = makeData(rows);
    Environment env(std::make_unique<Path>(model->nHistoryComputers()), data.get(),
                    std::make_unique<DataIterator>(data.get()));
    StateTimeClassifier classifier(model.get());
    SuccessorGenerator successors(model.get());
    EventLog log(&env);
    PathGenerator generator(&env, &log, &classifier, &successors);
    FixedTimeStepsGenerator steps(1, 1);
    generator.startSession();
    env.dataIterator()->startSession();
    std::vector<std::size_t> sizes;
    while (env.dataIterator()->next()) {
        // The grid must exist before the tree starts, because the root takes its time from the
        // first step. With step 1, visits at 0 and 2 give points 0, 1 and 2.
        steps.makeStepsFor(&env);
        generator.startCase();
        generator.startTree(StatePoint(model->initialState(), env.timeSteps().front().time()), 1.0);
        // Read before finishCase, so it shows what the walk itself leaves on the path: 1 point
        // with two visits, 0 when the root is the whole path.
        sizes.push_back(env.path().size());
        generator.finishCase();
    }
    std::vector<std::string> events = log.events();
    for (std::size_t s : sizes) events.push_back("left " + std::to_string(s));
    return events;
}

// All intercepts are zero, so staying and each permitted move are equally likely: 1/3 each from
// state 0 with moves to 1 and 2.
std::unique_ptr<Model> model(unsigned n, const std::vector<Cell>& moves) {
    return std::make_unique<Model>(
        0, logit(n, moves, LogitTerms{std::vector<double>(moves.size()), {}, {}, {}}), nullptr,
        nullptr);
}

TEST(PathGeneratorTest, WalksTheTreeDepthFirstInStateOrder) {
    // 0 -> 1, 1 -> 2, 0 -> 2; observed 0 at time 0 and 2 at time 2, a grid point between.
    const auto events =
        enumerate(Rows{{1, 1}, {0, 2}, {0, 2}, {}, {}}, model(3, {{0, 1}, {0, 2}, {1, 2}}));
    // The root gives no node token. Below state 0 at time 1, candidates 0 and 1 contradict the
    // observed 2; below state 1 only candidate 1 does, and absorbing state 2 has no other
    // candidate.
    const std::vector<std::string> expected = {
        "case",        "tree",        "node 0",   "bad",      "bad",         "node 2",
        "path 0 0 2 ", "node 1",      "bad",      "node 2",   "path 0 1 2 ", "node 2",
        "node 2",      "path 0 2 2 ", "end tree", "end case", "left 1"};
    EXPECT_EQ(events, expected);
}

TEST(PathGeneratorTest, SingleTimePointIsOnePathOfTheRootAlone) {
    const auto events = enumerate(Rows{{1}, {3}, {1}, {}, {}}, model(2, {{0, 1}}));
    const std::vector<std::string> expected = {"case",     "tree",     "path 0 ",
                                               "end tree", "end case", "left 0"};
    EXPECT_EQ(events, expected);
}

TEST(PathGeneratorTest, ForbiddenMovesAreNeverOfferedNorCounted) {
    // Only 0 -> 1 is permitted; state 0 is seen at the end, so the absorbing
    // state 1 is rejected at both levels, and state 2 is never a candidate.
    const auto events = enumerate(Rows{{1, 1}, {0, 2}, {0, 0}, {}, {}}, model(3, {{0, 1}}));
    // State 0 is tried first, so both rejections follow the path: the one at time 2, then the one
    // at time 1.
    const std::vector<std::string> expected = {"case",        "tree",  "node 0", "node 0",
                                               "path 0 0 0 ", "bad",   "bad",    "end tree",
                                               "end case",    "left 1"};
    EXPECT_EQ(events, expected);
}

TEST(PathGeneratorTest, WalksALatticeFarDeeperThanTheCStackAllows) {
    // 0 at both ends of 200000 steps and the absorbing 1 rejected at every
    // level: one path, which a recursion per level would not survive.
    const double n = 200000;
    auto manager = makeManager(Rows{{1, 1}, {0, n}, {0, 0}, {}, {}}, model(2, {{0, 1}}));
    double counts[kResults], likelihood[kResults];
    // Qualified because the enumerate defined above hides this one.
    enginetest::enumerate(*manager, counts, 0);
    EXPECT_EQ(counts[2], 1);
    EXPECT_EQ(counts[4], n) << "state 1 rejected once per step";
    EXPECT_EQ(counts[5], n + 1);
    enginetest::enumerate(*manager, likelihood, 1);
    // Each step stays with probability 1/2, which gives about -138629.4; the tolerance scales with
    // the number of steps and is 2e-4 here.
    EXPECT_NEAR(likelihood[0], n * std::log(0.5), 1e-9 * n);
    EXPECT_EQ(likelihood[3], n + 1);
}

}  // namespace
}  // namespace qorvel
