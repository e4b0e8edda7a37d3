/*
 * Tests how path term names such as "LN(TIS)" become an ordered vector of history computers. A
 * catalogue of known computers is made, stage 1 takes the requested names, and stage 2 moves the
 * needed computers out so that each operand comes before the logarithm that reads it. The
 * indirection table then leads from the order of the requests to the slots of that vector. Some
 * tests go through makeHistory(), others run the two stages by hand on a catalogue of their own,
 * which lets them inspect what stays behind or feed in an unusual order or a cycle.
 */
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/ModelBuilder.h"
#include "history/LnHistoryComputer.h"
#include "history/TimeInStateComputer.h"

namespace qorvel {
namespace {

// The parameter arrays can be null because both counts are 0; history building needs no
// parameters. The 2 is the number of states.
ModelBuilder emptyBuilder() { return ModelBuilder(nullptr, nullptr, 0, 2, 0, nullptr); }

// The result points into the strings of `names`, so `names` has to outlive it and must not be
// changed meanwhile.
std::vector<const char*> pointers(const std::vector<std::string>& names) {
    std::vector<const char*> result;
    for (const std::string& name : names) result.push_back(name.c_str());
    return result;
}

std::vector<std::string> namesOf(const ModelBuilder::HistoryComputers& computers) {
    std::vector<std::string> names;
    for (const auto& c : computers) names.push_back(c->name());
    return names;
}

// One list of requests with the computers it should give and the table that maps between the two
// orders.
struct OrderCase {
    std::vector<std::string> requests;
    std::vector<std::string> slots;  // the result vector's names, in order
    // Element k is the slot that holds the computer for request k.
    std::vector<unsigned long long> indirection;
};

// An operand nobody asked for still gets a slot. Requests {"LN(TSO)", "TIP"} give the slots TIP,
// TSO, LN(TSO): TSO is there just for its logarithm, and the table is {2, 0}, since request 0 is
// in slot 2 and request 1 in slot 0. Slots follow the catalogue's order, whatever the order of the
// requests.
TEST(ModelBuilderHistoryTest, OrdersComputersAfterTheirOperandsAndMapsRequestsToSlots) {
    const OrderCase cases[] = {
        {{"TIS"}, {"TIS"}, {0}},
        {{"LN(TIS)"}, {"TIS", "LN(TIS)"}, {1}},
        {{"TIS", "LN(TIS)"}, {"TIS", "LN(TIS)"}, {0, 1}},
        {{"LN(TIS)", "TIS"}, {"TIS", "LN(TIS)"}, {1, 0}},
        {{"LN(TSO)", "TIP"}, {"TIP", "TSO", "LN(TSO)"}, {2, 0}},
        {{"LN(TSO)", "LN(TIP)", "LN(TIS)", "TSO", "TIP", "TIS"},
         {"TIS", "TIP", "TSO", "LN(TIS)", "LN(TIP)", "LN(TSO)"},
         {5, 4, 3, 2, 1, 0}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.requests));
        ModelBuilder builder = emptyBuilder();
        const std::vector<const char*> names = pointers(c.requests);
        const auto computers =
            builder.makeHistory(names.data(), static_cast<int>(names.size()), 1.0);
        ASSERT_NE(computers, nullptr);
        EXPECT_EQ(namesOf(*computers), c.slots);
        // A computer's own index has to agree with its place in the vector, for added operands as
        // well as for requested terms.
        for (std::size_t slot = 0; slot < computers->size(); ++slot) {
            const HistoryComputer& computer = *(*computers)[slot];
            EXPECT_EQ(computer.index(), slot);
            EXPECT_TRUE(computer.isRequired());
        }
        const auto table = builder.makeHistoryIndirection(*computers);
        EXPECT_EQ(std::vector<unsigned long long>(std::begin(*table), std::end(*table)),
                  c.indirection);
        // Follows the table back from each request: the computer it leads to must carry the
        // requested name and know k as its covariate number.
        for (std::size_t k = 0; k < table->size(); ++k) {
            const HistoryComputer& computer = *(*computers)[(*table)[k]];
            EXPECT_TRUE(computer.isCovariate());
            EXPECT_EQ(computer.name(), c.requests[k]);
            EXPECT_EQ(computer.covariateIndex(), k);
        }
    }
}

// A count of 0 or below gives a null result, not an empty vector, and the null name array must not
// be read.
TEST(ModelBuilderHistoryTest, NoRequestsMeanNoComputersAndNoNamesRead) {
    ModelBuilder builder = emptyBuilder();
    EXPECT_EQ(builder.makeHistory(nullptr, 0, 1.0), nullptr);
    EXPECT_EQ(builder.makeHistory(nullptr, -1, 1.0), nullptr);
}

TEST(ModelBuilderHistoryTest, CatalogueHoldsEveryTermWithOneInitialValue) {
    // The builder is a temporary that is gone after this line, so the catalogue has to stand
    // without it.
    const auto catalogue = emptyBuilder().allComputers(2.5);
    const std::vector<std::string> expected{"TIS", "TIP", "TSO", "LN(TIS)", "LN(TIP)", "LN(TSO)"};
    ASSERT_EQ(catalogue->size(), expected.size());
    std::vector<const HistoryComputer*> primitives;
    std::size_t k = 0;
    for (const auto& computer : *catalogue) {
        const HistoryComputer& c = *computer;
        EXPECT_EQ(c.name(), expected[k]);
        EXPECT_FALSE(c.isRequired());
        // The first three entries are primitives without an operand; entry k from 3 on is the
        // logarithm of primitive k - 3, so entry 4, LN(TIP), must point at entry 1, TIP.
        if (k < 3) {
            primitives.push_back(&c);
            EXPECT_EQ(c.required(), nullptr);
            EXPECT_EQ(dynamic_cast<const PrimitiveHistoryComputer&>(c).initialValue(), 2.5);
        } else {
            EXPECT_EQ(c.required(), primitives[k - 3]);
        }
        ++k;
    }
}

// Stage 2 moves computers instead of copying them: asking for LN(TIP) takes it and TIP out, and
// the other four stay in their old order.
TEST(ModelBuilderHistoryTest, ComputersNobodyRequiredStayInTheCatalogue) {
    const ModelBuilder builder = emptyBuilder();
    const auto catalogue = builder.allComputers(1.0);
    builder.makeHistoryStage1(*catalogue, {"LN(TIP)"});
    const auto computers = builder.makeHistoryStage2(*catalogue);
    EXPECT_EQ(namesOf(*computers), (std::vector<std::string>{"TIP", "LN(TIP)"}));
    std::vector<std::string> left;
    for (const auto& c : *catalogue) left.push_back(c->name());
    EXPECT_EQ(left, (std::vector<std::string>{"TIS", "TSO", "LN(TIS)", "LN(TSO)"}));
    // The logarithm still reads the operand that moved with it.
    EXPECT_EQ((*computers)[1]->required(), (*computers)[0].get());
}

TEST(ModelBuilderHistoryTest, AComputerListedBeforeItsOperandIsPlacedAfterIt) {
    const ModelBuilder builder = emptyBuilder();
    ModelBuilder::Catalogue catalogue;
    catalogue.push_back(std::make_unique<TimeInStateComputer>(1.0));
    // The logarithm refers to the computer object, not to its place in the catalogue, so being put
    // in front of it does no harm. Stage 2 now meets LN(TIS) before its operand is placed and has
    // to come back to it.
    catalogue.push_front(std::make_unique<LnHistoryComputer>(*catalogue.back()));
    builder.makeHistoryStage1(catalogue, {"LN(TIS)"});
    const auto computers = builder.makeHistoryStage2(catalogue);
    EXPECT_EQ(namesOf(*computers), (std::vector<std::string>{"TIS", "LN(TIS)"}));
    EXPECT_EQ((*computers)[0]->index(), 0u);
    EXPECT_EQ((*computers)[1]->index(), 1u);
    EXPECT_TRUE(catalogue.empty());
}

// A computer whose dependency is set after construction, so that two can
// depend on each other.
class LoopComputer : public HistoryComputer {
public:
    // The partner is a plain pointer that owns nothing and stays null until setPartner() is
    // called.
    explicit LoopComputer(const std::string& name) : myName(name), myPartner(nullptr) {}
    const std::string& name() const override { return myName; }
    bool matches(const std::string& text) const override { return text == myName; }
    HistoryComputer* required() const override { return myPartner; }
    void evaluate(Environment&, Node&) override {}
    void setPartner(HistoryComputer* partner) { myPartner = partner; }

private:
    std::string myName;
    HistoryComputer* myPartner;
};

TEST(ModelBuilderHistoryTest, CircularDependenciesAreReported) {
    const ModelBuilder builder = emptyBuilder();
    ModelBuilder::Catalogue catalogue;
    catalogue.push_back(std::make_unique<TimeInStateComputer>(1.0));
    auto a = std::make_unique<LoopComputer>("A");
    auto b = std::make_unique<LoopComputer>("B");
    // Link the two before they are moved into the catalogue: moving a unique_ptr leaves the object
    // where it is, so these addresses remain valid.
    a->setPartner(b.get());
    b->setPartner(a.get());
    catalogue.push_back(std::move(a));
    catalogue.push_back(std::move(b));
    // TIS can be placed, but A waits for B and B for A, so stage 2 must notice that it makes no
    // more progress instead of looping forever.
    builder.makeHistoryStage1(catalogue, {"TIS", "A", "B"});
    try {
        builder.makeHistoryStage2(catalogue);
        ADD_FAILURE() << "no error";
    } catch (const TangledDependencies& e) {
        EXPECT_STREQ(e.what(), "There seem to be circular dependencies in path computation");
    }
    // What was placed before the failure went with the partial result.
    EXPECT_EQ(catalogue.size(), 2u);
}

struct BadRequestCase {
    std::vector<std::string> requests;
    const char* message;
    // Tells which exception type is expected, DuplicateTerm or UnknownTerm.
    bool isDuplicate;
};

// Names must match exactly, including case and spaces, and a logarithm cannot be nested. The first
// bad request in order decides the error: in {"LN(TSO)", "TIP", "LN(TSO)", "bogus"} the repeat at
// the third place is reported, while in {"TIP", "bogus", "TIP"} it is the unknown name at the
// second.
TEST(ModelBuilderHistoryTest, RejectsUnknownAndDuplicateNamesInRequestOrder) {
    const BadRequestCase cases[] = {
        {{"TIS", "TIS"}, "Duplicate terms specified: ", true},
        {{"TIS", "tso"}, "Unrecognized term: tso", false},
        {{""}, "Unrecognized term: ", false},
        {{"TIS "}, "Unrecognized term: TIS ", false},
        {{"LN(tis)"}, "Unrecognized term: LN(tis)", false},
        {{"LN( TIS)"}, "Unrecognized term: LN( TIS)", false},
        {{"LN(LN(TIS))"}, "Unrecognized term: LN(LN(TIS))", false},
        {{"LN(TSO)", "TIP", "LN(TSO)", "bogus"}, "Duplicate terms specified: ", true},
        {{"TIP", "bogus", "TIP"}, "Unrecognized term: bogus", false},
    };
    for (const BadRequestCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.requests));
        ModelBuilder builder = emptyBuilder();
        const std::vector<const char*> names = pointers(c.requests);
        try {
            builder.makeHistory(names.data(), static_cast<int>(names.size()), 1.0);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
            if (c.isDuplicate)
                EXPECT_NE(dynamic_cast<const DuplicateTerm*>(&e), nullptr);
            else
                EXPECT_NE(dynamic_cast<const UnknownTerm*>(&e), nullptr);
        }
    }
}

// The message counts elements from 1, so the null at index 1 is reported as element 2.
TEST(ModelBuilderHistoryTest, AMissingNameIsRejected) {
    const char* names[] = {"TIS", nullptr};
    try {
        emptyBuilder().makeHistory(names, 2, 1.0);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'pathTermNames' element 2 is missing");
    }
}

}  // namespace
}  // namespace qorvel
