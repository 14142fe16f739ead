// Making room in a conversation that outgrew its window: the library's own share of a
// rebuild, without the runtime's token counts (every turn's count is already known, as it
// is once a turn has been counted).
//
//   BM_rebuild/<family>   a 500-turn transcript of user texts and replies of 20 to 400
//                         bytes (about 8 bytes a token), a 4,096-token window and a
//                         256-token reserve: choose the newest turns that fit, then render
//                         the opening, those turns and the new turn into one prompt.
//
// Expected: a walk over the few dozen newest turns and one string of about 30 KB, some
// microseconds. The goal is at most 1 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "api/rebuild.h"
#include "common/family.h"

namespace {

// Every turn is counted already; a call here would mean the rebuild asks the runtime.
class NoCounter final : public kovran::TokenCounter {
public:
    bool count(const std::string&, int64_t* tokens) override {
        *tokens = 0;
        return false;
    }
};

kovran::Transcript transcript_of(size_t turns) {
    std::mt19937 rng(500);
    kovran::Transcript transcript;
    for (size_t i = 0; i < turns; ++i) {
        kovran::RecordedTurn turn;
        turn.user.assign(20 + rng() % 380, 'u');
        turn.reply.assign(20 + rng() % 380, 'r');
        turn.tokens = static_cast<int32_t>((turn.user.size() + turn.reply.size()) / 8 + 12);
        transcript.add(std::move(turn));
    }
    return transcript;
}

void BM_rebuild(benchmark::State& state) {
    const auto family = static_cast<kovran::Family>(state.range(0));
    const kovran::PromptStyle style{&kovran::family_traits(family), false, nullptr, nullptr, nullptr};
    kovran::Transcript transcript = transcript_of(500);
    const std::string user(200, 'n');
    const int64_t window = 4096, reserve = 256, alone = 60;
    NoCounter counter;
    std::string prompt;
    size_t keep = 0;
    for (auto _ : state) {
        if (!kovran::choose_recent_turns(style, transcript, window - reserve - alone, counter, &keep) ||
            !kovran::render_rebuilt_prompt(style, transcript, keep, user, false, &prompt)) {
            state.SkipWithError("the rebuild failed");
            break;
        }
        benchmark::DoNotOptimize(prompt.data());
    }
    state.counters["turns_kept"] = static_cast<double>(keep);
    state.counters["prompt_bytes"] = static_cast<double>(prompt.size());
    state.SetLabel(kovran::family_traits(family).name);
}
BENCHMARK(BM_rebuild)
    ->Arg(kovran::code_of(kovran::Family::qwen))
    ->Arg(kovran::code_of(kovran::Family::llama))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
