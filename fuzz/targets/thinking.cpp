// The thinking splitter: any reply text cut into tokens anywhere, any markers, opened by
// the prompt or not, against a plain model that searches the whole text at once. Checks
// that each channel gets exactly the model's text, that runs are never empty, and that the
// markers that bound the section are never handed out.
#include <cstdint>
#include <string>

#include "common/thinking.h"
#include "fuzz_input.h"

namespace {

using kovran::Channel;
using kovran_fuzz::Input;

struct Out {
    std::string thinking;
    std::string answer;
};

void collect(void* context, Channel channel, const char* bytes, size_t length, uint32_t) {
    FUZZ_CHECK(length > 0);
    Out& out = *static_cast<Out*>(context);
    (channel == Channel::thinking ? out.thinking : out.answer).append(bytes, length);
}

// The section of the whole text: from the start when the prompt opened it, else from an
// open marker after blanks at the start; to the first close marker after it. The line
// breaks right after the close marker belong to nobody.
Out model(const std::string& text, const std::string& open, const std::string& close, bool starts_open) {
    size_t from = 0;
    if (!starts_open) {
        const size_t start = text.find_first_not_of(" \t\r\n");
        if (start == std::string::npos || text.compare(start, open.size(), open) != 0) return {"", text};
        from = start + open.size();
    }
    const size_t at = text.find(close, from);
    if (at == std::string::npos) return {text.substr(from), ""};
    size_t rest = at + close.size();
    while (rest < text.size() && (text[rest] == '\n' || text[rest] == '\r')) ++rest;
    return {text.substr(from, at - from), text.substr(rest)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // Markers over a small alphabet, so that the text meets them and their prefixes often.
    auto small_text = [&in](size_t most, bool nonempty) {
        std::string s;
        const size_t n = (nonempty ? 1 : 0) + in.byte() % (most + 1);
        static const char kAlphabet[] = "<>/th\n ab";
        for (size_t i = 0; i < n; ++i) s += kAlphabet[in.byte() % (sizeof kAlphabet - 1)];
        return s;
    };
    const std::string open = small_text(6, true);
    const std::string close = small_text(6, true);
    const bool starts_open = in.flag();
    std::string text;
    kovran::ThinkingSplitter splitter;
    Out out;
    splitter.begin(open, close, starts_open, collect, &out);
    const uint8_t tokens = in.byte() % 24;
    for (uint8_t t = 0; t < tokens; ++t) {
        const std::string piece = in.flag() ? small_text(12, false) : (in.flag() ? open : close);
        text += piece;
        splitter.push(piece.data(), piece.size(), t);
    }
    splitter.finish();
    const Out expected = model(text, open, close, starts_open);
    FUZZ_CHECK(out.thinking == expected.thinking);
    FUZZ_CHECK(out.answer == expected.answer);
    return 0;
}
