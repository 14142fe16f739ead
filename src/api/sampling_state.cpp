/*
 * Keeps the state token selection carries from step to step: a seeded generator, a ring of recent
 * tokens, the forced end of a thinking section and the walk through a response format. Methods
 * called between turns take the mutex themselves; recent_distinct() and add_token() do not, so the
 * caller must already hold lock(). ThinkingBudget and FormatSteps have no lock of their own and
 * rely on that same one. Both start with begin() and then follow the reply token by token, so an
 * id that isn't reported to them leaves them out of step.
 */
#include "api/sampling_state.h"

#include <algorithm>

#include "kovran.h"

namespace kovran {

// The reserve covers the largest result recent_distinct() can build, so its push_backs do not
// allocate during a step.
InstanceSampling::InstanceSampling() : ring_(KOVRAN_REPEAT_LAST_N_MAX) { distinct_.reserve(ring_.size()); }

void InstanceSampling::reseed(uint32_t seed) {
    std::lock_guard<std::mutex> guard(mutex_);
    seed_ = seed;
    // Seed 0 leaves the engine untouched because engine() then hands out null.
    if (seed_ != 0) engine_.seed(seed_);
}

void InstanceSampling::apply(const AppliedSampling& applied) {
    std::lock_guard<std::mutex> guard(mutex_);
    applied_ = applied;
}

void InstanceSampling::start_conversation() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (seed_ != 0) engine_.seed(seed_);
    next_ = 0;
    count_ = 0;
}

void InstanceSampling::add_tokens(const int32_t* ids, size_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < count; ++i) add_token(ids[i]);
}

// Takes no lock: add_tokens() calls it with the non-recursive mutex already held.
void InstanceSampling::add_token(int32_t id) {
    ring_[next_] = id;
    next_ = (next_ + 1) % ring_.size();
    if (count_ < ring_.size()) ++count_;
}

const std::vector<int32_t>& InstanceSampling::recent_distinct(size_t last_n) {
    const size_t n = std::min(last_n, count_);
    distinct_.clear();
    // Walks back from the newest token. Adding the ring size first keeps the unsigned subtraction
    // from wrapping: with a ring of 8, next_ 2 and k 3, the slot is (2 + 8 - 3) % 8 = 7.
    for (size_t k = 1; k <= n; ++k) distinct_.push_back(ring_[(next_ + ring_.size() - k) % ring_.size()]);
    std::sort(distinct_.begin(), distinct_.end());
    distinct_.erase(std::unique(distinct_.begin(), distinct_.end()), distinct_.end());
    return distinct_;
}

void ThinkingBudget::begin(int32_t budget, std::vector<int32_t> open_ids, std::vector<int32_t> close_ids,
                           bool starts_open) {
    // An empty close marker switches the budget off, so forced() returns before it subtracts from
    // or indexes close_ids_.
    budget_ = close_ids.empty() ? 0 : budget;
    open_ids_ = std::move(open_ids);
    close_ids_ = std::move(close_ids);
    // With no open ids there is nothing to match, and chose() must not index the empty vector.
    decided_ = starts_open || open_ids_.empty();
    open_matched_ = 0;
    open_ = starts_open;
    taken_ = 0;
    tail_.clear();
    forcing_ = kNotForcing;
    closed_by_budget_ = false;
}

int32_t ThinkingBudget::forced() {
    if (budget_ <= 0 || !open_) return -1;
    // Once forcing_ is set the budget check is skipped, and each call hands out the next id of the
    // marker.
    if (forcing_ == kNotForcing) {
        if (taken_ < budget_) return -1;
        // Finish a close marker the model has begun rather than start another inside it.
        size_t begun = 0;
        // The longest overlap is tried first. With close ids 7, 8, 9 and a tail of 4, 7, 8, k = 2
        // matches, so only 9 is forced. A whole marker needs no test, since chose() has already
        // closed the section on it.
        for (size_t k = std::min(tail_.size(), close_ids_.size() - 1); k > 0; --k) {
            if (std::equal(close_ids_.begin(), close_ids_.begin() + static_cast<std::ptrdiff_t>(k),
                           tail_.end() - static_cast<std::ptrdiff_t>(k))) {
                begun = k;
                break;
            }
        }
        forcing_ = begun;
    }
    const int32_t id = close_ids_[forcing_++];
    if (forcing_ == close_ids_.size()) {
        forcing_ = kNotForcing;
        open_ = false;
        closed_by_budget_ = true;
    }
    return id;
}

