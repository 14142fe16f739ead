#include "common/text_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kovran {
namespace {

constexpr size_t kPieceMax = KOVRAN_PIECE_BYTES_MAX;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kReplacementSize = sizeof kReplacement - 1;

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

TextStream::TextStream() {
    // Room for a long token with a held tail, so that ordinary turns never grow it.
    held_.reserve(4 * kPieceMax);
    marks_.reserve(32);
}

void TextStream::begin(const TextStreamOptions& options, Sink sink, void* context) {
    sink_ = sink;
    context_ = context;
    utf8_whole_ = options.utf8_whole;
    assert(options.max_tokens >= 0);
    max_tokens_ = std::max<int32_t>(options.max_tokens, 0);

    assert(options.stops.size() <= KOVRAN_STOP_TEXTS_MAX);
    stop_count_ = 0;
    std::memset(starts_stop_, 0, sizeof starts_stop_);
    for (const std::string& stop : options.stops) {
        assert(!stop.empty() && stop.size() <= KOVRAN_STOP_TEXT_BYTES_MAX);
        if (stop.empty() || stop.size() > KOVRAN_STOP_TEXT_BYTES_MAX || stop_count_ == KOVRAN_STOP_TEXTS_MAX) continue;
        std::memcpy(stop_text_[stop_count_], stop.data(), stop.size());
        stop_length_[stop_count_] = static_cast<uint8_t>(stop.size());
        starts_stop_[static_cast<uint8_t>(stop[0])] = true;
        ++stop_count_;
    }
    buffered_ = utf8_whole_ || stop_count_ > 0;

    tokens_ = 0;
    delivered_bytes_ = 0;
    end_ = StreamEnd::more;
    closed_ = false;
    partial_size_ = 0;
    partial_need_ = 0;
    held_.clear();
    marks_.clear();
}

StreamEnd TextStream::push(const char* bytes, size_t length, uint32_t token_id) {
    if (closed_) return end_;
    ++tokens_;
    const bool last = max_tokens_ > 0 && tokens_ >= max_tokens_;
    if (!buffered_) {
        // The library's original stream: one call per token, empty texts included.
        const size_t n = std::min(length, kPieceMax);
        if (sink_ != nullptr) sink_(context_, bytes, n, token_id);
        delivered_bytes_ += static_cast<int64_t>(n);
    } else {
        take(bytes, length, token_id);
        // The caller ends the turn after this push, so its text is final now: deciding
        // here lets the answer say whether a stop text or the cap ended the reply.
        if (last) close_character();
        release(last);
    }
    if (end_ == StreamEnd::more && last) end_ = StreamEnd::length;
    if (end_ != StreamEnd::more) closed_ = true;
    return end_;
}

StreamEnd TextStream::finish() {
    if (!closed_ && buffered_) {
        close_character();
        release(true);
    }
    closed_ = true;
    return end_;
}

// Appends `length` repaired bytes to the held text, all from `token_id`.
void TextStream::hold(const char* bytes, size_t length, uint32_t token_id) {
    held_.append(bytes, length);
    if (!marks_.empty() && marks_.back().token_id == token_id) {
        marks_.back().end = held_.size();
    } else {
        marks_.push_back({held_.size(), token_id});
    }
}

// Repairs a token's bytes into the held text. The decoder takes one byte at a time and
// knows, for the character it assembles, the range its next byte must fall in: that
// rules out overlongs, surrogates and values above U+10FFFF at the earliest byte, so
// each U+FFFD stands for one maximal invalid subpart. A byte that breaks a character is
// looked at again as the start of the next one.
void TextStream::take(const char* bytes, size_t length, uint32_t token_id) {
    if (!utf8_whole_) {
        hold(bytes, length, token_id);
        return;
    }
    const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes);
    size_t i = 0;
    while (i < length) {
        const uint8_t b = in[i];
        if (partial_need_ == 0) {
            if (b < 0x80) {
                size_t j = i + 1;
                while (j < length && in[j] < 0x80) ++j;
                hold(bytes + i, j - i, token_id);
                i = j;
                continue;
            }
            next_low_ = 0x80;
            next_high_ = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                partial_need_ = 2;
            } else if (b >= 0xE0 && b <= 0xEF) {
                partial_need_ = 3;
                if (b == 0xE0) next_low_ = 0xA0;   // below: overlong
                if (b == 0xED) next_high_ = 0x9F;  // above: surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                partial_need_ = 4;
                if (b == 0xF0) next_low_ = 0x90;   // below: overlong
                if (b == 0xF4) next_high_ = 0x8F;  // above: beyond U+10FFFF
            } else {
                // A continuation byte with no lead, C0, C1 or F5..FF.
                hold(kReplacement, kReplacementSize, token_id);
                ++i;
                continue;
            }
            partial_[0] = b;
            partial_size_ = 1;
            partial_token_ = token_id;
            ++i;
            continue;
        }
        if (b < next_low_ || b > next_high_) {
            hold(kReplacement, kReplacementSize, partial_token_);
            partial_need_ = 0;
            partial_size_ = 0;
            continue;
        }
        partial_[partial_size_++] = b;
        next_low_ = 0x80;
        next_high_ = 0xBF;
        ++i;
        if (partial_size_ == partial_need_) {
            hold(reinterpret_cast<const char*>(partial_), partial_size_, token_id);
            partial_need_ = 0;
            partial_size_ = 0;
        } else {
            partial_token_ = token_id;
        }
    }
}

