// The 26 runtime entry points and the test controls, exported with C linkage. Each is a
// shell that counts and records the call, applies a fault aimed at it, and otherwise
// hands the work to the context; no exception leaves it.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "context.h"
#include "model.h"
#include "recorder.h"
#include "runtime/zelu.h"

// Declared from the shared list, so a definition whose signature drifts from what the
// library calls fails to compile.
#pragma GCC visibility push(default)
#include "zelu_emulator.h"
extern "C" {
// With C linkage, two functions of one name cannot differ only in their parameters. That is what
// turns a drifted definition into an error instead of a silent overload.
#define ZELU_EMU_DECLARE(name, params) int32_t name params;
ZELU_ENTRY_POINTS(ZELU_EMU_DECLARE)
#undef ZELU_EMU_DECLARE
}
#pragma GCC visibility pop

namespace {

using nlohmann::json;
using zelu_emu::Context;
using zelu_emu::FaultSpec;
using zelu_emu::Recorder;

// The mutex guards both the map and the counter. Handles come from incrementing next, so the
// handle of a destroyed context is not given out again and a stale one finds nothing in the map.
struct Registry {
    std::mutex mutex;
    std::unordered_map<ZeluContext, std::shared_ptr<Context>> live;
    // Handles look like addresses but are not, so misuse as a pointer fails loudly.
    ZeluContext next = 0x5a17000000000001ull;
};

Registry& registry() {
    // Never destroyed, like the recorder: contexts left alive at exit keep their threads.
    static Registry* r = new Registry;
    return *r;
}

// Hands back a shared owner, copied under the lock, so a context that another thread destroys
// meanwhile stays alive until the caller drops its pointer. An unregistered handle, 0 included,
// gives null.
std::shared_ptr<Context> find_context(ZeluContext h) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.find(h);
    return it == r.live.end() ? nullptr : it->second;
}

// The JSON record has no pointer type, so addresses are logged as 64-bit numbers, with null as 0.
// They serve to compare one call's pointer with another's.
uint64_t address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// One entry-point call: counted and recorded, and failed on purpose when an injected
// fault or one of the model's faults names it.
class Call {
public:
    // Both fault counters advance here, before anything can return: the recorder's count for the
    // entry point and, when the handle is live, the context's own. A call failed by an injected
    // fault therefore still uses up one of the model's call numbers. Holding context_ as a shared
    // pointer keeps the context alive for the whole call.
    Call(const char* fn, ZeluContext h) : entry_{{"fn", fn}, {"context", h}} {
        injected_ = Recorder::instance().begin(fn, &ticket_);
        context_ = find_context(h);
        if (context_) model_fault_ = context_->count_call(fn);
    }
    // A copy would share the ticket, and the same call could then be finished twice.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    json& arg(const char* key) { return entry_[key]; }
    Context* context() const { return context_.get(); }
    const std::optional<FaultSpec>& model_fault() const { return model_fault_; }
    // An injected fault outranks one from the model file when both name this call. Note that
    // model_fault() still returns the model's fault in that case, so code that uses its extra
    // fields runs either way.
    std::optional<int32_t> fault() const {
        if (injected_) return injected_;
        if (model_fault_) return model_fault_->result;
        return std::nullopt;
    }
    // Closes the record and passes the result through, so a body can write return call.done(x).
    // The entry is moved out, so call it once and set each argument before it; a later arg() would
    // not reach the record.
    int32_t done(int32_t result) {
        entry_["result"] = result;
        Recorder::instance().finish(ticket_, std::move(entry_));
        return result;
    }

private:
    json entry_;
    Recorder::Ticket ticket_{};
    std::optional<int32_t> injected_;
    std::shared_ptr<Context> context_;
    std::optional<FaultSpec> model_fault_;
};

// An exception must not cross the C boundary. Since this wrapper is noexcept and catches
// everything the body throws, the caller sees kInternalError instead of the process terminating.
template <class Body>
int32_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return zelu_emu::kInternalError;
    }
}

