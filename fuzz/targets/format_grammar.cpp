// The response-format engine with any grammar text. A text that does not compile gives one
// line of the form "grammar line L, column C: why"; one that does is followed through a
// reply of tokens chosen from the input among the allowed ones. At every step the allowed
// set must equal the plain reference (the reply so far, then the token's bytes, on a fresh
// matcher), its count and id list must agree with its bits, and an allowed token must
// advance.
//
// Input: a flag byte (bit 0: tokens from the input rather than the fixed set), the grammar
// (two length bytes, then the text), with bit 0 up to 24 tokens (a length byte, then the
// bytes), then one byte per step choosing among the allowed tokens.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "fuzz_input.h"

namespace {

// Bytes of JSON, letters, and pieces of split characters.
const char* const kFixedTokens[] = {"{",  "}",  "\"", ":",  ",",  " ",  "\n", "a",  "b",    "ab",   "\"a", "\",",
                                    "[",  "]",  "0",  "1",  "12", "-",  ".",  "e",  "\xC3", "\xA9", "\xC3\xA9",
                                    "\\", "x",  "\"}", "true", "null", "\x80", "\xFF", "\xE2\x82\xAC", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovran_fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const std::string text = in.bytes(4096);

    std::string error;
    std::shared_ptr<const kovran::FormatGrammar> grammar = kovran::compile_grammar(text, &error);
    if (!grammar) {
        FUZZ_CHECK(error.rfind("grammar line ", 0) == 0);
        FUZZ_CHECK(error.find(", column ") != std::string::npos && error.find(": ") != std::string::npos);
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(error.empty());

    std::vector<std::string> texts;
    if ((flags & 1) != 0) {
        const int n = 1 + in.byte() % 24;
        for (int k = 0; k < n; ++k) {
            const size_t len = in.byte() % 5;
            std::string t;
            for (size_t b = 0; b < len; ++b) t += static_cast<char>(in.byte());
            texts.push_back(t);
        }
    } else {
        for (const char* t : kFixedTokens) texts.emplace_back(t);
    }
    const std::vector<int32_t> excluded = {1};
    auto vocabulary = std::make_shared<kovran::FormatVocabulary>(texts, excluded);
    kovran::FormatMatcher matcher(grammar, vocabulary);
    kovran::FormatMatcher reference(grammar, vocabulary);

    std::string reply;
    for (int step = 0; step < 24; ++step) {
        const kovran::AllowedTokens& allowed = matcher.allowed();
        FUZZ_CHECK(allowed.width == texts.size());
        std::vector<int32_t> expected;
        for (size_t id = 0; id < texts.size(); ++id) {
            if (texts[id].empty() || id == 1) continue;
            reference.restart();
            if (reference.advance_bytes(reply) && reference.advance_bytes(texts[id])) expected.push_back(static_cast<int32_t>(id));
        }
        std::vector<int32_t> got;
        for (size_t id = 0; id < texts.size(); ++id)
            if (allowed.allows(id)) got.push_back(static_cast<int32_t>(id));
        FUZZ_CHECK(got == expected);
        FUZZ_CHECK(allowed.count == got.size());
        FUZZ_CHECK(allowed.ids != nullptr);
        for (size_t k = 0; k < allowed.count; ++k) FUZZ_CHECK(allowed.ids[k] == got[k]);
        // Where nothing may come, the reply so far must be whole or unfinishable by these
        // tokens; where it is whole, the matcher says so.
        if (got.empty() || in.remaining() == 0) break;
        const int32_t id = got[in.byte() % got.size()];
        FUZZ_CHECK(matcher.advance(id));
        reply += texts[static_cast<size_t>(id)];
        reference.restart();
        FUZZ_CHECK(reference.advance_bytes(reply));
        FUZZ_CHECK(reference.complete() == matcher.complete());
        FUZZ_CHECK(reference.can_continue() == matcher.can_continue());
        FUZZ_CHECK(matcher.complete() || matcher.can_continue());
    }
    return 0;
}
