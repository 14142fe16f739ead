/*
 * Emulates a text generation runtime with one thread per turn. invoke() starts generate(), which
 * builds logits, hands them to the callback and appends the returned id to conversation_, while
 * wait() takes the resulting positions one by one from delivered_. mutex_ guards the state both
 * sides share, and changed_ announces each change that the other side may be sleeping on.
 * invoke(), reset() and shut_down() hold control_ while they join the thread; control_ is taken
 * before mutex_, and mutex_ is free during the join because the thread needs it to finish. Token
 * ids and text are fetched in two calls, a sizing call that stores the result and a taking call
 * that copies it.
 */
#include "context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zelu_emu {

namespace {

// The generator's choice stands this far above everything else in the newest row, so
// greedy selection reproduces it and sampling mostly does.
constexpr float kPlannedLogit = 10.0f;
// Bigram successors get this logit for their heaviest one, lower ones log(weight) less.
constexpr float kSuccessorLogit = 8.0f;

// Converts to a 16-bit half, rounding to nearest with ties to even. The three branches handle
// infinity and NaN, results too small for a normal half, and normal results.
uint16_t float_to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t exponent = (x >> 23) & 0xffu;
    uint32_t mantissa = x & 0x7fffffu;
    // The mantissa of a NaN is replaced by one fixed bit. Merely shifting it could leave zero,
    // which would turn the NaN into an infinity.
    if (exponent == 0xffu) return static_cast<uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u : 0u));
    // Moves the exponent from bias 127 to bias 15: 1.0 has exponent 127, so e is 15 and the result
    // is 0x3c00.
    const int32_t e = static_cast<int32_t>(exponent) - 127 + 15;
    // Exponent 31 is reserved for infinity and NaN in a half, so magnitudes from 65536 up become
    // infinity.
    if (e >= 0x1f) return static_cast<uint16_t>(sign | 0x7c00u);
    if (e <= 0) {
        // Below 2^-25, half of the smallest subnormal, the value rounds to zero and keeps its
        // sign.
        if (e < -10) return static_cast<uint16_t>(sign);
        // A subnormal half has no implied leading one, so it is made explicit and shifted into
        // place. For 2^-24, e is -9 and the shift is 23, which leaves 1, the smallest subnormal.
        mantissa |= 0x800000u;
        const uint32_t shift = static_cast<uint32_t>(14 - e);
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1u);
        const uint32_t middle = 1u << (shift - 1u);
        // An exact tie rounds up only when the kept value is odd. A carry out of the top subnormal
        // gives the smallest normal half, which is the right next value.
        if (rest > middle || (rest == middle && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = sign | (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    // Rounding up may carry into the exponent, which is the correct next value.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(half);
}

}  // namespace

// outputs_ reads model_, so model_ has to be declared before it in the class. Each slot stays null
// until set_output() fills it.
Context::Context(std::shared_ptr<const Model> model)
    : model_(std::move(model)), outputs_(model_->outputs.size(), nullptr) {}

Context::~Context() {
    // A callback may destroy the context from the generation thread, which cannot join itself.
    if (on_generation_thread()) {
        // The thread still runs on these rows; they go with the process.
        generation_.detach();
    } else {
        // The join comes before the unmapping, since a running callback may still be reading the
        // sealed rows.
        shut_down();
        if (sealed_ != nullptr) munmap(sealed_, sealed_bytes_);
    }
}

// Takes mutex_ itself, so callers must not hold it.
bool Context::on_generation_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_id_ == std::this_thread::get_id();
}

std::optional<FaultSpec> Context::count_call(const std::string& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls are counted per function name from 1, so a fault with call 1 strikes the first one.
    // The count advances whether or not a fault matches.
    const int32_t call = ++calls_[fn];
    for (const FaultSpec& fault : model_->faults) {
        if (fault.fn == fn && fault.call == call) return fault;
    }
    return std::nullopt;
}

int32_t Context::set_output(uint32_t index, void* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= outputs_.size()) return kInvalidArgument;
    outputs_[index] = buffer;
    // Replays the whole conversation into a newly set first buffer, so it also holds the ids that
    // were appended before it was set.
    if (index == 0) {
        for (size_t i = 0; i < conversation_.size(); ++i) write_output_locked(i, conversation_[i]);
    }
    return 0;
}

void Context::set_callback(ZeluOutputPredictionCallback callback, void* user_data) {
    std::lock_guard<std::mutex> lock(mutex_);
    // generate() copies this pair under mutex_ before each token, so a change applies from the
    // next token on and a callback already running keeps its own user_data.
    callback_ = callback;
    user_data_ = user_data;
}

