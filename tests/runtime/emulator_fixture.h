// Helpers for tests that drive the runtime emulator through a table of entry points:
// a small model, a greedy prediction callback, and a session owning one context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/zelu.h"
#include "support/model_file.h"

namespace emu_test {

using namespace kovran_test;

// Token ids of small_model().
enum : int32_t { kUnk = 0, kHello = 1, kWorld = 2, kBang = 3, kHel = 4, kLo = 5, kSpace = 6, kEnd = 40 };

// A 48-token vocabulary with one special token, fp32 logits, input length 64.
json small_model();

float half_to_float(uint16_t h);
// Largest logit of the newest row, lowest index on ties, NaN never chosen.
int32_t argmax_last_row(const ZeluOutputPrediction* p);

// User data of the prediction callback: greedy unless `pick` says otherwise.
struct Predictor {
    std::function<int32_t(ZeluOutputPrediction*)> pick;
    std::atomic<int32_t> steps{0};
    static int32_t callback(ZeluOutputPrediction* p, void* self);
};

struct WaitResult {
    int32_t result;
    int32_t position;
};

// One context of `model`, output 0 backed by exactly the bytes its descriptor gives, so
// a write past them is a sanitizer report. Destroyed with the session.
class Session {
public:
    Session(const ZeluFunc& api, const json& model, Predictor* predictor = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const ZeluFunc& api() const { return api_; }
    ZeluContext handle() const { return handle_; }
    bool ok() const { return created_ == 0; }
    // The context was destroyed by other means; the session no longer destroys it.
    void forget() { created_ = -1; }

    std::vector<int32_t> tokenize(const std::string& text);
    int32_t feed(const std::vector<int32_t>& tokens);
    int32_t invoke(uint32_t count = 0);
    WaitResult wait();
    // The id output 0 holds for `position` (1-based).
    int64_t at(int32_t position) const;
    // Waits until the generation ends; the ids read at the reported positions.
    std::vector<int64_t> drain(WaitResult* last = nullptr);
    // feed + invoke + drain.
    std::vector<int64_t> turn(const std::vector<int32_t>& prompt, WaitResult* last = nullptr);

private:
    const ZeluFunc& api_;
    ZeluContext handle_ = 0;
    int32_t created_ = -1;
    std::unique_ptr<char[]> output_;
    size_t output_size_ = 0;
};

}  // namespace emu_test
