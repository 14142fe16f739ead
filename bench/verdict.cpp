/*
 * Judges a measured ratio by its printed form: judge() turns median, low and high into text
 * through deciding(), parses that text back with shown(), and compares the parsed numbers with the
 * goal. deciding() asks significant() for more digits while the text still reads as the bound.
 * quotient() prepares a ratio and passes a missing measurement on as an unmeasured Spread, which
 * judge() answers with its default verdict. self_check() runs these functions on tables of literal
 * cases, so a change to the rounding or to the order of the tests shows up there.
 */
#include "verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kovran_bench {

namespace {

// Parsing gives the double nearest to the decimal text, the same one a literal gives, so "1.20"
// compares equal to 1.2 and an exact comparison with a bound works.
double shown(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

Spread quotient(const Spread& a, const Spread& b) {
    Spread q;
    // Both b.median and b.low are divisors below, so both must be above zero. The untouched q has
    // zero repetitions and so counts as unmeasured.
    if (!a.measured() || !b.measured() || b.median <= 0.0 || b.low <= 0.0) return q;
    q.median = a.median / b.median;
    // For 1.8 to 2.2 over 0.9 to 1.1 the range runs from 1.8 / 1.1 = 1.64 to 2.2 / 0.9 = 2.44.
    q.low = a.low / b.high;
    q.high = a.high / b.low;
    // The smaller count makes judge() hold the ratio to its weaker side: 3 over 5 repetitions
    // counts as 3.
    q.repetitions = std::min(a.repetitions, b.repetitions);
    return q;
}

std::string significant(double value, int digits) {
    // The power of ten of the leading digit: 2 for 118.4, -2 for 0.0123. Zero is set apart because
    // its logarithm is minus infinity.
    const int magnitude = value != 0.0 ? static_cast<int>(std::floor(std::log10(std::fabs(value)))) : 0;
    // At 3 digits, 118.4 gets 3 - 1 - 2 = 0 decimals and 0.0123 gets 4. The clamp at 0 keeps whole
    // digits, so 1234.4 prints as 1234.
    int decimals = std::max(0, digits - 1 - magnitude);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    // Rounding may carry into one more digit (9.996 becomes 10.00): one decimal fewer then.
    if (decimals > 0 && std::fabs(shown(text)) >= std::pow(10.0, magnitude + 1)) {
        // 0.9996 at 3 digits has magnitude -1 and first prints as 1.000, which reaches 10^0, so it
        // is printed again as 1.00.
        --decimals;
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    }
    return text;
}

std::string deciding(double value, double bound) {
    // 1.2043 against 1.2 reads as the bound at three digits (1.20) and differs at four, so 1.204
    // is returned.
    for (int digits = 3; digits <= 6; ++digits) {
        const std::string text = significant(value, digits);
        if (shown(text) != bound) return text;
    }
    // Equal to the bound at every precision worth printing: it is the bound.
    return significant(value, 3);
}

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::met: return "met";
        case Verdict::missed: return "MISSED";
        case Verdict::within_noise: return "within noise";
        case Verdict::too_few_repetitions: return "no verdict (too few repetitions)";
        case Verdict::below_floor: return "BELOW ITS FLOOR (measurement problem)";
        case Verdict::not_measured: return "not measured";
    }
    // Reached only by a value outside the enumerators, since each of those returns above.
    return "?";
}

Judgement judge(const Spread& ratio, Bound bound, double goal, const Spread* own_floor) {
    Judgement j;
    // A default Judgement already says not_measured, with its three texts empty.
    if (!ratio.measured()) return j;
    j.median = deciding(ratio.median, goal);
    j.low = deciding(ratio.low, goal);
    j.high = deciding(ratio.high, goal);
    // Tested before the repetition count, so a floor problem is reported even for a single run. A
    // median of 0.9996 falls below 1 at the fourth digit, while 0.9999996 still reads as 1 at six
    // digits and passes.
    if (own_floor != nullptr && own_floor->measured() && shown(deciding(own_floor->median, 1.0)) < 1.0) {
        j.verdict = Verdict::below_floor;
    } else if (ratio.repetitions < kVerdictRepetitions) {
        j.verdict = Verdict::too_few_repetitions;
    } else {
        const double low = shown(j.low), high = shown(j.high);
        // A range that touches the bound from the good side still meets it. For at_most 1.2, a
        // high of 1.20 is met, a low of 1.21 is missed, and 1.20 to 1.25 is within noise.
        const bool all_good = bound == Bound::at_most ? high <= goal : low >= goal;
        const bool all_bad = bound == Bound::at_most ? low > goal : high < goal;
        j.verdict = all_good ? Verdict::met : all_bad ? Verdict::missed : Verdict::within_noise;
    }
    return j;
}