int32_t Context::size_tokens(const char* text, uint32_t length, uint32_t* count) {
    if (count == nullptr || (text == nullptr && length > 0)) return kInvalidArgument;
    // Tokenizing needs only the model, so it runs before mutex_ is taken and does not hold up the
    // generation thread.
    std::vector<int32_t> ids = model_->tokenize(text, length);
    std::lock_guard<std::mutex> lock(mutex_);
    *count = static_cast<uint32_t>(ids.size());
    // Kept for take_tokens(); a later sizing call replaces it.
    sized_tokens_ = std::move(ids);
    return 0;
}

int32_t Context::take_tokens(int32_t* tokens, uint32_t bytes, std::vector<int32_t>* written) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sized_tokens_) return kNothingPending;
    if (tokens == nullptr && bytes > 0) return kInvalidArgument;
    // bytes counts bytes, not ids: 10 bytes have room for 2 ids. The stored ids are left in place,
    // so they can be taken again.
    const size_t n = std::min<size_t>(bytes / sizeof(int32_t), sized_tokens_->size());
    std::copy_n(sized_tokens_->begin(), n, tokens);
    written->assign(sized_tokens_->begin(), sized_tokens_->begin() + static_cast<std::ptrdiff_t>(n));
    return 0;
}

int32_t Context::set_input_tokens(const int32_t* tokens, uint32_t count) {
    if (tokens == nullptr && count > 0) return kInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return kBusy;
    const size_t limit = static_cast<size_t>(model_->conversation_limit());
    // The batch is taken whole or not at all: with a limit of 2048 and 2040 ids present, 10 more
    // are refused and nothing is appended. A limit of 0 means no limit.
    if (limit > 0 && conversation_.size() + count > limit) return kInputTooLong;
    for (uint32_t i = 0; i < count; ++i) append_locked(tokens[i]);
    return 0;
}

int32_t Context::invoke() {
    // Has to come before control_ is locked. Another thread may hold control_ while joining this
    // one, and waiting for it here would deadlock.
    if (on_generation_thread()) return kBusy;
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return kBusy;
    }
    // A finished turn leaves its thread joinable, and assigning a new std::thread over a joinable
    // one terminates the process.
    join_generation();
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = false;
    running_ = true;
    delivered_.clear();
    // mutex_ is still held, and generate() locks it first, so the new thread cannot reach a
    // callback before generation_id_ is set. invokes_ numbers the turns from its starting value,
    // and planned_token() uses that number to pick a script.
    generation_ = std::thread(&Context::generate, this, invokes_++);
    generation_id_ = generation_.get_id();
    return 0;
}

int32_t Context::wait(int32_t* position) {
    if (position == nullptr) return kInvalidArgument;
    // The generation thread would wait for itself.
    if (on_generation_thread()) return kBusy;
    std::unique_lock<std::mutex> lock(mutex_);
    // A blocked wait raises the allowance in generate() by one, so even a lookahead of 0 moves on
    // by one token per wait.
    ++waiters_;
    changed_.notify_all();
    // Waiting positions are handed out first, even after the turn has ended; the not-running
    // result comes once the queue is empty.
    changed_.wait(lock, [&] { return !delivered_.empty() || !running_; });
    --waiters_;
    if (!delivered_.empty()) {
        *position = delivered_.front();
        delivered_.pop_front();
        // Taking a position makes room in the lookahead, which the generation thread may be
        // sleeping on.
        changed_.notify_all();
        return 0;
    }
    *position = static_cast<int32_t>(conversation_.size());
    return ZELU_RESULT_NOT_RUNNING;
}

void Context::fake_delivery(int32_t position, std::optional<int64_t> token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Positions count from 1, elements from 0. Only the output buffer is written; conversation_
    // and delivered_ stay as they are.
    if (token && position >= 1) write_output_locked(static_cast<size_t>(position) - 1, *token);
}

int32_t Context::size_string(uint32_t token, uint32_t* size) {
    if (size == nullptr || token >= static_cast<uint32_t>(model_->vocab_size)) return kInvalidArgument;
    // The size reported from this text includes the NUL if it is terminated: "ab" then counts as
    // 3.
    TokenText text = model_->decode(static_cast<int32_t>(token));
    std::lock_guard<std::mutex> lock(mutex_);
    *size = static_cast<uint32_t>(text.bytes.size() + (text.terminated ? 1 : 0));
    sized_text_ = std::move(text);
    return 0;
}

