// Verdicts on kovran-bench's speed goals, from repeated measurements.
//
// One timing on a shared machine moves by several percent from run to run, so a goal near
// its bound flips between met and missed with no change in the code. A verdict therefore
// rests on the median of at least kVerdictRepetitions repetitions and on their range: met or
// missed only when the whole range lies on one side of the bound, "within noise" when the
// range covers it. Numbers are compared as they are printed, with as many significant
// digits as it takes to tell them from the bound, so that the verdict can be read off the
// digits shown.
#pragma once

#include <cstdio>
#include <string>

namespace kovran_bench {

// A verdict needs at least this many repetitions of every timing it rests on.
inline constexpr int kVerdictRepetitions = 3;

// A timing or a ratio over repetitions: the median, the fastest and slowest repetition
// (low and high), and how many repetitions there were. A single run has all three equal.
struct Spread {
    double median = -1.0, low = -1.0, high = -1.0;
    int repetitions = 0;

    bool measured() const { return repetitions > 0 && median >= 0.0 && low >= 0.0 && high >= 0.0; }
};

// a / b: the ratio of the medians, and the widest range the repetitions allow (the fastest
// a over the slowest b up to the slowest a over the fastest b). Unmeasured when either is
// unmeasured or b is zero.
Spread quotient(const Spread& a, const Spread& b);

// `value` in fixed notation with `digits` significant digits (1.20, 12.0, 118).
std::string significant(double value, int digits);

// `value` with three significant digits, or more (up to six) while those equal `bound`, so
// that the digits shown decide which side of the bound the value is on.
std::string deciding(double value, double bound);

enum class Bound { at_most, at_least };

enum class Verdict {
    met,                  // the whole range is on the good side of the bound
    missed,               // the whole range is on the bad side
    within_noise,         // the range covers the bound
    too_few_repetitions,  // fewer than kVerdictRepetitions repetitions
    below_floor,          // faster than one read of its own bytes: the floor is off
    not_measured,         // a timing it needs did not run
};

const char* verdict_name(Verdict verdict);

struct Judgement {
    Verdict verdict = Verdict::not_measured;
    std::string median, low, high;  // as printed
};

// The verdict on `ratio` against `bound`. `own_floor`, when given, is the same timing over
// the byte floor of its own type: a median below 1 there means the floor was not measured
// right, and no verdict is given.
Judgement judge(const Spread& ratio, Bound bound, double goal, const Spread* own_floor = nullptr);

// Checks judge() and its formatting on a table of cases; prints each failure to `out` and
// returns how many there were.
int self_check(FILE* out);

}  // namespace kovran_bench
