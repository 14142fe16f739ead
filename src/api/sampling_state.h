// What token selection keeps per instance beyond its constant parameters: the generator of
// a seeded instance and the conversation's recent tokens for the repetition penalty.
//
// The runtime's thread reads and extends this inside the prediction handler while the
// caller's thread starts conversations and adds prompts, and a runtime may still be inside
// the handler when a broken-off turn returns. One mutex orders the two sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "api/options.h"
#include "common/format/format.h"
#include "common/sampling/allowed.h"

namespace kovran {

// The thinking budget as token selection keeps it, by token ids: the section's markers as
// the runtime tokenizes them, the tokens the section has taken, and the close marker's
// tokens while the library chooses them.
class ThinkingBudget {
public:
    // A turn starts with a budget of `budget` tokens (0: none).
    void begin(int32_t budget, std::vector<int32_t> open_ids, std::vector<int32_t> close_ids, bool starts_open);
    // The text showed the section open (an open marker after blanks, say) or closed,
    // whatever the ids said.
    void opened() {
        if (!decided_) {
            decided_ = true;
            open_ = true;
        }
    }
    void close() {
        if (forcing_ == kNotForcing) open_ = false;
    }
    // The token the library chooses itself, or -1 to let selection choose.
    int32_t forced();
    // Follows the token selection chose.
    void chose(int32_t id);
    bool closed_by_budget() const { return closed_by_budget_; }

private:
    static constexpr size_t kNotForcing = static_cast<size_t>(-1);

    int32_t budget_ = 0;
    std::vector<int32_t> open_ids_;
    std::vector<int32_t> close_ids_;
    bool decided_ = true;  // whether the reply's start opened a section is known
    size_t open_matched_ = 0;
    bool open_ = false;
    int32_t taken_ = 0;
    std::vector<int32_t> tail_;  // the section's latest ids, as many as the close marker has
    size_t forcing_ = kNotForcing;
    bool closed_by_budget_ = false;
};

// A response format as token selection follows it, step by step, on the runtime's thread.
class FormatSteps {
public:
    // A turn starts: the matcher restarts; null turns the format off for the turn.
    void begin(std::shared_ptr<FormatMatcher> matcher, uint32_t eos, uint32_t eot);
    bool active() const { return matcher_ != nullptr; }
    // The ids this step may choose, over a row of `row_width` ids, the end tokens among
    // them where the reply is complete; null when only an end can come (a complete reply
    // nothing extends, or no allowed id inside the row).
    const AllowedTokens* allowed(int32_t row_width);
    // Follows the chosen token; false when the format does not allow it there.
    bool take(int32_t id);
    // The token that ends a reply the library ends itself.
    uint32_t end_token() const { return eot_; }

private:
    // The matcher's view with the end tokens added, in buffers of our own.
    const AllowedTokens& with_ends(const AllowedTokens& next);

    std::shared_ptr<FormatMatcher> matcher_;
    uint32_t eos_ = 0;
    uint32_t eot_ = 0;
    std::vector<uint64_t> bits_;
    std::vector<int32_t> ids_;
    AllowedTokens merged_;
};

class InstanceSampling {
public:
    InstanceSampling();

    // The caller's thread, between turns.
    // Options were set: the generator restarts from `seed` (0: the threads' own generators).
    void reseed(uint32_t seed);
    // A turn starts: what token selection applies on each of its steps.
    void apply(const AppliedSampling& applied);
    // A new conversation: the generator restarts from the seed, the token window empties.
    void start_conversation();
    // Tokens the conversation gains outside the handler (a turn's prompt).
    void add_tokens(const int32_t* ids, size_t count);

    // The runtime's thread: hold lock() for the whole choice.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    // Null unless seeded.
    std::mt19937* engine() { return seed_ != 0 ? &engine_ : nullptr; }
    const AppliedSampling& applied() const { return applied_; }
    // The distinct ids among the last `last_n` tokens, ascending. Valid until the next call.
    const std::vector<int32_t>& recent_distinct(size_t last_n);
    void add_token(int32_t id);
    // Either thread, under lock().
    ThinkingBudget& budget() { return budget_; }
    FormatSteps& format() { return format_; }

private:
    std::mutex mutex_;
    uint32_t seed_ = 0;
    AppliedSampling applied_;
    std::mt19937 engine_;
    // The last tokens of the conversation, a ring of the largest window callers may ask for.
    std::vector<int32_t> ring_;
    size_t next_ = 0;   // where the next token goes
    size_t count_ = 0;  // tokens held, at most ring_.size()
    std::vector<int32_t> distinct_;
    ThinkingBudget budget_;
    FormatSteps format_;
};

}  // namespace kovran
