// The text stream per token, over one fixed token stream of a few thousand tokens: English
// words, Chinese characters and emoji, the characters often split across tokens as
// byte-level tokenizers split them.
//
//   BM_stream/<options>     begin(), every token pushed, finish(), into a sink that copies
//                           each piece into a callback buffer as the run loop does.
//                           per_token is the time of one token.
//       passthrough         no options: the library's original one call per token
//       utf8_whole          whole characters only
//       stops               8 stop texts of up to 64 bytes that never match, several of
//                           them sharing their start with common words, so that text is
//                           held back and released again all the time
//       all_options         whole characters, the same stop texts and a cap never reached
//   BM_stream_difference    passthrough and all_options timed in turn in each iteration,
//                           so that both see the same machine; reports both per token and
//                           difference_ns.
//
// Expected: passthrough is a call and a copy, some ten nanoseconds per token; all_options
// adds the repair of a few bytes and a search of the held tail, well under 1 µs. The goal
// is a difference of at most 2 µs per token.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/text_stream.h"

namespace {

using kovran::StreamEnd;
using kovran::TextStream;
using kovran::TextStreamOptions;

constexpr size_t kTokens = 4000;

// Words and characters the stream is built from. Characters are split at random byte
// positions into up to their length of tokens.
const char* const kWords[] = {" the", " model", " streams", " text", " to", " a", " phone", ",", ".", " and",
                              " then", " it", " stops", " when", " asked", " thread", " token", "\n"};
const char* const kChinese[] = {"\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xE4\xB8\x96", "\xE7\x95\x8C", "\xE6\xA8\xA1",
                                "\xE5\x9E\x8B", "\xE6\x96\x87", "\xE6\x9C\xAC", "\xE3\x80\x82"};
const char* const kEmoji[] = {"\xF0\x9F\x98\x80", "\xF0\x9F\x9A\x80", "\xF0\x9F\x8E\x89", "\xF0\x9F\x91\x8D"};

std::vector<std::string> token_stream() {
    std::mt19937 rng(20240611);
    std::vector<std::string> tokens;
    std::string pending;  // bytes of a split character still to come
    while (tokens.size() < kTokens) {
        const uint32_t pick = rng() % 10;
        std::string piece;
        if (pick < 6) {
            piece = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        } else if (pick < 9) {
            piece = kChinese[rng() % (sizeof kChinese / sizeof kChinese[0])];
        } else {
            piece = kEmoji[rng() % (sizeof kEmoji / sizeof kEmoji[0])];
        }
        if (piece.size() > 1 && rng() % 2 == 0) {
            // A character split at a random byte: its head ends this token, its tail
            // opens the next one.
            const size_t head = 1 + rng() % (piece.size() - 1);
            tokens.push_back(pending + piece.substr(0, head));
            pending = piece.substr(head);
        } else {
            tokens.push_back(pending + piece);
            pending.clear();
        }
    }
    return tokens;
}

// Eight stop texts that never occur in the stream; the first ones begin like its words.
std::vector<std::string> stop_texts() {
    return {
        " the model streams text to a phone, and then it stops when told!",  // 64 bytes
        " then it stops when asked, and then it never starts again at all",
        " token thread token thread",
        "\n\nUser:",
        "<|im_end|>",
        "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0",
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80!",
        "### Instruction: this text is not in the stream either, not once",
    };
}

struct Sink {
    char buffer[KOVRAN_PIECE_BYTES_MAX + 1];
    int64_t bytes = 0;

    static void take(void* context, const char* piece, size_t length, uint32_t) {
        Sink* s = static_cast<Sink*>(context);
        std::memcpy(s->buffer, piece, length);
        s->buffer[length] = '\0';
        s->bytes += static_cast<int64_t>(length);
        benchmark::DoNotOptimize(s->buffer);
    }
};

struct Setup {
    const char* name;
    bool utf8_whole;
    bool stops;
    bool cap;
};
const Setup kSetups[] = {
    {"passthrough", false, false, false},
    {"utf8_whole", true, false, false},
    {"stops", false, true, false},
    {"all_options", true, true, true},
};

TextStreamOptions options_for(const Setup& setup) {
    TextStreamOptions options;
    options.utf8_whole = setup.utf8_whole;
    if (setup.stops) options.stops = stop_texts();
    if (setup.cap) options.max_tokens = static_cast<int32_t>(kTokens) + 1;
    return options;
}

// One turn over the whole stream. Returns false when the stream ended early or lost
// bytes: then the row would not measure what it says.
bool run_turn(TextStream& stream, const TextStreamOptions& options, const std::vector<std::string>& tokens,
              Sink& sink) {
    sink.bytes = 0;
    stream.begin(options, Sink::take, &sink);
    bool ended = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        ended |= stream.push(tokens[i].data(), tokens[i].size(), static_cast<uint32_t>(i)) != StreamEnd::more;
    }
    ended |= stream.finish() != StreamEnd::more;
    return !ended;
}

void BM_stream(benchmark::State& state, Setup setup) {
    const std::vector<std::string> tokens = token_stream();
    const TextStreamOptions options = options_for(setup);
    TextStream stream;
    Sink sink;
    size_t bytes = 0;
    for (const std::string& t : tokens) bytes += t.size();
    // Repair of the valid stream and passthrough (no token is over the limit) both give
    // every byte.
    if (!run_turn(stream, options, tokens, sink) || sink.bytes != static_cast<int64_t>(bytes)) {
        state.SkipWithError("the stream ended early or lost bytes");
        return;
    }
    for (auto _ : state) run_turn(stream, options, tokens, sink);
    state.counters["per_token"] = benchmark::Counter(static_cast<double>(tokens.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_stream_difference(benchmark::State& state) {
    const std::vector<std::string> tokens = token_stream();
    const TextStreamOptions plain = options_for(kSetups[0]);
    const TextStreamOptions all = options_for(kSetups[3]);
    TextStream stream;
    Sink sink;
    double plain_s = 0, all_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        run_turn(stream, plain, tokens, sink);
        const auto t1 = std::chrono::steady_clock::now();
        run_turn(stream, all, tokens, sink);
        const auto t2 = std::chrono::steady_clock::now();
        const double a = std::chrono::duration<double>(t1 - t0).count();
        const double b = std::chrono::duration<double>(t2 - t1).count();
        plain_s += a;
        all_s += b;
        state.SetIterationTime(a + b);
    }
    const double per_token = 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(tokens.size()));
    state.counters["passthrough_ns"] = plain_s * per_token;
    state.counters["all_options_ns"] = all_s * per_token;
    state.counters["difference_ns"] = (all_s - plain_s) * per_token;
}

const bool registered = [] {
    for (const Setup& setup : kSetups) {
        benchmark::RegisterBenchmark((std::string("BM_stream/") + setup.name).c_str(), BM_stream, setup)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("BM_stream_difference", BM_stream_difference)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
