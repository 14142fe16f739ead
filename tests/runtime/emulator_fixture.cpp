/*
 * Drives one emulator context at a time through a table of entry points. Session creates the
 * context from a model description, hands it a buffer for output 0 and installs a prediction
 * callback, which by default picks the largest logit. A turn then feeds the prompt, invokes the
 * generation and waits token by token, reading each id from the buffer at the position the wait
 * reported. Check ok() first, because a session whose creation failed has neither buffer nor
 * callback.
 */
#include "emulator_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "common/family.h"

namespace emu_test {

json small_model() {
    json model = model_of(kovran::code_of(kovran::Family::qwen), 128, 64, 64);
    model["logits"] = {{"type", "fp32"}, {"rows", 1}};
    // The token list is padded to 40 entries, ids 0 to 39, so the special token follows at 40.
    // Size 48 leaves ids 41 to 47 without a token.
    model["vocab"] = {{"tokens", padded_tokens({"<unk>", "Hello", " world", "!", "Hel", "lo", " "}, 40)},
                      {"special", {{"<|im_end|>", kEnd}}},
                      {"size", 48},
                      {"unknown", kUnk}};
    model["generator"] = {{"mode", "script"}, {"turns", {{kHello, kWorld, kBang, kEnd}, {kHel, kLo, kEnd}}}};
    return model;
}

float half_to_float(uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int fraction = h & 0x3ff;
    float value;
    if (exponent == 0) {
        // A zero exponent marks a subnormal without the implicit leading bit, so the fraction
        // counts steps of 2^-24.
        value = std::ldexp(static_cast<float>(fraction), -24);
    } else if (exponent == 31) {
        value = fraction ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
        // The implicit bit is the added 1024, and 25 is the bias 15 plus the 10 fraction bits. For
        // 0x3c00 the exponent is 15 and the fraction 0, giving 1024 * 2^-10 = 1.
        value = std::ldexp(static_cast<float>(fraction + 1024), exponent - 25);
    }
    return (h & 0x8000) ? -value : value;
}

int32_t argmax_last_row(const ZeluOutputPrediction* p) {
    const size_t width = static_cast<size_t>(p->vocab_size);
    // Rows are stored oldest first, so with three rows of 48 the newest starts at element 96.
    const size_t row = static_cast<size_t>(p->num_positions - 1) * width;
    int32_t best = 0;
    float best_value = -std::numeric_limits<float>::infinity();
    const bool half = p->data_type == code_of(ZeluDataType::fp16);
    for (size_t i = 0; i < width; ++i) {
        const float v = half ? half_to_float(static_cast<const uint16_t*>(p->logits)[row + i])
                             : static_cast<const float*>(p->logits)[row + i];
        // A comparison with NaN is false and the strict sign keeps the earlier index. A row
        // holding nothing above minus infinity yields id 0.
        if (v > best_value) {
            best_value = v;
            best = static_cast<int32_t>(i);
        }
    }
    return best;
}

int32_t Predictor::callback(ZeluOutputPrediction* p, void* self) {
    auto* predictor = static_cast<Predictor*>(self);
    predictor->steps++;
    return predictor->pick ? predictor->pick(p) : argmax_last_row(p);
}

Session::Session(const ZeluFunc& api, const json& model, Predictor* predictor) : api_(api) {
    {
        // The description is read at creation only.
        const ModelFile file(model);
        ZeluContextOptions options{};
        options.word1 = 1;
        options.word3 = -1;
        options.model_path = file.path().c_str();
        created_ = api_.ZeluCreateContext(&handle_, &options);
    }
    // output_size_ stays 0 here, so at() rejects every position instead of reading a null buffer.
    if (created_ != 0) return;
    if (model.contains("outputs") && !model["outputs"].empty()) {
        output_size_ = model["outputs"][0]["size"].get<size_t>();
        output_.reset(new char[output_size_ ? output_size_ : 1]);
        // The fill makes a position that was never written read back as a large negative number
        // rather than as a plausible id.
        std::memset(output_.get(), 0xee, output_size_);
        api_.ZeluSetOutput(handle_, 0, output_.get());
    }
    // Shared by all sessions that bring no predictor, so its step count adds up across them. Being
    // static, it outlives each of their contexts.
    static Predictor greedy;
    api_.ZeluSetTransformerOutputPredictionCallback(handle_, &Predictor::callback,
                                                    predictor ? predictor : &greedy);
}

Session::~Session() {
    if (created_ == 0) {
        // The context goes before the members do, so the runtime never holds a freed output
        // buffer.
        EXPECT_EQ(api_.ZeluDestroyContext(handle_), 0);
    }
}

std::vector<int32_t> Session::tokenize(const std::string& text) {
    uint32_t count = 0;
    EXPECT_EQ(api_.ZeluGetTransformerTokenizerTokensSize(handle_, text.c_str(), static_cast<uint32_t>(text.size()),
                                                         1, 1, &count),
              0);
    std::vector<int32_t> ids(count);
    // The ids returned are those of the text sized just above, and the capacity is given in bytes,
    // four for each id.
    EXPECT_EQ(api_.ZeluGetTransformerTokenizerTokens(handle_, ids.data(), count * 4), 0);
    return ids;
}

int32_t Session::feed(const std::vector<int32_t>& tokens) {
    return api_.ZeluSetInputTokens(handle_, tokens.data(), static_cast<uint32_t>(tokens.size()));
}

int32_t Session::invoke(uint32_t count) { return api_.ZeluInvokeTransformer(handle_, count); }

WaitResult Session::wait() {
    // Position starts at 1, so a call that leaves it alone can be told from one that writes 0.
    WaitResult w{0, 1};
    w.result = api_.ZeluWaitTransformer(handle_, &w.position);
    return w;
}

int64_t Session::at(int32_t position) const {
    int64_t id = 0;
    // Position p takes bytes (p - 1) * 8 up to p * 8. In a 20-byte buffer position 2 ends at 16
    // and is allowed, while position 3 would end at 24 and is refused.
    if (position < 1 || static_cast<size_t>(position) * 8 > output_size_) {
        ADD_FAILURE() << "position " << position << " is outside output 0";
        return -1;
    }
    std::memcpy(&id, output_.get() + (static_cast<size_t>(position) - 1) * 8, 8);
    return id;
}

std::vector<int64_t> Session::drain(WaitResult* last) {
    std::vector<int64_t> ids;
    for (;;) {
        const WaitResult w = wait();
        // Any nonzero result ends the loop, errors included, so a caller who must tell a normal
        // end from a failure has to look at last.
        if (w.result != 0) {
            if (last) *last = w;
            return ids;
        }
        ids.push_back(at(w.position));
    }
}

std::vector<int64_t> Session::turn(const std::vector<int32_t>& prompt, WaitResult* last) {
    EXPECT_EQ(feed(prompt), 0);
    EXPECT_EQ(invoke(static_cast<uint32_t>(prompt.size())), 0);
    return drain(last);
}

}  // namespace emu_test