// The common prologue: a fault wins, then the handle must name a live context.
#define ZELU_EMU_PROLOGUE(call)                                          \
    if (auto forced = (call).fault()) return (call).done(*forced);       \
    if ((call).context() == nullptr) return (call).done(zelu_emu::kUnknownContext)

// Entry points the library resolves and never calls: they only validate the handle.
int32_t unused_entry(const char* fn, ZeluContext h) {
    return guarded([&] {
        Call call(fn, h);
        // The macro returns from the enclosing lambda. As the forced result is tested first, an
        // injected fault is delivered even when the handle names no live context. Arguments meant
        // for the record have to be set above it, because either return finishes the entry.
        ZELU_EMU_PROLOGUE(call);
        return call.done(0);
    });
}

// Shared body of the input and output descriptor calls. The index is checked against the tensors
// really present, not against the count the model reports. With two outputs and a reported count
// of 5, index 2 is already refused with kInvalidArgument.
int32_t describe(const char* fn, ZeluContext context, uint32_t index, ZeluTensorDesc* desc, bool input) {
    return guarded([&] {
        Call call(fn, context);
        call.arg("index") = index;
        ZELU_EMU_PROLOGUE(call);
        const auto& m = call.context()->model();
        const auto& tensors = input ? m.inputs : m.outputs;
        if (desc == nullptr || index >= tensors.size()) return call.done(zelu_emu::kInvalidArgument);
        // Only the words the library reads; the rest of the descriptor stays as it was.
        const zelu_emu::TensorSpec& t = tensors[index];
        desc->data_type = t.type;
        for (int i = 0; i < 4; ++i) desc->shape[i] = t.shape[i];
        desc->size = t.size;
        return call.done(0);
    });
}

}  // namespace

extern "C" {

int32_t ZeluCreateContext(ZeluContext* context, const ZeluContextOptions* options) {
    return guarded([&] {
        // No handle exists yet, so the call is opened with 0, which matches no context. The record
        // keeps context 0 unless creation succeeds and the new handle replaces it below.
        Call call("ZeluCreateContext", 0);
        if (options != nullptr) {
            call.arg("words") = {options->word0, options->word1, options->word2, options->word3};
            char hex[2 * sizeof options->reserved0 + 1];
            for (size_t i = 0; i < sizeof options->reserved0; ++i) {
                // Two digits plus a terminator are written each time, and the next round
                // overwrites that terminator. Bytes 0x0a and 0x7f give "0a7f", and the buffer's
                // extra char holds the last terminator.
                std::snprintf(hex + 2 * i, 3, "%02x", options->reserved0[i]);
            }
            call.arg("reserved") = hex;
            call.arg("model_path") = options->model_path ? json(options->model_path) : json(nullptr);
        }
        // Only an injected fault can show up here, since without a context there is no model to
        // take one from. The model's own faults are asked for after it has been loaded.
        if (auto forced = call.fault()) return call.done(*forced);
        if (context == nullptr || options == nullptr || options->model_path == nullptr) {
            return call.done(zelu_emu::kInvalidArgument);
        }
        std::shared_ptr<const zelu_emu::Model> model;
        // Caught here and not left to guarded, so that an unreadable or malformed description is
        // reported as kInvalidArgument, with its message on stderr, and not as kInternalError.
        try {
            model = std::make_shared<const zelu_emu::Model>(zelu_emu::load_model(options->model_path));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelu emulator: %s\n", e.what());
            return call.done(zelu_emu::kInvalidArgument);
        }
        auto created = std::make_shared<Context>(model);
        // A model may fail its own creation: its faults count this as call 1.
        if (auto fault = created->count_call("ZeluCreateContext")) return call.done(fault->result);
        ZeluContext h;
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            h = r.next++;
            // Registration comes last: a creation that failed earlier never enters the map, and
            // its half-made context is released when the local pointer goes out of scope.
            r.live.emplace(h, std::move(created));
        }
        *context = h;
        call.arg("context") = h;
        return call.done(0);
    });
}