int32_t Context::take_string(char* text, uint32_t size, std::string* written) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sized_text_) return kNothingPending;
    if (text == nullptr && size > 0) return kInvalidArgument;
    std::string bytes = sized_text_->bytes;
    if (sized_text_->terminated) bytes.push_back('\0');
    const size_t n = std::min<size_t>(size, bytes.size());
    // Returns before the copy because text may be null when size is 0.
    if (n == 0) {
        written->clear();
        return 0;
    }
    // With "hello" terminated and a size of 4, "hell" is copied, the last byte becomes NUL, and
    // written gets "hel". written also ends at the first NUL inside the text.
    std::memcpy(text, bytes.data(), n);
    // A buffer shorter than the size reported still ends in a NUL, as a C string must.
    if (sized_text_->terminated && n > 0 && n < bytes.size()) text[n - 1] = '\0';
    *written = std::string(text, strnlen(text, n));
    return 0;
}

int32_t Context::reset() {
    if (on_generation_thread()) return kBusy;
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancel_locked();
    }
    // mutex_ is released here so that the thread can wake, see cancelled_ and return; clearing
    // before the join could let it work on a half-reset conversation.
    join_generation();
    std::lock_guard<std::mutex> lock(mutex_);
    // invokes_ is not reset, so a scripted model goes on with its next script after a reset.
    conversation_.clear();
    delivered_.clear();
    return 0;
}

void Context::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not join, so a callback may call this too. generate() sees cancelled_ once the callback
    // returns and drops its token; the next invoke() joins the thread.
    cancel_locked();
}

int32_t Context::shut_down() {
    if (on_generation_thread()) return kBusy;
    std::lock_guard<std::mutex> control(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Has no effect when no turn is running; the conversation is kept, unlike in reset().
        cancel_locked();
    }
    join_generation();
    return 0;
}

void Context::cancel_locked() {
    // A turn that ended by itself keeps its queued positions for later waits. While a turn runs,
    // set_input_tokens() is refused, so the queued positions match the tail of conversation_: 12
    // ids with 2 queued are cut to 10.
    if (!running_) return;
    // Tokens no wait has reported were never seen by anyone; dropping them keeps the
    // conversation, and the position the next wait reports, independent of how far the
    // generation thread had run ahead.
    conversation_.resize(conversation_.size() - delivered_.size());
    delivered_.clear();
    cancelled_ = true;
    running_ = false;
    changed_.notify_all();
}

// Ends the turn but leaves delivered_ alone, so waits can still collect what was generated. Needs
// mutex_ held.
void Context::finish_locked() {
    running_ = false;
    changed_.notify_all();
}

// Keeps the output buffer in step with conversation_: the id at index i is also written as element
// i.
void Context::append_locked(int64_t id) {
    conversation_.push_back(id);
    write_output_locked(conversation_.size() - 1, id);
}

void Context::write_output_locked(size_t element, int64_t id) {
    if (outputs_.empty() || outputs_[0] == nullptr) return;
    // The descriptor's size is all the buffer is known to hold.
    const int64_t size = model_->outputs[0].size;
    // A size of 16384 holds elements 0 to 2047; later ones are skipped. The sign is tested first
    // because a negative size would become huge in the unsigned comparison.
    if (size < 0 || (element + 1) * sizeof(int64_t) > static_cast<uint64_t>(size)) return;
    std::memcpy(static_cast<char*>(outputs_[0]) + element * sizeof(int64_t), &id, sizeof id);
}

// Must be called without mutex_ held: the generation thread needs it to finish, and it is locked
// again below.
void Context::join_generation() {
    if (!generation_.joinable()) return;
    generation_.join();
    // A joined thread's id may be handed to a new thread, which must not pass for it.
    std::lock_guard<std::mutex> lock(mutex_);
    generation_id_ = std::thread::id();
}

// The first step of a turn uses the model's start list if there is one, and otherwise follows the
// last id. A last of -1 stands for an empty conversation and has no successors.
const WeightedIds* Context::successors_of(int32_t step, int64_t last) const {
    const Model& m = *model_;
    if (step == 0 && !m.start.empty()) return &m.start;
    if (last < 0) return nullptr;
    auto it = m.next.find(static_cast<int32_t>(last));
    return it == m.next.end() ? nullptr : &it->second;
}

