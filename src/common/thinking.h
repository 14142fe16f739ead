// The thinking section of a reply, told apart from the answer as the text streams in: a
// section that the prompt opened, or that an open marker starts at the reply's start,
// ends at the close marker, found across tokens as stop texts are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovran {

enum class Channel { answer, thinking };

class ThinkingSplitter {
public:
    // Receives each run of bytes of one channel; `length` is never 0. Markers are never
    // handed out, nor the line breaks right after the close marker.
    using Sink = void (*)(void* context, Channel channel, const char* bytes, size_t length, uint32_t token_id);

    // Starts a reply. `open` and `close` are 1 to 64 bytes; `starts_open`: the prompt opened
    // the section, so the reply begins inside it. A null sink only follows the section.
    void begin(const std::string& open, const std::string& close, bool starts_open, Sink sink, void* context);

    // One token's text. Hands out what is decided; holds back a tail that may still turn
    // out to be a marker.
    void push(const char* bytes, size_t length, uint32_t token_id);

    // The end of the reply: held text goes out as the channel it stands in.
    void finish();

    // The section is open: the next bytes are thinking (or may be, before the reply's
    // start is decided).
    bool thinking() const { return state_ != State::answer; }
    // The reply's start may still turn out to be the open marker.
    bool undecided() const { return state_ == State::undecided; }
    // The close marker ended the section (not the end of the reply).
    bool closed() const { return closed_; }

private:
    enum class State { undecided, thinking, answer };

    void emit(Channel channel, const char* bytes, size_t length);
    void run();

    std::string open_;
    std::string close_;
    Sink sink_ = nullptr;
    void* context_ = nullptr;
    State state_ = State::answer;
    bool closed_ = false;
    bool after_close_ = false;  // line breaks right after the close marker are dropped
    uint32_t token_id_ = 0;
    // Bytes not decided yet: the reply's start while it may still be the open marker, or a
    // tail of the section that may still be the close marker.
    std::string held_;
};

}  // namespace kovran