int32_t ZeluDestroyContext(ZeluContext context) {
    return guarded([&] {
        Call call("ZeluDestroyContext", context);
        ZELU_EMU_PROLOGUE(call);
        // The generation is ended before the handle is removed. If shut_down refuses, as it does
        // with kBusy on the generation thread, the handle stays registered and the caller can
        // destroy it later from another thread.
        const int32_t result = call.context()->shut_down();
        if (result == 0) {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            // Erasing drops only the registry's reference. The call still holds one, so the
            // destructor of the context does not run while the registry lock is held.
            r.live.erase(context);
        }
        return call.done(result);
    });
}

int32_t ZeluGetNumInputs(ZeluContext context, int32_t* count) {
    return guarded([&] {
        Call call("ZeluGetNumInputs", context);
        ZELU_EMU_PROLOGUE(call);
        if (count == nullptr) return call.done(zelu_emu::kInvalidArgument);
        // The model may report a count that differs from its real list: two inputs with
        // counts.inputs set to 5 are reported as 5. Without that setting the length of the list is
        // used.
        const auto& m = call.context()->model();
        *count = m.reported_inputs.value_or(static_cast<int32_t>(m.inputs.size()));
        call.arg("count") = *count;
        return call.done(0);
    });
}

int32_t ZeluGetNumOutputs(ZeluContext context, int32_t* count) {
    return guarded([&] {
        Call call("ZeluGetNumOutputs", context);
        ZELU_EMU_PROLOGUE(call);
        if (count == nullptr) return call.done(zelu_emu::kInvalidArgument);
        const auto& m = call.context()->model();
        *count = m.reported_outputs.value_or(static_cast<int32_t>(m.outputs.size()));
        call.arg("count") = *count;
        return call.done(0);
    });
}

int32_t ZeluGetInputDesc(ZeluContext context, uint32_t index, ZeluTensorDesc* desc) {
    return describe("ZeluGetInputDesc", context, index, desc, true);
}

int32_t ZeluGetOutputDesc(ZeluContext context, uint32_t index, ZeluTensorDesc* desc) {
    return describe("ZeluGetOutputDesc", context, index, desc, false);
}

// The index and buffer are not recorded, only the call, its handle and its result.
int32_t ZeluSetInput(ZeluContext context, uint32_t, void*) { return unused_entry("ZeluSetInput", context); }

int32_t ZeluSetOutput(ZeluContext context, uint32_t index, void* buffer) {
    return guarded([&] {
        Call call("ZeluSetOutput", context);
        call.arg("index") = index;
        call.arg("buffer") = address(buffer);
        ZELU_EMU_PROLOGUE(call);
        return call.done(call.context()->set_output(index, buffer));
    });
}

int32_t ZeluInvoke(ZeluContext context) { return unused_entry("ZeluInvoke", context); }
int32_t ZeluWait(ZeluContext context) { return unused_entry("ZeluWait", context); }
int32_t ZeluGetProfilingData(ZeluContext context, void*) { return unused_entry("ZeluGetProfilingData", context); }
int32_t ZeluEnableProfiling(ZeluContext context) { return unused_entry("ZeluEnableProfiling", context); }
int32_t ZeluDisableProfiling(ZeluContext context) { return unused_entry("ZeluDisableProfiling", context); }

int32_t ZeluGetContextInfo(ZeluContext context, ZeluContextInfo* info) {
    return guarded([&] {
        Call call("ZeluGetContextInfo", context);
        ZELU_EMU_PROLOGUE(call);
        if (info == nullptr) return call.done(zelu_emu::kInvalidArgument);
        // A model without a type leaves the record as the caller prepared it.
        if (auto type = call.context()->model().model_type) info->model_type = *type;
        return call.done(0);
    });
}

int32_t ZeluGetTransformerModelInfo(ZeluContext context, ZeluTransformerModelInfo* info, int32_t request) {
    return guarded([&] {
        Call call("ZeluGetTransformerModelInfo", context);
        call.arg("request") = request;
        ZELU_EMU_PROLOGUE(call);
        if (info == nullptr) return call.done(zelu_emu::kInvalidArgument);
        // As with the model type, a model that sets no max_len leaves the caller's field untouched
        // while the call still succeeds.
        if (auto max_len = call.context()->model().max_len) info->max_len = *max_len;
        return call.done(0);
    });
}