void ThinkingBudget::chose(int32_t id) {
    if (!decided_) {
        // A section the reply opens itself: its first ids are the open marker's.
        if (id != open_ids_[open_matched_]) {
            decided_ = true;
        } else if (++open_matched_ == open_ids_.size()) {
            decided_ = true;
            open_ = true;
        }
        return;
    }
    if (!open_) return;
    ++taken_;
    tail_.push_back(id);
    // The tail slides at the marker's length, so the comparison below sees exactly the latest ids.
    if (tail_.size() > close_ids_.size()) tail_.erase(tail_.begin());
    if (!close_ids_.empty() && tail_ == close_ids_) open_ = false;
}

}  // namespace kovran

namespace kovran {

void FormatSteps::begin(std::shared_ptr<FormatMatcher> matcher, uint32_t eos, uint32_t eot) {
    matcher_ = std::move(matcher);
    eos_ = eos;
    eot_ = eot;
    if (matcher_ != nullptr) matcher_->restart();
}

namespace {

// Whether some id below `width` is allowed: a row narrower than the vocabulary leaves the
// ids past its end out.
bool any_below(const AllowedTokens& view, size_t width) {
    if (view.count == 0) return false;
    if (width >= view.width) return true;
    // Relies on ids being ascending: if the smallest is outside the row, all are.
    if (view.ids != nullptr) return static_cast<size_t>(view.ids[0]) < width;
    for (size_t w = 0; w < width / 64; ++w) {
        if (view.bits[w] != 0) return true;
    }
    // Tests the partly covered last word. Width 70 checks word 0 in full, then the low 6 bits of
    // word 1.
    const size_t rest = width % 64;
    return rest != 0 && (view.bits[width / 64] & ((uint64_t{1} << rest) - 1)) != 0;
}

}  // namespace

// Call only while active(), as the matcher is dereferenced unchecked. The view may point into
// buffers the next call overwrites.
const AllowedTokens* FormatSteps::allowed(int32_t row_width) {
    FormatMatcher& matcher = *matcher_;
    const bool complete = matcher.complete();
    if (complete && !matcher.can_continue()) return nullptr;
    const AllowedTokens& next = matcher.allowed();
    const AllowedTokens& view = complete ? with_ends(next) : next;
    return row_width > 0 && any_below(view, static_cast<size_t>(row_width)) ? &view : nullptr;
}

const AllowedTokens& FormatSteps::with_ends(const AllowedTokens& next) {
    // Widens the set to hold both end tokens: a matcher width of 100 with a highest end token of
    // 128 gives width 129, so three words instead of two.
    const size_t width = std::max<size_t>(next.width, static_cast<size_t>(std::max(eos_, eot_)) + 1);
    const size_t words = (next.width + 63) / 64;
    bits_.assign((width + 63) / 64, 0);
    if (words > 0) std::copy(next.bits, next.bits + words, bits_.begin());
    // Bits past the matcher's width mean nothing there; in a wider set they would.
    if (next.width % 64 != 0) bits_[words - 1] &= (uint64_t{1} << (next.width % 64)) - 1;
    merged_.count = next.count;
    if (next.ids != nullptr) ids_.assign(next.ids, next.ids + next.count);
    for (const uint32_t end : {eos_, eot_}) {
        uint64_t& word = bits_[end / 64];
        const uint64_t bit = uint64_t{1} << (end % 64);
        // Skips an end token already in the set, including the second of two equal ones, so count
        // stays exact.
        if ((word & bit) != 0) continue;
        word |= bit;
        ++merged_.count;
        if (next.ids != nullptr) ids_.insert(std::lower_bound(ids_.begin(), ids_.end(), static_cast<int32_t>(end)), static_cast<int32_t>(end));
    }
    // Pointers are taken only after the inserts, which may reallocate ids_.
    merged_.bits = bits_.data();
    merged_.width = width;
    merged_.ids = next.ids != nullptr ? ids_.data() : nullptr;
    return merged_;
}

bool FormatSteps::take(int32_t id) {
    const auto token = static_cast<uint32_t>(id);
    // End tokens are judged here and are not passed to the matcher, whose state stays as it was.
    if (token == eos_ || token == eot_) return matcher_->complete();
    return matcher_->advance(id);
}

}  // namespace kovran