// The text has ended: a character still incomplete is one maximal invalid subpart.
void TextStream::close_character() {
    if (partial_need_ == 0) return;
    hold(kReplacement, kReplacementSize, partial_token_);
    partial_need_ = 0;
    partial_size_ = 0;
}

size_t TextStream::character_start(size_t pos) const {
    if (utf8_whole_) {
        // The held text is valid UTF-8 that starts on a character, so this stops in time.
        while (pos > 0 && is_continuation(held_[pos])) --pos;
    }
    return pos;
}

// Hands out the held text that is decided. Scanning from the front, the first position
// where a stop text matches in full ends the reply there. The first position where the
// held text ends inside a stop text is undecided: it and what follows wait for more
// text, unless the text is final. Only a full match within the same character can still
// decide that position now, since the cut falls before the character either way.
void TextStream::release(bool final_text) {
    const size_t n = held_.size();
    size_t keep_from = n;
    bool matched = false;
    size_t waiting = n;  // character start of the first undecided position
    for (size_t q = 0; stop_count_ > 0 && q < n && !matched; ++q) {
        if (!starts_stop_[static_cast<uint8_t>(held_[q])]) continue;
        const size_t start = character_start(q);
        if (waiting != n && start != waiting) break;
        const size_t left = n - q;
        for (int32_t s = 0; s < stop_count_; ++s) {
            const size_t len = stop_length_[s];
            const size_t k = std::min(len, left);
            if (std::memcmp(held_.data() + q, stop_text_[s], k) != 0) continue;
            if (k == len) {
                matched = true;
                keep_from = start;
                break;
            }
            if (!final_text && waiting == n) waiting = start;
        }
    }
    if (!matched && waiting != n) keep_from = waiting;

    deliver(keep_from);
    if (matched) {
        end_ = StreamEnd::stop_text;
        held_.clear();
        marks_.clear();
        partial_need_ = 0;
        partial_size_ = 0;
        return;
    }
    held_.erase(0, keep_from);
    size_t gone = 0;
    while (gone < marks_.size() && marks_[gone].end <= keep_from) ++gone;
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(gone));
    for (Mark& mark : marks_) mark.end -= keep_from;
}

// Sends the first `count` held bytes in as few pieces as the piece limit allows, each
// cut between characters when whole characters were asked for.
void TextStream::deliver(size_t count) {
    size_t pos = 0;
    size_t mark = 0;
    while (pos < count) {
        size_t end = std::min(count, pos + kPieceMax);
        if (utf8_whole_ && end < count) end = character_start(end);
        while (marks_[mark].end < end) ++mark;
        if (sink_ != nullptr) sink_(context_, held_.data() + pos, end - pos, marks_[mark].token_id);
        delivered_bytes_ += static_cast<int64_t>(end - pos);
        pos = end;
    }
}

}  // namespace kovran
