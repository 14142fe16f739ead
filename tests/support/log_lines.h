// Readers of the captured log (see platform_capture.h). The library writes its records as
// "[func:line] text"; these readers pick out the records of one function, without the
// prefix, so that tests compare texts and never line numbers.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovran_test {

// A record of one function: its priority and the text after "[func:line] ".
struct FuncRecord {
    int priority;
    std::string text;
};

// The records of `func` since the last clear_log(), in order.
std::vector<FuncRecord> records_of(const std::string& func);

// The same as "L text", L one of E, W, I, D by priority. `func` "raw" lists instead every
// record without a function prefix (the raw token lists) as "R text".
std::vector<std::string> lines_of(const std::string& func);

// True when `expected` occurs in `lines` in this order, other lines allowed in between.
testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
bool has_line(const std::vector<std::string>& lines, const std::string& line);

// The texts of every function's records of error priority, in order.
std::vector<std::string> errors();
// True when a record of `func` reads exactly `text`, or starts with `prefix`.
bool logged(const std::string& func, const std::string& text);
bool logged_prefix(const std::string& func, const std::string& prefix);

// Debug level, the pending raw line written out, an empty captured log. Raw text is
// pending process-wide, so without the flush an earlier test's tail would open the next
// test's first raw record.
void fresh_log();

}  // namespace kovran_test
