#ifndef QORVEL_DATA_FIXEDTIMESTEPSGENERATOR_H
#define QORVEL_DATA_FIXEDTIMESTEPSGENERATOR_H

#include <stdexcept>
#include <string>

#include "context/CaseFailure.h"
#include "data/TimeStepsGenerator.h"

namespace qorvel {

// Puts every observation on the lattice of multiples of a rational step and
// gives the case one time point per lattice index from its first to its last
// observation. Lattice times are computed exactly, so they carry no
// accumulated rounding error.
class FixedTimeStepsGenerator : public AbstractTimeStepsGenerator {
public:
    // Rows of a case that cannot be placed on the lattice one after another.
    class ExtraDataError : public std::invalid_argument, public CaseFailure {
    public:
        ExtraDataError(int caseId, const std::string& message)
            : std::invalid_argument(message), CaseFailure(caseId) {}
    };

    // The lattice step as a fraction in lowest terms with a positive denominator.
    class Step {
    public:
        Step(int numerator, int denominator) : myNumerator(numerator), myDenominator(denominator) {}

        int numerator() const { return myNumerator; }
        int denominator() const { return myDenominator; }
        bool operator==(const Step& other) const {
            return myNumerator == other.myNumerator && myDenominator == other.myDenominator;
        }

    private:
        int myNumerator;
        int myDenominator;
    };

    // The step numerator / denominator, kept in lowest terms; it must be
    // positive and both reduced terms must fit an int.
    FixedTimeStepsGenerator(int numerator, int denominator);

    // Each row of the case must have a finite time, on a lattice index above
    // the previous row's, whose lattice time fits the rational type;
    // otherwise ExtraDataError names the row and the case.
    void makeStepsFor(Environment* env) override;

    // The nearest lattice index, halfway times taking the upper one; a time
    // whose index lies outside int raises std::out_of_range.
    int integerTime(double t) const;
    // The exact time of lattice point k; std::out_of_range when k times the
    // step does not fit the rational type.
    double timeFromInteger(int k) const;

    const Step& step() const { return myStep; }

    // Which row the points strictly between two observations carry. By
    // default the earlier observation's, so that the steps inside an
    // interval read its covariates and only the step into the later
    // observation reads the later row. With closing rows they carry the
    // later observation's row: every step of the interval (t_i, t_i+1]
    // then reads one row, the one that closes it, whose transition
    // covariates the host sets to those that hold over the interval.
    void setClosingRows(bool closing) { myIsClosingRows = closing; }
    bool closingRows() const { return myIsClosingRows; }

protected:
    // integerTime(t) of row `row` of case `subject`, with every way the row
    // can miss the lattice reported as ExtraDataError.
    int checkedIndex(double t, unsigned long long row, int subject) const;

private:
    // floor(t / step + 0.5) before the conversion to int.
    double latticePosition(double t) const;
    bool fitsLattice(int k) const;

    Step myStep;
    double myStepValue;
    bool myIsClosingRows = false;
};

}  // namespace qorvel

#endif