// An empty result ends the turn. generate() asks twice per token: before making it, and afterwards
// to learn whether another one follows.
std::optional<int32_t> Context::planned_token(int64_t turn, int32_t step, int64_t last) const {
    const Model& m = *model_;
    if (m.mode == Model::Mode::script) {
        if (m.turns.empty()) return std::nullopt;
        // Turns wrap around the scripts: turn 5 with 3 scripts uses script 2.
        const std::vector<int32_t>& script = m.turns[static_cast<size_t>(turn) % m.turns.size()];
        if (step >= static_cast<int32_t>(script.size())) return std::nullopt;
        return script[static_cast<size_t>(step)];
    }
    if (step >= m.max_tokens) return std::nullopt;
    const WeightedIds* successors = successors_of(step, last);
    // Remains the choice when there are no successors or none has a positive weight.
    int32_t best = m.end_token;
    float best_weight = 0.0f;
    if (successors != nullptr) {
        for (const auto& s : *successors) {
            // Equal weights go to the lowest id, so the result does not depend on list order. The
            // test for a positive best_weight stops a zero weight from tying with the starting
            // value and replacing the end token.
            if (s.second > best_weight || (s.second == best_weight && best_weight > 0.0f && s.first < best)) {
                best = s.first;
                best_weight = s.second;
            }
        }
    }
    return best;
}

// Runs without mutex_ on buffers that the generation thread works with. step counts from 1 here,
// one more than the step that planned_token() was given.
void Context::fill_logits(int64_t turn, int32_t step, int32_t planned, int64_t last) {
    const Model& m = *model_;
    const size_t width = static_cast<size_t>(std::max(m.row_width, 0));
    const size_t rows = static_cast<size_t>(m.rows);
    // The background row depends only on the model, so it is built once and copied into each row
    // afterwards.
    if (background_.size() != width) {
        background_.resize(width);
        for (size_t id = 0; id < width; ++id) {
            const bool real = id < m.has_text.size() && m.has_text[id];
            // A fixed spread per id, so rows look like logits without any randomness.
            const float spread = static_cast<float>((static_cast<uint32_t>(id) * 2654435761u) >> 8) / 16777216.0f;
            // The product wraps at 32 bits and the shift leaves 24, so spread lies in [0, 1) and
            // the value stays between the two background limits. Ids without text get the padding
            // value.
            background_[id] = real ? m.background_lo + (m.background_hi - m.background_lo) * spread : m.padding;
        }
    }
    // At least one element, so the logits pointer refers to real storage even when there are no
    // rows.
    logits_.resize(std::max<size_t>(rows * width, 1));
    for (size_t r = 0; r < rows; ++r) std::copy(background_.begin(), background_.end(), logits_.begin() + r * width);
    // A record without rows still goes to the callback; there is just no newest row.
    float* newest = rows > 0 ? logits_.data() + (rows - 1) * width : nullptr;

    if (newest != nullptr && m.mode == Model::Mode::script) {
        // The cast turns a negative id into a huge one, so this single test covers both ends of
        // the row.
        if (static_cast<size_t>(planned) < width) newest[planned] = kPlannedLogit;
    } else if (newest != nullptr) {
        const WeightedIds* successors = successors_of(step - 1, last);
        float heaviest = 0.0f;
        if (successors != nullptr) {
            for (const auto& s : *successors) heaviest = std::max(heaviest, s.second);
        }
        if (heaviest > 0.0f) {
            for (const auto& s : *successors) {
                if (s.second > 0.0f && static_cast<size_t>(s.first) < width) {
                    // The logarithm keeps the weights' proportions under softmax: weights 4 and 1
                    // become 8.0 and 8 + log(0.25) = 6.61.
                    newest[s.first] = kSuccessorLogit + std::log(s.second / heaviest);
                }
            }
        } else if (static_cast<size_t>(m.end_token) < width) {
            // A token nobody followed in the text ends the turn.
            newest[m.end_token] = kSuccessorLogit;
        }
    }

    // Overrides are applied last and in list order, so they replace planned values and a later one
    // wins over an earlier one. Within one override the fill comes before the single values.
    for (const LogitOverride& o : m.overrides) {
        if (o.step != step || (o.turn >= 0 && o.turn != turn)) continue;
        // A negative row counts from the end: -1 of 4 rows is row 3.
        const int64_t row = o.row < 0 ? static_cast<int64_t>(rows) + o.row : o.row;
        if (row < 0 || row >= static_cast<int64_t>(rows)) continue;
        float* values = logits_.data() + static_cast<size_t>(row) * width;
        if (o.fill) std::fill(values, values + width, *o.fill);
        for (const auto& v : o.values) {
            if (static_cast<size_t>(v.first) < width) values[v.first] = v.second;
        }
    }

    // A fresh record for each token, so a stop set by the callback earlier does not carry over.
    prediction_ = ZeluOutputPrediction{};
    prediction_.vocab_size = m.row_width;
    prediction_.num_positions = m.rows;
    prediction_.data_type = m.logits_type;
    if (m.logits_type == 8) {
        logits_fp16_.resize(logits_.size());
        std::transform(logits_.begin(), logits_.end(), logits_fp16_.begin(), float_to_half);
        prediction_.logits = logits_fp16_.data();
    } else {
        prediction_.logits = logits_.data();
    }
    // Comes last because sealing copies whatever prediction_.logits points to, in its final
    // format.
    if (m.read_only) seal_rows();
}