int self_check(FILE* out) {
    int failures = 0;
    // Counts a failure and carries on, so one run reports every case that fails.
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            ++failures;
            std::fprintf(out, "self-check failed: %s\n", what.c_str());
        }
    };

    const struct {
        double value;
        int digits;
        const char* text;
    } formats[] = {
        {1.2, 3, "1.20"},   {12.0, 3, "12.0"},   {118.4, 3, "118"},     {0.0123, 3, "0.0123"},
        {9.996, 3, "10.0"}, {0.9996, 3, "1.00"}, {1.2043, 4, "1.204"}, {1234.4, 3, "1234"},
    };
    for (const auto& f : formats) {
        const std::string text = significant(f.value, f.digits);
        expect(text == f.text, "significant(" + std::to_string(f.value) + ", " + std::to_string(f.digits) +
                                   ") gave " + text + ", not " + f.text);
    }

    const struct {
        double value, bound;
        const char* text;
    } decided[] = {
        {1.18, 1.2, "1.18"},        // three digits decide
        {1.2043, 1.2, "1.204"},     // "1.20" would hide that it is above
        {1.1999996, 1.2, "1.20"},   // equal at every precision shown: it is the bound
        {1.200004, 1.2, "1.20"},    // likewise, from above
        {1.20004, 1.2, "1.20004"},  // the sixth digit decides
        {0.9996, 1.0, "0.9996"},    // below 1 at the fourth digit
    };
    for (const auto& d : decided) {
        const std::string text = deciding(d.value, d.bound);
        expect(text == d.text, "deciding(" + std::to_string(d.value) + ", " + std::to_string(d.bound) + ") gave " +
                                   text + ", not " + d.text);
    }

    const Spread floor_ok{1.0, 1.0, 1.0, 3};
    const Spread floor_low{0.84, 0.80, 0.90, 3};
    // Three digits would print this median and the next one as 1.00; the fourth digit puts them on
    // opposite sides of 1.
    const Spread floor_just_below{0.9996, 0.99, 1.01, 3};
    const Spread floor_just_above{1.0004, 0.99, 1.01, 3};
    const struct {
        const char* name;
        Spread ratio;
        Bound bound;
        double goal;
        const Spread* own_floor;
        Verdict verdict;
    } cases[] = {
        {"whole range under an upper bound", {1.18, 1.15, 1.19, 3}, Bound::at_most, 1.2, &floor_ok, Verdict::met},
        {"whole range over an upper bound", {1.25, 1.21, 1.30, 3}, Bound::at_most, 1.2, &floor_ok, Verdict::missed},
        {"range across an upper bound", {1.19, 1.15, 1.25, 3}, Bound::at_most, 1.2, &floor_ok,
         Verdict::within_noise},
        {"just over, seen at the fourth digit", {1.2043, 1.2041, 1.2049, 3}, Bound::at_most, 1.2, nullptr,
         Verdict::missed},
        {"on the bound at every digit shown", {1.1999996, 1.1999996, 1.2000004, 3}, Bound::at_most, 1.2, nullptr,
         Verdict::met},
        {"one repetition", {1.1, 1.1, 1.1, 1}, Bound::at_most, 1.2, &floor_ok, Verdict::too_few_repetitions},
        {"two repetitions", {1.1, 1.0, 1.15, 2}, Bound::at_most, 1.2, &floor_ok, Verdict::too_few_repetitions},
        {"faster than its own floor", {0.84, 0.80, 0.90, 3}, Bound::at_most, 1.2, &floor_low, Verdict::below_floor},
        {"below its floor at the fourth digit", {1.1, 1.0, 1.15, 3}, Bound::at_most, 1.2, &floor_just_below,
         Verdict::below_floor},
        {"just above its floor", {1.1, 1.0, 1.15, 3}, Bound::at_most, 1.2, &floor_just_above, Verdict::met},
        {"below the floor of another type only", {0.6, 0.55, 0.65, 3}, Bound::at_most, 12.0, &floor_ok,
         Verdict::met},
        {"whole range over a lower bound", {130, 110, 150, 3}, Bound::at_least, 100.0, nullptr, Verdict::met},
        {"whole range under a lower bound", {95, 90, 99, 3}, Bound::at_least, 100.0, nullptr, Verdict::missed},
        {"range across a lower bound", {105, 95, 120, 3}, Bound::at_least, 100.0, nullptr, Verdict::within_noise},
        {"not run", {}, Bound::at_most, 1.2, &floor_ok, Verdict::not_measured},
    };
    for (const auto& c : cases) {
        // Only the verdict is compared here; the printed texts are covered by the deciding()
        // table.
        const Verdict verdict = judge(c.ratio, c.bound, c.goal, c.own_floor).verdict;
        expect(verdict == c.verdict,
               std::string(c.name) + ": " + verdict_name(verdict) + ", not " + verdict_name(c.verdict));
    }

    const Spread q = quotient({2.0, 1.8, 2.2, 3}, {1.0, 0.9, 1.1, 5});
    // Exact equality holds because the expected values come from the same divisions on the same
    // literals.
    expect(q.median == 2.0 && q.low == 1.8 / 1.1 && q.high == 2.2 / 0.9 && q.repetitions == 3,
           "quotient takes the widest range and the fewer repetitions");
    expect(!quotient({2.0, 1.8, 2.2, 3}, {}).measured(), "quotient with an unmeasured denominator");
    return failures;
}

}  // namespace kovran_bench
