// The text stream with any token texts, stop texts, cap and mode. After every push and at
// the end, what the sink has received is compared with a plain model: the repaired text of
// every byte taken so far, decoded here one character at a time by the table of
// well-formed byte sequences, and cut at the first position where a stop text matches or
// could still begin (before that position's character with whole characters). Every
// piece must fit the limit, be valid UTF-8 when asked for, contain no stop text, and name
// the token of its last byte.
//
// Input: a flag byte (bit 0 whole characters, bit 1 a small alphabet that makes matches
// and near-matches common, bits 2..5 the number of stop texts), a cap byte, the stop
// texts (a length byte, then the bytes), then token texts (a length byte, then the bytes)
// to the end.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text_stream.h"
#include "fuzz_input.h"

namespace {

using kovran::StreamEnd;

struct Piece {
    std::string bytes;
    uint32_t token_id;
};

void record(void* context, const char* piece, size_t length, uint32_t token_id) {
    static_cast<std::vector<Piece>*>(context)->push_back({std::string(piece, length), token_id});
}

// Letters, the bytes of split and whole characters and of U+FFFD, and invalid bytes.
constexpr char kAlphabet[] = "ab\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xFF\xED\xA0\xC0\xF4\x90";

struct Repaired {
    std::string text;
    std::vector<uint32_t> owner;  // per byte of text: the token of the last byte it came from
};

// Decodes `bytes` (owner[i] the token of byte i). An incomplete character at the end is
// left out unless the text is final, when it becomes one U+FFFD.
Repaired repair(const std::string& bytes, const std::vector<uint32_t>& owner, bool final_text) {
    Repaired out;
    auto put = [&out](const std::string& s, uint32_t token) {
        out.text += s;
        out.owner.insert(out.owner.end(), s.size(), token);
    };
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        size_t need;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b <= 0x7F) {
            need = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 2;
        } else if (b == 0xE0) {
            need = 3, lo = 0xA0;
        } else if (b == 0xED) {
            need = 3, hi = 0x9F;
        } else if (b >= 0xE1 && b <= 0xEF) {
            need = 3;
        } else if (b == 0xF0) {
            need = 4, lo = 0x90;
        } else if (b == 0xF4) {
            need = 4, hi = 0x8F;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 4;
        } else {
            put("\xEF\xBF\xBD", owner[i]);
            ++i;
            continue;
        }
        // The longest run of bytes that can still begin a well-formed sequence.
        size_t good = 1;
        while (good < need && i + good < bytes.size()) {
            const auto c = static_cast<uint8_t>(bytes[i + good]);
            if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) break;
            ++good;
        }
        if (good == need) {
            put(bytes.substr(i, need), owner[i + need - 1]);
        } else if (i + good == bytes.size() && !final_text) {
            break;
        } else {
            put("\xEF\xBF\xBD", owner[i + good - 1]);
        }
        i += good;
    }
    return out;
}

bool valid_utf8(const std::string& s) {
    const std::vector<uint32_t> owner(s.size(), 0);
    return repair(s, owner, true).text == s;
}

struct Cut {
    size_t at;  // the model's delivered length
    bool stop;  // a stop text is decided there
};

