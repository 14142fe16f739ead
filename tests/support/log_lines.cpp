/*
 * Turns captured log records into per-function texts that tests can compare. split() separates the
 * prefix from the text, split_records() keeps the records where that works, and the readers filter
 * its result by function or priority. Each reader takes a new copy of the captured log, so a
 * result does not follow later logging.
 */
#include "support/log_lines.h"

#include <algorithm>
#include <cctype>

#include "kovran.h"
#include "support/platform_capture.h"

namespace kovran_test {

namespace {

// Splits "[func:line] text" into func and text; false for a record without that prefix.
bool split(const std::string& record, std::string* func, std::string* text) {
    // Both outputs are written only on success. For "[run:-12] hi" the colon is at 4 and the
    // bracket at 8, which gives func "run" and text "hi".
    if (record.empty() || record[0] != '[') return false;
    const size_t colon = record.find(':');
    const size_t close = record.find("] ");
    // A colon after the bracket belongs to the text, so "[1, 2] a:b" is no prefix.
    if (colon == std::string::npos || close == std::string::npos || colon > close) return false;
    // One minus sign may precede the digits; the next check then rejects both "[f:] x" and "[f:-]
    // x", which have no digit.
    const size_t digits = record[colon + 1] == '-' ? colon + 2 : colon + 1;
    if (digits == close) return false;
    for (size_t i = digits; i < close; ++i) {
        // The cast matters because isdigit is undefined for negative char values.
        if (!std::isdigit(static_cast<unsigned char>(record[i]))) return false;
    }
    *func = record.substr(1, colon - 1);
    *text = record.substr(close + 2);
    return true;
}

// Every record with a function prefix, as {func, record}.
struct Split {
    std::string func;
    FuncRecord record;
};
std::vector<Split> split_records() {
    std::vector<Split> out;
    for (const LogRecord& r : log_records()) {
        Split s{{}, {r.priority, {}}};
        if (split(r.text, &s.func, &s.record.text)) out.push_back(std::move(s));
    }
    return out;
}

// The numbers are Android's log priorities; any other priority shows as '?'.
char level_of(int priority) {
    switch (priority) {
        case 6: return 'E';
        case 5: return 'W';
        case 4: return 'I';
        case 3: return 'D';
        default: return '?';
    }
}

}  // namespace

std::vector<FuncRecord> records_of(const std::string& func) {
    std::vector<FuncRecord> out;
    for (Split& s : split_records()) {
        if (s.func == func) out.push_back(std::move(s.record));
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& func) {
    std::vector<std::string> out;
    // The name is reserved here, so records of a function really called "raw" are reachable only
    // through records_of().
    if (func == "raw") {
        std::string f, t;
        for (const LogRecord& r : log_records()) {
            if (!split(r.text, &f, &t)) out.push_back("R " + r.text);
        }
        return out;
    }
    for (const FuncRecord& r : records_of(func)) out.push_back(std::string(1, level_of(r.priority)) + " " + r.text);
    return out;
}

testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    // The position only moves forward, and a matched line is used up. With lines a, b, a the
    // expectation a, a holds, while b, b fails; an empty expectation holds for any lines.
    size_t at = 0;
    for (const std::string& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) {
            std::string all;
            for (const std::string& l : lines) all += "  [" + l + "]\n";
            return testing::AssertionFailure() << "missing, or out of order: [" << want << "] in\n" << all;
        }
        ++at;
    }
    return testing::AssertionSuccess();
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (Split& s : split_records()) {
        if (s.record.priority == 6) out.push_back(std::move(s.record.text));
    }
    return out;
}

bool logged(const std::string& func, const std::string& text) {
    for (const FuncRecord& r : records_of(func)) {
        if (r.text == text) return true;
    }
    return false;
}

bool logged_prefix(const std::string& func, const std::string& prefix) {
    for (const FuncRecord& r : records_of(func)) {
        // Searching backwards from position 0 tests only the start of the text. An empty prefix
        // matches every record.
        if (r.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Clearing comes last because the newline can itself put a record into the captured log.
void fresh_log() {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    kovran_log_raw_print(KOVRAN_LOG_ERROR, "\n");
    clear_log();
}

}  // namespace kovran_test
