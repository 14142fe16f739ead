// Reads the user's turns: with line editing and history on a terminal (when built with
// readline), plain lines otherwise. Every wait also watches the Ctrl-C pipe, so a key press
// at the prompt ends the read at once.
#pragma once

#include <string>

namespace kovran_chat {

class LineReader {
public:
    enum class Status { line, end_of_input, interrupted };

    // interactive: show a prompt and, when available, line editing.
    explicit LineReader(bool interactive);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // One line without its line break.
    Status read(std::string* line);

private:
    Status read_plain(std::string* line);
    Status read_edited(std::string* line);

    bool interactive_;
    std::string pending_;  // bytes read past the last line break
    bool eof_ = false;
};

}  // namespace kovran_chat