// Gives the callback a read-only copy, so a write through the pointer faults. The copy has its own
// mapping because page protection on a vector's storage could also cover unrelated heap data.
void Context::seal_rows() {
    const size_t bytes = model_->logits_type == 8 ? logits_fp16_.size() * sizeof(uint16_t) : logits_.size() * sizeof(float);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages need 8192.
    const size_t needed = (bytes + page - 1) / page * page;
    if (sealed_bytes_ < needed) {
        if (sealed_ != nullptr) munmap(sealed_, sealed_bytes_);
        sealed_ = mmap(nullptr, needed, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (sealed_ == MAP_FAILED) throw std::bad_alloc();
        sealed_bytes_ = needed;
    } else {
        // The previous token left the mapping read-only, so it must be writable again before the
        // copy.
        mprotect(sealed_, sealed_bytes_, PROT_READ | PROT_WRITE);
    }
    std::memcpy(sealed_, prediction_.logits, bytes);
    mprotect(sealed_, sealed_bytes_, PROT_READ);
    prediction_.logits = sealed_;
}

void Context::generate(int64_t turn) {
    const Model& m = *model_;
    const size_t limit = static_cast<size_t>(m.conversation_limit());
    std::unique_lock<std::mutex> lock(mutex_);
    int32_t step = 0;
    try {
        for (;;) {
            // Run at most `lookahead` tokens ahead of the waits, plus one per blocked wait.
            changed_.wait(lock, [&] {
                // With a lookahead of 2 and no waiter, the thread sleeps once 2 positions are
                // queued.
                return cancelled_ || delivered_.size() < static_cast<size_t>(m.lookahead) + static_cast<size_t>(waiters_);
            });
            if (cancelled_) return;
            // Steps in hold count from 1. The thread parks before making that token with running_
            // still true, so a wait blocks too until something cancels the turn.
            if (m.hold && m.hold->step == step + 1 && (m.hold->turn < 0 || m.hold->turn == turn)) {
                changed_.wait(lock, [&] { return cancelled_; });
                return;
            }
            const int64_t last = conversation_.empty() ? -1 : conversation_.back();
            const std::optional<int32_t> planned =
                (limit > 0 && conversation_.size() >= limit) ? std::nullopt : planned_token(turn, step, last);
            if (!planned) {
                finish_locked();
                return;
            }
            const ZeluOutputPredictionCallback callback = callback_;
            void* const user_data = user_data_;
            // Released so that the callback can call back into this object, for example
            // interrupt(), without deadlock.
            lock.unlock();
            fill_logits(turn, step + 1, *planned, last);
            // A runtime without a callback keeps to its own plan.
            const int32_t id = callback != nullptr ? callback(&prediction_, user_data) : *planned;
            const bool stop = prediction_.stop != 0;
            lock.lock();
            // A cancel during the callback has already trimmed conversation_, so this id must not
            // be appended.
            if (cancelled_) return;
            ++step;
            append_locked(id);
            // The position is the conversation length including the new id: after 5 input ids, the
            // first token reports 6.
            delivered_.push_back(static_cast<int32_t>(conversation_.size()));
            // Looking one step ahead publishes the last token and the end of the turn under one
            // lock, so a wait after that token does not have to block first.
            if (stop || (limit > 0 && conversation_.size() >= limit) || !planned_token(turn, step, id)) {
                finish_locked();
            }
            changed_.notify_all();
            if (!running_) return;
        }
    } catch (...) {
        // The exception may come from the unlocked stretch or from the locked one. Ending the turn
        // here wakes blocked waits, and an exception leaving the thread would terminate the
        // process.
        if (!lock.owns_lock()) lock.lock();
        if (!cancelled_) finish_locked();
    }
}

}  // namespace zelu_emu
