// The text stream between the run loop and the caller's callback: whole-character
// repair, stop-text hold-back and the token cap, in one place.
//
// Two modes. Without utf8_whole and without stop texts every token goes straight out as
// one piece, cut at KOVRAN_PIECE_BYTES_MAX bytes, exactly as the library has always
// streamed. With either option the stream keeps a small buffer of undecided text and hands
// out pieces of 1 to KOVRAN_PIECE_BYTES_MAX bytes, losing no byte.
//
// The reply's text is the repaired text of every byte pushed (the raw bytes without
// utf8_whole), cut before the earliest position where any stop text starts. That position
// depends on the text alone, never on where tokens split it: a stop text found while an
// earlier position could still start a longer one waits until that one is decided. With
// utf8_whole a stop text starting inside a character cuts before that character.
//
// One stream serves one turn at a time on one thread. begin() keeps every buffer, so a
// turn allocates nothing unless a token's text is longer than any before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kovran.h"

namespace kovran {

struct TextStreamOptions {
    bool utf8_whole = false;
    // At most KOVRAN_STOP_TEXTS_MAX texts of 1 to KOVRAN_STOP_TEXT_BYTES_MAX bytes each.
    std::vector<std::string> stops;
    // > 0: the turn ends with the token that brings tokens() to this value.
    int32_t max_tokens = 0;
};

// What a push or the end of a turn decided.
enum class StreamEnd {
    more,       // the reply goes on (from finish(): it ended for a reason of the caller's)
    stop_text,  // a stop text ended the reply
    length,     // the token cap ended the reply
};

class TextStream {
public:
    // Receives each piece: `length` bytes at `piece`, not NUL-terminated, valid only
    // during the call. token_id is the newest token whose bytes the piece ends with (for
    // a U+FFFD, the token holding the last byte it replaces).
    using Sink = void (*)(void* context, const char* piece, size_t length, uint32_t token_id);

    TextStream();

    // Starts a turn: takes the options (validated by the caller; stop texts out of range
    // are ignored), forgets everything of the previous turn and keeps the storage. A null
    // sink receives nothing; the counts still advance.
    void begin(const TextStreamOptions& options, Sink sink, void* context);

    // One delivered token's text (`length` bytes, no NUL inside). Hands out everything
    // that is decided. Returns more, or how the reply ended: stop_text when a stop text
    // was found (also in the push that reaches the cap), length for the push that reaches
    // max_tokens. That push already delivers all of its text; once the reply has ended,
    // pushes are ignored and return the same answer.
    StreamEnd push(const char* bytes, size_t length, uint32_t token_id);

    // Ends the turn, whatever ended it: an incomplete character becomes U+FFFD, held text
    // is searched once more and delivered up to any stop text in it. Returns how the reply
    // ended (stop_text also when only this final check found one). Later calls and pushes
    // do nothing until the next begin().
    StreamEnd finish();

    int32_t tokens() const { return tokens_; }                   // tokens taken this turn
    int64_t delivered_bytes() const { return delivered_bytes_; }  // bytes given to the sink

private:
    // Which token the held bytes up to (not including) `end` came from.
    struct Mark {
        size_t end;
        uint32_t token_id;
    };

    void take(const char* bytes, size_t length, uint32_t token_id);
    void hold(const char* bytes, size_t length, uint32_t token_id);
    void close_character();
    void release(bool final_text);
    void deliver(size_t count);
    size_t character_start(size_t pos) const;

    Sink sink_ = nullptr;
    void* context_ = nullptr;
    bool utf8_whole_ = false;
    bool buffered_ = false;  // utf8_whole or stop texts: pieces come from held_
    int32_t max_tokens_ = 0;

    int32_t stop_count_ = 0;
    uint8_t stop_length_[KOVRAN_STOP_TEXTS_MAX] = {};
    char stop_text_[KOVRAN_STOP_TEXTS_MAX][KOVRAN_STOP_TEXT_BYTES_MAX] = {};
    bool starts_stop_[256] = {};  // first bytes of the stop texts, to skip most positions

    int32_t tokens_ = 0;
    int64_t delivered_bytes_ = 0;
    StreamEnd end_ = StreamEnd::more;
    bool closed_ = false;  // the reply has ended: pushes are ignored

    // The character being assembled: its bytes so far, its length, the range its next
    // byte must fall in, and the token of its latest byte.
    uint8_t partial_[4] = {};
    uint8_t partial_size_ = 0;
    uint8_t partial_need_ = 0;
    uint8_t next_low_ = 0x80;
    uint8_t next_high_ = 0xBF;
    uint32_t partial_token_ = 0;

    // Repaired text not handed out yet: within a push, its new text; between pushes, a
    // tail that may still start a stop text.
    std::string held_;
    std::vector<Mark> marks_;
};

}  // namespace kovran
