/*
 * Tests a path of nodes drawn from a pool that the path owns. A push takes the next pooled node,
 * or creates one, and links it to the node before it; a pop hands the node back for reuse. The
 * tests compare node addresses to tell reuse from creation, and check that copies and assignments
 * link to their own nodes, never to those of the source.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/Path.h"
#include "support/AllocationCounter.h"

namespace qorvel {
namespace {

class PathTest : public ::testing::Test {
protected:
    // Nodes keep the address of their time point, so these live in the fixture and outlast the
    // paths of each test.
    TimePoint t0{0, true, 0}, t1{1, false, 0}, t2{2, true, 1};

    Node* push(Path& path, unsigned state, const TimePoint& tp) {
        return path.pathPush(StatePoint(state, tp.time()), tp);
    }
};

TEST_F(PathTest, PushLinksEachNodeToItsPredecessor) {
    Path path(2);
    Node* first = push(path, 0, t0);
    Node* second = push(path, 1, t1);
    EXPECT_EQ(first->previous(), nullptr);
    EXPECT_EQ(second->previous(), first);
    EXPECT_EQ(second->timePoint(), &t1);
    EXPECT_EQ(second->state(), 1u);
    EXPECT_EQ(second->time(), 1.0);
    EXPECT_EQ(first->historyValues().size(), 2u);
    EXPECT_EQ(first->historyValues()[1], 0.0);
    EXPECT_EQ(first->probability(), 0.0);
    EXPECT_FALSE(first->isEvaluated());
}

// Three nodes are created and two popped, c first and then b. The next pushes must return b and
// then c, so each position in the path gets the same node again.
TEST_F(PathTest, PoolHandsOutTheSameNodesLastInFirstOut) {
    Path path(1);
    Node* a = push(path, 0, t0);
    Node* b = push(path, 0, t1);
    Node* c = push(path, 0, t2);
    b->setProbability(0.25);
    b->historyValues()[0] = 3.5;
    b->setEvaluated();
    c->setEvaluated();
    path.pathPop();
    path.pathPop();

    Node* b2 = push(path, 2, t2);
    Node* c2 = push(path, 1, t1);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(c2, c);
    // A push resets the evaluated flag but not the numbers, so the flag must be checked before
    // probability or history is read.
    EXPECT_FALSE(b2->isEvaluated());
    EXPECT_FALSE(c2->isEvaluated());
    EXPECT_EQ(b2->previous(), a);
    EXPECT_EQ(c2->previous(), b2);
    EXPECT_EQ(b2->state(), 2u);
    EXPECT_EQ(b2->timePoint(), &t2);
    // A recycled node keeps its old values until it is evaluated again.
    EXPECT_EQ(b2->probability(), 0.25);
    EXPECT_EQ(b2->historyValues()[0], 3.5);
    EXPECT_EQ(path.nodeFactory().created(), 3u);

    while (!path.empty()) path.pathPop();
    // next() drops as nodes are returned, here to 0, while created() stays at 3 because popped
    // nodes are kept.
    EXPECT_EQ(path.nodeFactory().next(), 0u);
    EXPECT_EQ(path.nodeFactory().created(), 3u);
    EXPECT_EQ(push(path, 0, t0), a);
}

TEST_F(PathTest, WarmPoolPushesAndPopsWithoutAllocating) {
    Path path(3);
    // Reserving covers the path's own storage, and the three pushes that follow fill the pool.
    // Both must happen before counting starts.
    path.reserve(3);
    push(path, 0, t0);
    push(path, 1, t1);
    push(path, 2, t2);
    while (!path.empty()) path.pathPop();

    testing::AllocationCounter counter;
    // A round holds at most three nodes at once: two pushes, a pop, then two pushes. That is what
    // the warm-up created, so no further node is needed.
    for (int round = 0; round < 10; ++round) {
        push(path, 0, t0);
        push(path, 1, t1);
        path.pathPop();
        push(path, 2, t1);
        push(path, 2, t2);
        while (!path.empty()) path.pathPop();
    }
    EXPECT_EQ(counter.count(), 0u);
}

TEST_F(PathTest, ModelWithoutHistoryGivesEmptyHistoryArrays) {
    Path path(0);
    EXPECT_EQ(push(path, 0, t0)->historyValues().size(), 0u);
}

TEST_F(PathTest, CopyHasItsOwnPoolAndLinks) {
    Path source(1);
    push(source, 0, t0)->setProbability(1.0);
    Node* last = push(source, 1, t1);
    last->historyValues()[0] = 4;
    last->setProbability(0.5);

    Path copy(source);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_NE(&copy.back(), last);
    // The link must lead to the copy's own first node. Had the pointer been copied as it was, it
    // would lead into the source.
    EXPECT_EQ(copy.back().previous(), &copy.front());
    EXPECT_EQ(copy.front().previous(), nullptr);
    EXPECT_EQ(copy.back().historyValues()[0], 4);
    EXPECT_EQ(copy.back().probability(), 0.5);
    EXPECT_EQ(copy.back().timePoint(), &t1);

    copy.back().setProbability(0.1);
    copy.pathPop();
    EXPECT_EQ(source.size(), 2u);
    EXPECT_EQ(last->probability(), 0.5);
    EXPECT_EQ(last->previous(), &source.front());
}

TEST_F(PathTest, AssignmentReplacesTheContentExactly) {
    Path longer(1), shorter(1);
    push(longer, 0, t0);
    push(longer, 1, t1);
    push(longer, 2, t2);
    push(shorter, 2, t0);

    Path target(shorter);
    // Self-assignment must not empty the path before reading from it.
    target = target;
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target.front().state(), 2u);

    target = longer;
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target[2].state(), 2u);
    EXPECT_EQ(target[2].previous(), &target[1]);
    target = shorter;
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target.front().state(), 2u);
    EXPECT_EQ(target.front().previous(), nullptr);
    // Going from three nodes to one returns two to the pool, leaving one in use.
    EXPECT_EQ(target.nodeFactory().next(), 1u);
}

TEST_F(PathTest, CopiedNodeTakesTheSourceHistoryLength) {
    Node shortNode(StatePoint(0, 0), &t0, 1), longNode(StatePoint(1, 1), &t1, 3);
    longNode.historyValues()[2] = 8;
    shortNode = longNode;
    ASSERT_EQ(shortNode.historyValues().size(), 3u);
    EXPECT_EQ(shortNode.historyValues()[2], 8);
    EXPECT_EQ(shortNode.timePoint(), &t1);
}

TEST_F(PathTest, Printers) {
    Path path(0);
    std::ostringstream empty;
    empty << path;
    EXPECT_EQ(empty.str(), "");
    push(path, 0, t0);
    push(path, 1, t1);
    push(path, 1, t2);
    std::ostringstream states;
    states << path;
    EXPECT_EQ(states.str(), "0 1 1 ");

    std::ostringstream point;
    point << TimePoint(2.5, true, 3);
    // The flag prints as 1 because the stream writes a bool as a number by default.
    EXPECT_EQ(point.str(), "TimePoint(2.5, 1, 3)");
}

}  // namespace
}  // namespace qorvel
