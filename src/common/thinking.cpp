/*
 * Splits a reply that arrives token by token into runs of thinking and answer text. Each push
 * appends to held_ and loops through the states, which move only forward, from undecided to
 * thinking or answer and from thinking to answer; bytes that cannot be decided yet wait in held_
 * for the next push. begin() sets the markers and clears the previous reply, and finish() hands
 * out what is still held.
 */
#include "common/thinking.h"

#include <algorithm>

namespace kovran {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the longest suffix of `text` that is a proper prefix of `marker`.
size_t partial_marker(const std::string& text, const std::string& marker) {
    // A whole marker is left out because the caller has already searched for it. For "so</th" and
    // "</think>", n falls from 6 to 4, where "</th" matches.
    for (size_t n = std::min(text.size(), marker.size() - 1); n > 0; --n) {
        if (text.compare(text.size() - n, n, marker, 0, n) == 0) return n;
    }
    return 0;
}

}  // namespace

void ThinkingSplitter::begin(const std::string& open, const std::string& close, bool starts_open, Sink sink,
                             void* context) {
    open_ = open;
    close_ = close;
    sink_ = sink;
    context_ = context;
    state_ = starts_open ? State::thinking : State::undecided;
    closed_ = false;
    after_close_ = false;
    token_id_ = 0;
    held_.clear();
}

void ThinkingSplitter::emit(Channel channel, const char* bytes, size_t length) {
    if (length > 0 && sink_ != nullptr) sink_(context_, channel, bytes, length, token_id_);
}

void ThinkingSplitter::push(const char* bytes, size_t length, uint32_t token_id) {
    // Held bytes of earlier tokens go out under this newest id too.
    token_id_ = token_id;
    held_.append(bytes, length);
    run();
}

// Decides as much of held_ as its bytes allow, state by state.
void ThinkingSplitter::run() {
    for (;;) {
        if (state_ == State::undecided) {
            // The open marker may follow blanks at the reply's start.
            const size_t start = std::find_if_not(held_.begin(), held_.end(), is_space) - held_.begin();
            const size_t rest = held_.size() - start;
            // An empty or all-blank start waits here too, as rest is then 0.
            if (rest < open_.size() && held_.compare(start, rest, open_, 0, rest) == 0) return;  // undecided still
            if (held_.compare(start, open_.size(), open_) == 0) {
                held_.erase(0, start + open_.size());
                state_ = State::thinking;
                continue;
            }
            // The leading blanks stay in held_ and go out as answer text.
            state_ = State::answer;
            continue;
        }
        if (state_ == State::thinking) {
            const size_t at = held_.find(close_);
            if (at == std::string::npos) {
                const size_t keep = partial_marker(held_, close_);
                emit(Channel::thinking, held_.data(), held_.size() - keep);
                held_.erase(0, held_.size() - keep);
                return;
            }
            emit(Channel::thinking, held_.data(), at);
            held_.erase(0, at + close_.size());
            state_ = State::answer;
            closed_ = true;
            after_close_ = true;
            continue;
        }
        if (after_close_) {
            const size_t text = held_.find_first_not_of("\r\n");
            // after_close_ stays set, so line breaks opening the next token are dropped too.
            if (text == std::string::npos) {
                held_.clear();
                return;
            }
            held_.erase(0, text);
            after_close_ = false;
        }
        emit(Channel::answer, held_.data(), held_.size());
        held_.clear();
        return;
    }
}

void ThinkingSplitter::finish() {
    // A reply still undecided goes out as answer, an unfinished close marker as thinking.
    emit(state_ == State::thinking ? Channel::thinking : Channel::answer, held_.data(), held_.size());
    held_.clear();
}

}  // namespace kovran
