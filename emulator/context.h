// One runtime context: a loaded model description, the conversation it holds, and the
// generation thread that ZeluInvokeTransformer starts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "runtime/zelu.h"

namespace zelu_emu {

// Results the emulator gives besides 0 and ZELU_RESULT_NOT_RUNNING.
enum : int32_t {
    kInvalidArgument = 1,   // null pointer, index or id outside the model, unreadable model
    kUnknownContext = 2,    // the handle names no live context
    kNothingPending = 3,    // Tokens/String without a preceding Size call
    kBusy = 4,              // the call needs the generation to have ended, or came from its own thread
    kInputTooLong = 5,      // the tokens would take the conversation past its limit
    kInternalError = 99,    // an exception inside the emulator
};

class Context {
public:
    explicit Context(std::shared_ptr<const Model> model);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const Model& model() const { return *model_; }

    // The model-file fault for this call of `fn`, counting calls on this context.
    std::optional<FaultSpec> count_call(const std::string& fn);

    int32_t set_output(uint32_t index, void* buffer);
    void set_callback(ZeluOutputPredictionCallback callback, void* user_data);
    int32_t size_tokens(const char* text, uint32_t length, uint32_t* count);
    int32_t take_tokens(int32_t* tokens, uint32_t bytes, std::vector<int32_t>* written);
    int32_t set_input_tokens(const int32_t* tokens, uint32_t count);
    int32_t invoke();
    int32_t wait(int32_t* position);
    // A faulted wait that reports `position`, writing `token` there first when given.
    void fake_delivery(int32_t position, std::optional<int64_t> token);
    int32_t size_string(uint32_t token, uint32_t* size);
    int32_t take_string(char* text, uint32_t size, std::string* written);
    int32_t reset();
    void interrupt();
    // Ends any generation and joins its thread; kBusy when called from that thread.
    int32_t shut_down();

private:
    bool on_generation_thread() const;
    // Ends the running generation, forgetting the tokens no wait has reported yet.
    void cancel_locked();
    void finish_locked();
    void append_locked(int64_t id);
    void write_output_locked(size_t element, int64_t id);
    void join_generation();
    void generate(int64_t turn);
    // Next id the generator wants at `step` of `turn`, or nothing when it has run out.
    std::optional<int32_t> planned_token(int64_t turn, int32_t step, int64_t last) const;
    // Bigram successors weighed at 0-based `step` after token `last` (null: none known).
    const WeightedIds* successors_of(int32_t step, int64_t last) const;
    void fill_logits(int64_t turn, int32_t step, int32_t planned, int64_t last);

    std::shared_ptr<const Model> model_;

    // Serialises the calls that start or join the generation thread.
    std::mutex control_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int64_t> conversation_;
    std::deque<int32_t> delivered_;  // positions generated and not yet reported by a wait
    bool running_ = false;
    bool cancelled_ = false;
    int32_t waiters_ = 0;
    int64_t invokes_ = 0;
    ZeluOutputPredictionCallback callback_ = nullptr;
    void* user_data_ = nullptr;
    std::vector<void*> outputs_;
    std::optional<std::vector<int32_t>> sized_tokens_;
    std::optional<TokenText> sized_text_;
    std::map<std::string, int32_t> calls_;
    std::thread generation_;
    std::thread::id generation_id_;

    // Owned by the generation thread while it runs.
    std::vector<float> background_;
    std::vector<float> logits_;
    std::vector<uint16_t> logits_fp16_;
    ZeluOutputPrediction prediction_{};
    // For read-only rows: pages of our own, writable only while they are filled.
    void* sealed_ = nullptr;
    size_t sealed_bytes_ = 0;
    void seal_rows();
};

}  // namespace zelu_emu
