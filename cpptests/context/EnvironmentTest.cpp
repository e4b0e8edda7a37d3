/*
 * Tests per-producer scratch storage and the weighted random draw of an evaluation environment.
 * Scratch items count their own destruction in a local of the test, which shows when a pad frees
 * what it owns. The draw tests replace the random source with a fixed list of uniforms, so the
 * expected index follows by hand from weights and list. The last test checks that clearing the
 * environment drops scratch items but not the path, time steps or current node.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "context/Environment.h"

namespace qorvel {
namespace {

class CountingItem : public ScratchData {
public:
    explicit CountingItem(int* destroyed) : myDestroyed(destroyed) {}
    ~CountingItem() override { ++*myDestroyed; }

private:
    int* myDestroyed;
};

class Producer : public ScratchDataProducer {};

TEST(ScratchPadTest, KeepsOneItemPerProducerUntilCleared) {
    ScratchPad pad;
    Producer a, b;
    int destroyed = 0;
    ScratchData& first = pad.insert(&a, std::make_unique<CountingItem>(&destroyed));
    // A second insertion for the same producer keeps the first item.
    EXPECT_EQ(&pad.insert(&a, std::make_unique<CountingItem>(&destroyed)), &first);
    // The count is that of the refused second item, which the pad destroys at once while the first
    // stays alive.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(pad.find(&b), nullptr);
    int created = 0;
    auto make = [&] {
        ++created;
        return std::make_unique<CountingItem>(&destroyed);
    };
    // The pad has nothing for b yet, so make runs here. The next call finds the entry and must not
    // run it again, hence one creation.
    CountingItem& item = pad.getOrCreate<CountingItem>(&b, make);
    EXPECT_EQ(&pad.getOrCreate<CountingItem>(&b, make), &item);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(pad.size(), 2u);

    pad.clear();
    EXPECT_EQ(pad.size(), 0u);
    // Three is the refused duplicate plus the two items the pad held when it was cleared.
    EXPECT_EQ(destroyed, 3);
    EXPECT_THROW(pad.at(&a), std::exception);
}

TEST(ScratchPadTest, ReleaseRemovesOnlyTheProducersOwnItem) {
    ScratchPad pad;
    Producer a, b;
    int destroyed = 0;
    a.release(&pad);  // no entry: nothing happens
    pad.insert(&a, std::make_unique<CountingItem>(&destroyed));
    pad.insert(&b, std::make_unique<CountingItem>(&destroyed));
    a.release(&pad);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(pad.find(&a), nullptr);
    EXPECT_NE(pad.find(&b), nullptr);
}

// Uniform numbers handed out in a fixed order, counting how many were taken.
struct ChosenUniforms {
    std::vector<double> values;
    std::size_t taken = 0;
    UniformSource source() {
        // The lambda holds this, so the struct must stay in place while the source is in use.
        // Taking more numbers than were listed makes at() throw.
        return [this] { return values.at(taken++); };
    }
};

struct DrawCase {
    std::vector<double> weights;
    double u;
    unsigned expected;
};

void PrintTo(const DrawCase& c, std::ostream* os) {
    *os << "u = " << c.u << " over " << c.weights.size() << " weights";
}

class RandomDrawTest : public ::testing::TestWithParam<DrawCase> {};

// The running total of the weights is compared with u. For 0, 0.3, 0, 0.7 the totals are 0, 0.3,
// 0.3, 1, so u = 0.31 is first reached at index 3.
TEST_P(RandomDrawTest, PicksTheFirstPositiveWeightReachingTheDraw) {
    const DrawCase& c = GetParam();
    Environment env(std::make_unique<Path>(0), nullptr, nullptr);
    ChosenUniforms uniforms{{c.u}};
    env.setUniformSource(uniforms.source());
    const std::valarray<double> weights(c.weights.data(), c.weights.size());
    EXPECT_EQ(env.randomDraw(weights), c.expected);
    // One uniform is taken even when there are no weights, so the random stream advances equally
    // whatever the weights are.
    EXPECT_EQ(uniforms.taken, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Weights, RandomDrawTest,
    ::testing::Values(DrawCase{{0, 0.3, 0, 0.7}, 0.3, 1},     // total reaches u exactly
                      DrawCase{{0, 0.3, 0, 0.7}, 0.0001, 1},  // zero weights never chosen
                      DrawCase{{0, 0.3, 0, 0.7}, 0.31, 3}, DrawCase{{0, 0.3, 0, 0.7}, 0.9999, 3},
                      DrawCase{{0.2, 0.3}, 0.9, 1},  // short total: last positive weight
                      DrawCase{{0.5, 0.5, -1}, 0.99, 1}, DrawCase{{}, 0.5, 0}));

TEST(EnvironmentTest, EachDrawConsumesOneUniform) {
    Environment env(std::make_unique<Path>(0), nullptr, nullptr);
    ChosenUniforms uniforms{{0.1, 0.6, 0.2}};
    env.setUniformSource(uniforms.source());
    const std::valarray<double> weights{0.5, 0.5};
    // With totals 0.5 and 1, the uniforms 0.1, 0.6 and 0.2 select 0, 1 and 0.
    EXPECT_EQ(env.randomDraw(weights), 0u);
    EXPECT_EQ(env.randomDraw(weights), 1u);
    EXPECT_EQ(env.randomDraw(weights), 0u);
    EXPECT_EQ(uniforms.taken, 3u);
}

TEST(EnvironmentTest, DrawingWithoutASourceIsAnError) {
    Environment env(std::make_unique<Path>(0), nullptr, nullptr);
    EXPECT_THROW(env.randomDraw(std::valarray<double>{1.0}), std::logic_error);
}

TEST(EnvironmentTest, ClearingTheCacheKeepsTheEvaluationState) {
    Environment env(std::make_unique<Path>(1), nullptr, nullptr);
    const TimePoint& tp = env.timeSteps().emplace_back(0, true, 0);
    Node* root = env.path().pathPush(StatePoint(0, 0), tp);
    env.setCurrentNode(root);
    Producer p;
    int destroyed = 0;
    env.insert(&p, std::make_unique<CountingItem>(&destroyed));
    env.clear();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(env.currentNode(), root);
    EXPECT_EQ(env.path().size(), 1u);
    EXPECT_EQ(env.timeSteps().size(), 1u);
}

}  // namespace
}  // namespace qorvel
