// The log level comes from the system property once per process. Every case here runs
// in a forked child (a death test in the "fast" style), and this parent process never
// logs, so each child starts with the level untouched and the property unread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kovran.h"
#include "support/platform_capture.h"

namespace {

constexpr const char kProperty[] = "vendor.KOVRAN_LOG_LEVEL";

// Calling through a plain function pointer drops the printf format attribute, so a null format
// compiles without a warning.
void (*const print_unchecked)(int32_t, const char*, int32_t, const char*, ...) = kovran_log_print;
void (*const raw_unchecked)(int32_t, const char*, ...) = kovran_log_raw_print;

// Ends the child, telling the parent what it saw.
[[noreturn]] void report(int32_t level) {
    // The child's memory is gone once it exits, so the level and the read count travel to the
    // parent as text. They go to stderr because that is the stream GoogleTest matches in a death
    // test.
    std::fprintf(stderr, "level=%d reads=%d\n", level, kovran_test::property_reads());
    std::fflush(stderr);
    std::exit(0);
}

// The anchors make this the child's whole stderr output, so a stray message fails the case as
// well.
std::string expect_report(int32_t level, int reads) {
    return "^level=" + std::to_string(level) + " reads=" + std::to_string(reads) + "\n$";
}

// The preprocessor splits arguments at commas outside parentheses, so a statement passed here must
// not contain a bare one, as in "int a, b;". The statement also has to reach report(), since a
// child that merely runs to its end counts as a failure.
#define EXPECT_CHILD_REPORTS(statement, level, reads) \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(0), expect_report(level, reads))

struct PropertyCase {
    const char* name;
    // Unset and empty are separate cases: nullopt leaves the property alone, while "" sets it to
    // an empty text.
    std::optional<std::string> value;
    int32_t level;
};
void PrintTo(const PropertyCase& c, std::ostream* os) { *os << c.name; }

class LogLevelPropertyTest : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(LogLevelPropertyTest, FirstReadingTakesTheProperty) {
    const PropertyCase& c = GetParam();
    EXPECT_CHILD_REPORTS(
        {
            if (c.value) kovran_test::set_property(kProperty, *c.value);
            report(kovran_log_get_level());
        },
        c.level, 1);
}

// Leading digits count and are clamped to 3, so "2abc" gives 2, "7" gives 3 and a number too big
// for any integer type still gives 3. A sign or a blank in front makes the value unusable and
// leaves the default of 1. Words match in any letter case but only as a whole, so "DEBUG" gives 3
// while "debug2" and "info " fall back to 1.
INSTANTIATE_TEST_SUITE_P(
    Values, LogLevelPropertyTest,
    ::testing::Values(PropertyCase{"absent", std::nullopt, 1}, PropertyCase{"empty", "", 1},
                      PropertyCase{"digit_2", "2", 2}, PropertyCase{"digit_7_clamped", "7", 3},
                      PropertyCase{"digit_0", "0", 0}, PropertyCase{"digits_then_letters", "2abc", 2},
                      PropertyCase{"leading_zeros", "003", 3},
                      PropertyCase{"huge_number", "99999999999999999999999", 3},
                      PropertyCase{"minus_one", "-1", 1}, PropertyCase{"plus_two", "+2", 1},
                      PropertyCase{"blank_then_3", " 3", 1}, PropertyCase{"error", "error", 0},
                      PropertyCase{"warn", "warn", 1}, PropertyCase{"warning_capitalised", "Warning", 1},
                      PropertyCase{"info_mixed_case", "iNfO", 2}, PropertyCase{"debug_capitals", "DEBUG", 3},
                      PropertyCase{"unknown_word", "verbose", 1}, PropertyCase{"word_with_suffix", "debug2", 1},
                      PropertyCase{"word_with_blank", "info ", 1},
                      PropertyCase{"long_value", "3" + std::string(200, 'x'), 3}),
    [](const auto& p) { return std::string(p.param.name); });

// The property changes from 3 to 0 after the first reading, and neither the print nor the second
// query may notice. A changed level is reported as -1, which cannot match the expected 3.
TEST(LogLevel, PropertyIsReadOnlyOnce) {
    EXPECT_CHILD_REPORTS(
        {
            kovran_test::set_property(kProperty, "3");
            const int32_t first = kovran_log_get_level();
            kovran_test::set_property(kProperty, "0");
            kovran_log_print(KOVRAN_LOG_DEBUG, "f", 1, "still debug\n");
            if (first != kovran_log_get_level()) report(-1);
            report(first);
        },
        3, 1);
    // An unusable value counts as consulted too.
    EXPECT_CHILD_REPORTS(
        {
            kovran_test::set_property(kProperty, "-1");
            kovran_log_get_level();
            kovran_test::set_property(kProperty, "3");
            report(kovran_log_get_level());
        },
        1, 1);
}

// Eight threads race for the first reading. The property may be read once only, and no thread may
// see the default of 1 while another is still reading.
TEST(LogLevel, ConcurrentFirstReadingsConsultOnce) {
    EXPECT_CHILD_REPORTS(
        {
            kovran_test::set_property(kProperty, "debug");
            std::vector<std::thread> threads;
            std::vector<int32_t> seen(8, -1);
            for (size_t i = 0; i < seen.size(); ++i) {
                // The vector has its full size before the threads start, so each one writes its
                // own element and nothing is reallocated under them. The index is captured by
                // value because the loop goes on changing it.
                threads.emplace_back([&seen, i] { seen[i] = kovran_log_get_level(); });
            }
            for (std::thread& t : threads) t.join();
            for (int32_t level : seen) {
                if (level != 3) report(level);
            }
            report(3);
        },
        3, 1);
}

// Zero reads are expected even though an error is printed: a level that was set explicitly leaves
// nothing to look up.
TEST(LogLevel, SetLevelBeforeFirstReadingSkipsTheProperty) {
    EXPECT_CHILD_REPORTS(
        {
            kovran_test::set_property(kProperty, "3");
            kovran_log_set_level(0);
            kovran_log_print(KOVRAN_LOG_ERROR, "f", 1, "x\n");
            report(kovran_log_get_level());
        },
        0, 0);
}

// Here the property has been read already, so the count stays at 1, and the explicit level
// replaces the 3 taken from it.
TEST(LogLevel, SetLevelOverridesTheProperty) {
    EXPECT_CHILD_REPORTS(
        {
            kovran_test::set_property(kProperty, "3");
            kovran_log_get_level();
            kovran_log_set_level(1);
            kovran_test::set_property(kProperty, "0");
            report(kovran_log_get_level());
        },
        1, 1);
}

// A null format has to return before the level is looked up. This case prints its own line instead
// of using report() because it also needs the number of records.
TEST(LogLevel, NullFormatDoesNotReadTheLevel) {
    EXPECT_EXIT(
        {
            print_unchecked(KOVRAN_LOG_ERROR, "f", 1, nullptr);
            raw_unchecked(KOVRAN_LOG_ERROR, nullptr);
            std::fprintf(stderr, "records=%zu reads=%d\n", kovran_test::log_records().size(),
                         kovran_test::property_reads());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^records=0 reads=0\n$");
}

// No property is set, so the level is 1 and the messages at levels 2 and 3 leave no trace. The
// expected text also shows that formatted records keep their line break, while raw ones lose it
// and go out at priority 4 even for an error.
TEST(LogLevel, DefaultWritesErrorsAndWarningsOnly) {
    EXPECT_EXIT(
        {
            for (int32_t level = KOVRAN_LOG_ERROR; level <= KOVRAN_LOG_DEBUG; ++level) {
                kovran_log_print(level, "f", level, "level %d\n", level);
                kovran_log_raw_print(level, "raw %d\n", level);
            }
            for (const kovran_test::LogRecord& r : kovran_test::log_records()) {
                std::fprintf(stderr, "%d %s|", r.priority, r.text.c_str());
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^6 \\[f:0\\] level 0\n\\|4 raw 0\\|5 \\[f:1\\] level 1\n\\|4 raw 1\\|$");
}

}  // namespace
