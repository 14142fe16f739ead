// A test copy of the platform functions (Android log and system properties). Linking
// this into a test executable makes the executable's definitions win over the host
// stand-in library, so the test sees every record the library writes.
#pragma once

#include <string>
#include <vector>

namespace kovran_test {

struct LogRecord {
    int priority;
    std::string tag;
    std::string text;
};

// Every record since the last clear_log(), in order (thread-safe).
std::vector<LogRecord> log_records();
void clear_log();
// The texts only, for compact assertions.
std::vector<std::string> log_texts();
// True when some record's text contains `needle`.
bool log_contains(const std::string& needle);

// What __system_property_get answers; unset properties read as absent.
void set_property(const std::string& name, const std::string& value);
void clear_properties();
// How often __system_property_get was called.
int property_reads();

}  // namespace kovran_test