int32_t ZeluSetTransformerOutputPredictionCallback(ZeluContext context, ZeluOutputPredictionCallback callback,
                                                   void* user_data) {
    return guarded([&] {
        Call call("ZeluSetTransformerOutputPredictionCallback", context);
        call.arg("callback") = address(reinterpret_cast<const void*>(callback));
        call.arg("user_data") = address(user_data);
        ZELU_EMU_PROLOGUE(call);
        call.context()->set_callback(callback, user_data);
        return call.done(0);
    });
}

int32_t ZeluHasTransformerMetadata(ZeluContext context) {
    return guarded([&] {
        Call call("ZeluHasTransformerMetadata", context);
        ZELU_EMU_PROLOGUE(call);
        // The result code itself is the answer: 0 when the model has metadata, 1 when it has none.
        // A 1 here does not mean a bad argument, although it equals kInvalidArgument.
        return call.done(call.context()->model().metadata ? 0 : 1);
    });
}

int32_t ZeluGetTransformerTokenizerTokensSize(ZeluContext context, const char* text, uint32_t length,
                                              int32_t special_flag, int32_t one, uint32_t* count) {
    return guarded([&] {
        Call call("ZeluGetTransformerTokenizerTokensSize", context);
        // The text is taken by its length, so it needs no terminator and may contain zero bytes.
        call.arg("text") = text ? json(std::string(text, length)) : json(nullptr);
        call.arg("length") = length;
        call.arg("special_flag") = special_flag;
        call.arg("one") = one;
        // A model fault can carry a false count to go with its error code. The prologue after this
        // block then returns the forced result, so the real tokenizing below is not run a second
        // time.
        const auto& fault = call.model_fault();
        if (fault && fault->count && count != nullptr && call.context() != nullptr) {
            // The text is still tokenized, so the ids call that follows has something to copy.
            call.context()->size_tokens(text, length, count);
            *count = *fault->count;
            call.arg("count") = *count;
        }
        ZELU_EMU_PROLOGUE(call);
        const int32_t result = call.context()->size_tokens(text, length, count);
        // The count is read back only after success, so a failing call with a null pointer is not
        // dereferenced here.
        if (result == 0) call.arg("count") = *count;
        return call.done(result);
    });
}

int32_t ZeluGetTransformerTokenizerTokens(ZeluContext context, int32_t* tokens, uint32_t bytes) {
    return guarded([&] {
        Call call("ZeluGetTransformerTokenizerTokens", context);
        call.arg("bytes") = bytes;
        // Set to an empty list first, so a call stopped by the prologue still has a tokens field
        // in its record.
        call.arg("tokens") = json::array();
        ZELU_EMU_PROLOGUE(call);
        std::vector<int32_t> written;
        const int32_t result = call.context()->take_tokens(tokens, bytes, &written);
        call.arg("tokens") = written;
        return call.done(result);
    });
}

int32_t ZeluSetInputTokens(ZeluContext context, const int32_t* tokens, uint32_t count) {
    return guarded([&] {
        Call call("ZeluSetInputTokens", context);
        // Copied before the fault check, so the record shows what the caller sent even when the
        // call is made to fail. The caller must really provide count readable ids.
        call.arg("tokens") = tokens ? json(std::vector<int32_t>(tokens, tokens + count)) : json(nullptr);
        call.arg("count") = count;
        ZELU_EMU_PROLOGUE(call);
        return call.done(call.context()->set_input_tokens(tokens, count));
    });
}

int32_t ZeluInvokeTransformer(ZeluContext context, uint32_t count) {
    return guarded([&] {
        Call call("ZeluInvokeTransformer", context);
        call.arg("count") = count;
        ZELU_EMU_PROLOGUE(call);
        // The count argument goes into the record only; the context is not told about it.
        return call.done(call.context()->invoke());
    });
}

