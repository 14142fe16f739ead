/*
 * Turns logits into one chosen token id. Candidates are weighed into unnormalised probabilities,
 * min-p may shorten the list, and a walk subtracts weights from a random share of their total
 * until nothing is left. The weighing has to come first, since both the cut and the walk read the
 * weights, and after a cut the walk needs the total that the cut returned. Random values arrive
 * through function pointers, backed by the thread's workspace, a caller's engine or a held value.
 */
#include "common/sampling/draw.h"

#include <chrono>
#include <cmath>
#include <string>

namespace kovran {
namespace {

thread_local SamplingWorkspace workspace;

uint32_t next_from(ThreadGenerator& generator) {
    // A default-constructed engine starts from a fixed seed, so without this step every thread
    // would draw the same sequence.
    if (!generator.seeded) {
        generator.engine.seed(random_seed("/dev/urandom"));
        generator.seeded = true;
    }
    return static_cast<uint32_t>(generator.engine());
}

// The thread's generators are looked up at the draw, not when the sources are handed out,
// so a call that never draws (greedy selection) never touches the workspace.
uint32_t next_top_k(void*) { return next_from(workspace.top_k_generator); }
uint32_t next_weighted(void*) { return next_from(workspace.weighted_generator); }

uint32_t next_held(void* state) {
    auto* held = static_cast<HeldDraw*>(state);
    if (!held->held) {
        held->value = held->inner.next(held->inner.state);
        held->held = true;
    }
    return held->value;
}

uint32_t next_from_engine(void* state) { return static_cast<uint32_t>((*static_cast<std::mt19937*>(state))()); }

}  // namespace

DrawSource engine_draws(std::mt19937& engine) { return DrawSource{next_from_engine, &engine}; }

// The source points at this object, which must stay in place and alive while the source is in use.
DrawSource HeldDraw::source() { return DrawSource{next_held, this}; }

SamplingWorkspace& thread_workspace() { return workspace; }

DrawSources thread_draws() { return DrawSources{DrawSource{next_top_k, nullptr}, DrawSource{next_weighted, nullptr}}; }

uint32_t random_seed(const char* device) noexcept {
    try {
        // The string is built inside the try as well, so a failed allocation also falls through to
        // the clock.
        std::random_device source{std::string(device)};
        return static_cast<uint32_t>(source());
    } catch (...) {
        // No device to read: the clock still differs between calls, and the address of a
        // thread-local keeps two threads seeding at the same tick apart.
    }
    static thread_local char marker;
    const uint64_t ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t mixed = (ticks ^ reinterpret_cast<uintptr_t>(&marker)) * 0x9e3779b97f4a7c15ull;
    // The multiplication carries differences in the low bits upwards, so the upper half is the
    // part to keep.
    return static_cast<uint32_t>(mixed >> 32);
}

float draw_fraction(uint32_t u) { return static_cast<float>(u) * 0x1p-32f; }

// With weights 1, 0.5, 0.5 and total 2, u = 2^31 gives x = 1 and position 0, while u = 3 x 2^30
// gives x = 1.5, then 0.5, then 0: position 1.
size_t draw_position(const SamplingCandidate* list, size_t n, float total, uint32_t u) {
    float x = total * draw_fraction(u);
    for (size_t i = 0; i < n; ++i) {
        x -= list[i].weight;
        if (x <= 0.0f) return i;
    }
    // Rounding (c close to 1) or a NaN weight can leave x above 0 to the end.
    return n - 1;
}

float weigh_candidates(std::vector<SamplingCandidate>& list, float temperature) {
    float top = list[0].logit;
    for (const SamplingCandidate& c : list) {
        if (c.logit > top) top = c.logit;
    }
    float total = 0.0f;
    for (SamplingCandidate& c : list) {
        // At a positive temperature, subtracting the top keeps finite exponents at or below 0:
        // logits 100 and 98 at temperature 1 weigh 1 and about 0.135, where exp(100) would
        // overflow a float.
        c.weight = std::exp((c.logit - top) / temperature);
        total += c.weight;
    }
    return total;
}

float min_p_cut(std::vector<SamplingCandidate>& list, float min_p, float total) {
    if (!min_p_active(min_p)) return total;
    float top = list[0].weight;
    for (const SamplingCandidate& c : list) {
        if (c.weight > top) top = c.weight;
    }
    const float floor = min_p * top;
    size_t kept = 0;
    float sum = 0.0f;
    for (const SamplingCandidate& c : list) {
        // A NaN weight fails this comparison and is kept. With min_p 0.1, weights 1, 0.05, 0.5
        // become 1, 0.5 and the sum 1.5.
        if (c.weight < floor) continue;
        list[kept++] = c;
        sum += c.weight;
    }
    list.resize(kept);
    return sum;
}

int32_t largest_logit(const std::vector<SamplingCandidate>& list, const AllowedView& allowed) {
    if (list.empty()) return 0;
    const SamplingCandidate* best = &list[0];
    for (const SamplingCandidate& c : list) {
        // A NaN logit never replaces the best, but one in first place is never replaced either.
        if (c.logit > best->logit) best = &c;
    }
    if (!allowed.active()) return best->id;
    return allowed_token(list, static_cast<size_t>(best - list.data()), allowed);
}

int32_t allowed_token(const std::vector<SamplingCandidate>& list, size_t position, const AllowedView& allowed) {
    const int32_t id = list[position].id;
    if (!allowed.active() || allowed.allows(static_cast<size_t>(id))) return id;
    if (position == 0) {
        for (const SamplingCandidate& c : list) {
            if (allowed.allows(static_cast<size_t>(c.id))) return c.id;
        }
    } else {
        for (size_t j = list.size(); j-- > 0;) {
            if (allowed.allows(static_cast<size_t>(list[j].id))) return list[j].id;
        }
    }
    // The search for the lowest id has no end check, so the mask must allow at least one id of the
    // row.
    return static_cast<int32_t>(allowed.lowest());
}

}  // namespace kovran
