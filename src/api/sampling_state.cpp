#include "api/sampling_state.h"

#include <algorithm>

#include "kovran.h"

namespace kovran {

InstanceSampling::InstanceSampling() : ring_(KOVRAN_REPEAT_LAST_N_MAX) { distinct_.reserve(ring_.size()); }

void InstanceSampling::reseed(uint32_t seed) {
    std::lock_guard<std::mutex> guard(mutex_);
    seed_ = seed;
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

void InstanceSampling::add_token(int32_t id) {
    ring_[next_] = id;
    next_ = (next_ + 1) % ring_.size();
    if (count_ < ring_.size()) ++count_;
}

const std::vector<int32_t>& InstanceSampling::recent_distinct(size_t last_n) {
    const size_t n = std::min(last_n, count_);
    distinct_.clear();
    for (size_t k = 1; k <= n; ++k) distinct_.push_back(ring_[(next_ + ring_.size() - k) % ring_.size()]);
    std::sort(distinct_.begin(), distinct_.end());
    distinct_.erase(std::unique(distinct_.begin(), distinct_.end()), distinct_.end());
    return distinct_;
}

}  // namespace kovran