int32_t ZeluWaitTransformer(ZeluContext context, int32_t* position) {
    return guarded([&] {
        Call call("ZeluWaitTransformer", context);
        // The position is both read and written, so its incoming value must be saved before the
        // wait overwrites it.
        call.arg("position_in") = position ? json(*position) : json(nullptr);
        auto report = [&](int32_t result) {
            call.arg("position") = position ? json(*position) : json(nullptr);
            return call.done(result);
        };
        // The shared prologue is spelled out by hand here because each return must go through
        // report, which also logs the position as it stands at the end.
        if (auto forced = call.fault()) {
            const auto& fault = call.model_fault();
            // A fault with a position imitates a delivery: the context first places the token, if
            // one is given, and then the position is stored for the caller, who still receives the
            // error code.
            if (fault && fault->position && position != nullptr && call.context() != nullptr) {
                call.context()->fake_delivery(*fault->position, fault->token);
                *position = *fault->position;
            }
            return report(*forced);
        }
        if (call.context() == nullptr) return report(zelu_emu::kUnknownContext);
        return report(call.context()->wait(position));
    });
}

int32_t ZeluGetTransformerTokenizerStringSize(ZeluContext context, uint32_t token, int32_t zero, uint32_t* size) {
    return guarded([&] {
        Call call("ZeluGetTransformerTokenizerStringSize", context);
        call.arg("token") = token;
        call.arg("zero") = zero;
        ZELU_EMU_PROLOGUE(call);
        const int32_t result = call.context()->size_string(token, size);
        if (result == 0) call.arg("size") = *size;
        return call.done(result);
    });
}

int32_t ZeluGetTransformerTokenizerString(ZeluContext context, char* text, uint32_t size) {
    return guarded([&] {
        Call call("ZeluGetTransformerTokenizerString", context);
        call.arg("size") = size;
        ZELU_EMU_PROLOGUE(call);
        std::string written;
        const int32_t result = call.context()->take_string(text, size, &written);
        // Unlike the token ids, the text is logged only on success, so a failed call has no text
        // field.
        if (result == 0) call.arg("text") = written;
        return call.done(result);
    });
}

int32_t ZeluResetTransformer(ZeluContext context) {
    return guarded([&] {
        Call call("ZeluResetTransformer", context);
        ZELU_EMU_PROLOGUE(call);
        return call.done(call.context()->reset());
    });
}

// The variant without this entry point exists to exercise the loader's missing-name path.
#ifndef ZELU_EMULATOR_WITHOUT_BREAK
int32_t ZeluBreakTransformer(ZeluContext context) {
    return guarded([&] {
        Call call("ZeluBreakTransformer", context);
        ZELU_EMU_PROLOGUE(call);
        // Interrupting gives no result of its own, so any live handle yields 0, whether or not a
        // generation was running.
        call.context()->interrupt();
        return call.done(0);
    });
}
#endif

const char* zelu_emu_calls_json(void) {
    try {
        return Recorder::instance().calls_json();
    } catch (...) {
        // A static literal, so a caller that parses the result still gets a valid, empty list.
        return "[]";
    }
}

void zelu_emu_clear_calls(void) {
    try {
        Recorder::instance().clear_calls();
    } catch (...) {
    }
}

int32_t zelu_emu_call_count(const char* entry_point) {
    try {
        return entry_point ? Recorder::instance().call_count(entry_point) : 0;
    } catch (...) {
        // These controls return 0 on an exception and do not go through guarded, whose 99 would
        // look like a real count.
        return 0;
    }
}

void zelu_emu_inject_fault(const char* entry_point, int32_t nth_call, int32_t result) {
    try {
        if (entry_point) Recorder::instance().inject_fault(entry_point, nth_call, result);
    } catch (...) {
    }
}

void zelu_emu_clear_faults(void) {
    try {
        Recorder::instance().clear_faults();
    } catch (...) {
    }
}

int32_t zelu_emu_live_contexts(void) {
    try {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Counts handles that were created and not yet successfully destroyed, which lets a test
        // check for leaked contexts.
        return static_cast<int32_t>(r.live.size());
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