// The first position from `from` where a stop text matches or (unless the text is final)
// the text ends inside one; with whole characters, the start of its character.
Cut cut_text(const std::string& text, size_t from, const std::vector<std::string>& stops, bool utf8, bool final_text) {
    auto char_start = [&](size_t p) {
        while (utf8 && p > 0 && (static_cast<uint8_t>(text[p]) & 0xC0) == 0x80) --p;
        return p;
    };
    size_t first = text.size();
    for (size_t q = from; q < text.size() && first == text.size(); ++q) {
        for (const std::string& s : stops) {
            const size_t left = text.size() - q;
            const bool full = left >= s.size() && text.compare(q, s.size(), s) == 0;
            const bool partial = !final_text && left < s.size() && text.compare(q, left, s, 0, left) == 0;
            if (full || partial) first = q;
        }
    }
    if (first == text.size()) return {text.size(), false};
    const size_t at = char_start(first);
    // A full match anywhere in that character decides it now.
    bool stop = false;
    for (size_t q = at; q < text.size() && char_start(q) == at; ++q) {
        for (const std::string& s : stops) {
            stop = stop || (text.size() - q >= s.size() && text.compare(q, s.size(), s) == 0);
        }
    }
    return {at, stop};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovran_fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const bool narrow = (flags & 2) != 0;
    auto next_byte = [&] {
        const uint8_t b = in.byte();
        return narrow ? kAlphabet[b % (sizeof kAlphabet - 1)] : static_cast<char>(b);
    };

    kovran::TextStreamOptions options;
    options.utf8_whole = (flags & 1) != 0;
    const uint8_t cap = in.byte();
    options.max_tokens = cap < 24 ? cap : 0;
    const int stop_count = ((flags >> 2) & 15) % (KOVRAN_STOP_TEXTS_MAX + 1);
    for (int s = 0; s < stop_count; ++s) {
        const size_t n = 1 + in.byte() % KOVRAN_STOP_TEXT_BYTES_MAX;
        std::string stop;
        for (size_t k = 0; k < n; ++k) stop += next_byte();
        options.stops.push_back(stop);
    }
    const bool buffered = options.utf8_whole || !options.stops.empty();

    std::vector<Piece> pieces;
    kovran::TextStream stream;
    stream.begin(options, record, &pieces);

    std::string taken;  // every byte the stream took, and the token of each
    std::vector<uint32_t> owner;
    std::string delivered;
    size_t seen = 0;
    size_t decided = 0;  // the model's delivered length: no stop text can start before it
    int32_t tokens = 0;
    StreamEnd end = StreamEnd::more;

    // The pieces of the last call against the model's text and its owners.
    auto check_new_pieces = [&](const Repaired* model) {
        for (; seen < pieces.size(); ++seen) {
            const Piece& p = pieces[seen];
            FUZZ_CHECK(p.bytes.size() <= KOVRAN_PIECE_BYTES_MAX);
            if (buffered) FUZZ_CHECK(!p.bytes.empty());
            if (options.utf8_whole) FUZZ_CHECK(valid_utf8(p.bytes));
            delivered += p.bytes;
            if (model != nullptr) FUZZ_CHECK(p.token_id == model->owner[delivered.size() - 1]);
        }
        for (const std::string& s : options.stops) FUZZ_CHECK(delivered.find(s) == std::string::npos);
    };

    for (uint32_t id = 1; in.remaining() > 0; ++id) {
        size_t n = in.byte();
        n = n >= 200 ? (n - 200) * 11 : n % 12;  // mostly short texts, some of several pieces
        std::string text;
        for (size_t k = 0; k < n && in.remaining() > 0; ++k) text += next_byte();

        const StreamEnd answer = stream.push(text.data(), text.size(), id);
        if (end != StreamEnd::more) {
            // The reply has ended: the push is ignored.
            FUZZ_CHECK(answer == end && pieces.size() == seen);
            continue;
        }
        ++tokens;
        const bool last = options.max_tokens > 0 && tokens == options.max_tokens;
        if (!buffered) {
            FUZZ_CHECK(pieces.size() == seen + 1);
            FUZZ_CHECK(pieces[seen].bytes == text.substr(0, KOVRAN_PIECE_BYTES_MAX) && pieces[seen].token_id == id);
            check_new_pieces(nullptr);
            FUZZ_CHECK(answer == (last ? StreamEnd::length : StreamEnd::more));
            end = answer;
            continue;
        }
        taken += text;
        owner.insert(owner.end(), text.size(), id);
        const Repaired model = options.utf8_whole ? repair(taken, owner, last) : Repaired{taken, owner};
        const Cut cut = cut_text(model.text, decided, options.stops, options.utf8_whole, last);
        check_new_pieces(&model);
        FUZZ_CHECK(delivered == model.text.substr(0, cut.at));
        decided = cut.at;
        const StreamEnd expected = cut.stop ? StreamEnd::stop_text : (last ? StreamEnd::length : StreamEnd::more);
        FUZZ_CHECK(answer == expected);
        end = answer;
    }

    const StreamEnd final_answer = stream.finish();
    if (end != StreamEnd::more) {
        FUZZ_CHECK(final_answer == end && pieces.size() == seen);
    } else if (!buffered) {
        FUZZ_CHECK(final_answer == StreamEnd::more && pieces.size() == seen);
    } else {
        const Repaired model = options.utf8_whole ? repair(taken, owner, true) : Repaired{taken, owner};
        const Cut cut = cut_text(model.text, decided, options.stops, options.utf8_whole, true);
        check_new_pieces(&model);
        FUZZ_CHECK(delivered == model.text.substr(0, cut.at));
        FUZZ_CHECK(final_answer == (cut.stop ? StreamEnd::stop_text : StreamEnd::more));
    }
    FUZZ_CHECK(stream.tokens() == tokens);
    FUZZ_CHECK(stream.delivered_bytes() == static_cast<int64_t>(delivered.size()));
    return 0;
}
