// Internals of the prompt builders that tests reach directly.
#pragma once

#include <ctime>
#include <string>

namespace kovran {

// The date block of the llama system preamble for the given local calendar date:
// "Cutting Knowledge Date: December 2023\nToday Date: <day> <%b %Y>\n\n", the day
// without a leading zero and the month and year in the global locale.
// A null date (no clock, or no local-time conversion) leaves the "Today Date" line
// out, because telling the model no date is better than telling it a wrong one.
std::string llama_date_block(const std::tm* date);

}  // namespace kovran
