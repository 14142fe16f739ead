// Whole chat turns through the runtime emulator, with the runtime's answers drawn from
// the fuzz input: the model's identity, tensor counts and sizes, the logits record, token
// texts, and faults in any entry point (any result, odd positions, tokens and counts),
// with any sampling parameters and run options, template changes, resets and breaks from
// the callback, restored histories, the keep-recent policy, the thinking options and response formats (fixed
// ones and random texts). Checks what every caller
// relies on: results 0 or 1, callback states that end with at most one final state
// matching the result, pieces of at most 127 bytes, a cleared conversation after failures,
// a transcript that holds what the callback received, prompts the runtime takes without
// overflowing under keep-recent, a formatted reply that is a prefix of its format's language
// and whole where the report says so, and every context destroyed at the end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/instance.h"
#include "common/family.h"
#include "common/format/format.h"
#include "common/format/schema.h"
#include "fuzz_input.h"
#include "kovran.h"
#include "zelu_emulator.h"

using kovran::code_of;
using kovran::Family;
using kovran::kFamilyCount;

namespace {

using json = nlohmann::json;
using kovran_fuzz::Input;

constexpr int32_t kVocab = 128;  // holds gemma's end-of-turn id 107

const char* const kEntryPoints[] = {
    "ZeluCreateContext",
    "ZeluDestroyContext",
    "ZeluGetNumInputs",
    "ZeluGetNumOutputs",
    "ZeluGetInputDesc",
    "ZeluGetOutputDesc",
    "ZeluSetOutput",
    "ZeluGetContextInfo",
    "ZeluGetTransformerModelInfo",
    "ZeluSetTransformerOutputPredictionCallback",
    "ZeluHasTransformerMetadata",
    "ZeluGetTransformerTokenizerTokensSize",
    "ZeluGetTransformerTokenizerTokens",
    "ZeluSetInputTokens",
    "ZeluInvokeTransformer",
    "ZeluWaitTransformer",
    "ZeluGetTransformerTokenizerStringSize",
    "ZeluGetTransformerTokenizerString",
    "ZeluResetTransformer",
    "ZeluBreakTransformer",
};

int32_t pick(Input& in, std::initializer_list<int32_t> table) {
    const uint8_t b = in.byte();
    if (b < table.size()) return *(table.begin() + b);
    return b < 250 ? *(table.begin() + b % table.size()) : in.pod<int32_t>();
}

float pick_float(Input& in) {
    static const float kSpecial[] = {0.0f, 1.0f, 0.5f, 0.9f, 2.0f, -1.0f,
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::max()};
    const uint8_t b = in.byte();
    return b < 250 ? kSpecial[b % 10] : in.pod<float>();
}

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

json model_from(Input& in) {
    json tokens = json::array({"<unk>", "<s>", "</s>", "Hello", " world", "!", "Hi", " "});
    for (int i = static_cast<int>(tokens.size()); i < kVocab; ++i) tokens.push_back("t" + std::to_string(i));
    // Pieces of JSON, so that formatted replies get somewhere.
    const char* const kJson[] = {"{", "}", "\"", ":", ",", "[", "]", "0", "1", "a", "true", "null", "\"a\":", "-", "Hi\"", "\"Hello\""};
    for (size_t i = 0; i < sizeof kJson / sizeof kJson[0]; ++i) tokens[100 + i] = kJson[i];
    const int32_t input_length = pick(in, {64, 256, 16, 1, 0, -1});
    // Output sizes stay small: each becomes a heap buffer of about the same size.
    const int32_t output_size = pick(in, {8 * 256, 8 * 64, 8, 0, -1, 65536});
    json model = {
        {"model_type", pick(in, {code_of(Family::tiny_llama), code_of(Family::qwen), code_of(Family::gemma),
                                 code_of(Family::gemma3), code_of(Family::deepseek), code_of(Family::llama),
                                 code_of(Family::tiny_llama_v0_4), code_of(Family::phi_1_5), code_of(Family::phi_2),
                                 code_of(Family::minicpm4), kFamilyCount, -1})},
        {"max_len", pick(in, {256, 64, 16, 0, -1, std::numeric_limits<int32_t>::max()})},
        {"inputs", {{{"type", code_of(ZeluDataType::i32)}, {"shape", {1, 1, 1, input_length}}, {"size", 4 * 64}}}},
        {"outputs", {{{"type", code_of(ZeluDataType::i64)}, {"shape", {1, 1, 1, 64}}, {"size", output_size}}}},
        {"logits", {{"type", pick(in, {code_of(ZeluDataType::fp32), code_of(ZeluDataType::fp16),
                                      code_of(ZeluDataType::fp32), code_of(ZeluDataType::i32),
                                      code_of(ZeluDataType::u8)})},
                    {"rows", pick(in, {1, 2, 0, 3})}}},
        {"vocab", {{"tokens", tokens}, {"unknown", 0}}},
    };
    const uint8_t shape = in.byte();
    if (shape & 1) model["counts"]["inputs"] = pick(in, {0, -1, 2, 65, std::numeric_limits<int32_t>::max()});
    if (shape & 2) model["counts"]["outputs"] = pick(in, {0, -1, 2, 65, std::numeric_limits<int32_t>::max()});
    if (shape & 4) model["logits"]["vocab_size"] = pick(in, {0, -3, 8, 1});
    if (shape & 8) {
        json overrides = json::array();
        const uint8_t steps = in.byte() % 4;
        for (uint8_t i = 0; i < steps; ++i) {
            static const char* const kFills[] = {"nan", "-inf", "inf"};
            overrides.push_back({{"step", 1 + in.byte() % 6}, {"fill", kFills[in.byte() % 3]}});
        }
        model["logits"]["overrides"] = overrides;
    }
    model["generator"] = {{"mode", "script"}, {"lookahead", in.byte() % 3}};
    json turns = json::array();
    const uint8_t scripts = 1 + in.byte() % 2;
    for (uint8_t t = 0; t < scripts; ++t) {
        json ids = json::array();
        const uint8_t length = in.byte() % 10;
        for (uint8_t i = 0; i < length; ++i) ids.push_back(in.byte() % kVocab);
        turns.push_back(ids);
    }
    model["generator"]["turns"] = turns;
    json texts = json::object();
    const uint8_t odd_texts = in.byte() % 4;
    for (uint8_t i = 0; i < odd_texts; ++i) {
        const int32_t id = in.byte() % kVocab;
        texts[std::to_string(id)] = {{"hex", hex_of(in.bytes(300))}, {"terminated", in.flag()}};
    }
    model["texts"] = texts;
    json faults = json::array();
    const uint8_t fault_count = in.byte() % 5;
    for (uint8_t i = 0; i < fault_count; ++i) {
        const std::string fn = kEntryPoints[in.byte() % (sizeof kEntryPoints / sizeof kEntryPoints[0])];
        int32_t result = pick(in, {7, 0, 13, 1, 4, -1});
        // A context "created" or "destroyed" with success but without the work is a runtime
        // that loses track of its own contexts; the library cannot be held to that.
        if (result == 0 && (fn == "ZeluCreateContext" || fn == "ZeluDestroyContext")) result = 7;
        json f = {{"fn", fn}, {"call", 1 + in.byte() % 8}, {"result", result}};
        const uint8_t extra = in.byte();
        if (extra & 1) f["position"] = pick(in, {1, 2, 0, -1, 64, 65, 513, std::numeric_limits<int32_t>::min()});
        if (extra & 2) f["token"] = in.pod<int64_t>();
        if (extra & 4) f["count"] = static_cast<uint32_t>(pick(in, {0, 1, 1000, -1, std::numeric_limits<int32_t>::max()}));
        faults.push_back(f);
    }
    model["faults"] = faults;
    return model;
}

struct Turn {
    std::vector<int32_t> states;
    std::string text;  // every piece, in order
    bool bad = false;
    vyr_llm_handle handle = nullptr;
    int32_t break_after = -1;
    int32_t pieces = 0;
};

extern "C" void on_token(const vyr_llm_result* result, void* user_data, int32_t state) {
    auto* turn = static_cast<Turn*>(user_data);
    FUZZ_CHECK(turn != nullptr && result != nullptr && result->text != nullptr);
    FUZZ_CHECK(std::memchr(result->text, '\0', 128) != nullptr);
    FUZZ_CHECK(turn->states.empty() || turn->states.back() == VYR_LLM_STATE_RUNNING);
    turn->states.push_back(state);
    // The transcript keeps the answer's pieces (all of them without thinking options).
    if (state == VYR_LLM_STATE_RUNNING && kovran_piece_channel(turn->handle) == KOVRAN_CHANNEL_ANSWER) {
        turn->text += result->text;
    }
    if (state == VYR_LLM_STATE_RUNNING && ++turn->pieces == turn->break_after) vyr_llm_break(turn->handle);
}

// A format from the input: a fixed one that replies can meet, or any text at all. Returns
// the grammar the library compiled, or null when none applies.
std::shared_ptr<const kovran::FormatGrammar> set_format(Input& in, vyr_llm_handle handle) {
    static const char* const kGrammars[] = {
        "root ::= [a-z ]+",
        "root ::= \"Hello\" (\" world\")* \"!\"",
        "root ::= [^<]{1,20}",
        "root ::= (\"Hi\" | \" \" | t)* \"!\"\nt ::= \"t\" [0-9]+",
    };
    static const char* const kSchemas[] = {
        R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]})",
        R"({"type": "array", "items": {"enum": ["Hello", "Hi"]}, "maxItems": 3})",
    };
    const int32_t kind = pick(in, {KOVRAN_FORMAT_GRAMMAR, KOVRAN_FORMAT_JSON, KOVRAN_FORMAT_JSON_SCHEMA, KOVRAN_FORMAT_TEXT});
    const int32_t whitespace = kind == KOVRAN_FORMAT_GRAMMAR ? 0 : pick(in, {0, 1, 0, 1, 2});
    std::string text;
    const uint8_t choice = in.byte();
    if (kind == KOVRAN_FORMAT_GRAMMAR) text = choice < 200 ? kGrammars[choice % 4] : in.text(200);
    if (kind == KOVRAN_FORMAT_JSON_SCHEMA) text = choice < 200 ? kSchemas[choice % 2] : in.text(200);
    const bool takes_text = kind == KOVRAN_FORMAT_GRAMMAR || kind == KOVRAN_FORMAT_JSON_SCHEMA;
    const kovran_response_format format{sizeof(kovran_response_format), kind, takes_text ? text.c_str() : nullptr,
                                        whitespace, 0};
    const int32_t set = kovran_set_response_format(handle, &format);
    FUZZ_CHECK(set == 0 || kovran_last_error_code() == KOVRAN_ERR_INVALID_ARGUMENT ||
               kovran_last_error_code() == KOVRAN_ERR_INVALID_FORMAT);
    FUZZ_CHECK(set == 0 || kovran_last_error()[0] != '\0');
    if (set != 0 || kind == KOVRAN_FORMAT_TEXT) return nullptr;
    // The same grammar again, for checking replies independently of the instance's matcher.
    const kovran::JsonWhitespace ws = whitespace == 1 ? kovran::JsonWhitespace::flexible : kovran::JsonWhitespace::compact;
    std::string grammar = kind == KOVRAN_FORMAT_JSON ? kovran::any_json_object_grammar(ws) : text;
    std::string error;
    if (kind == KOVRAN_FORMAT_JSON_SCHEMA) FUZZ_CHECK(kovran::json_schema_grammar(text, ws, &grammar, &error));
    std::shared_ptr<const kovran::FormatGrammar> compiled = kovran::compile_grammar(grammar, &error);
    FUZZ_CHECK(compiled != nullptr);
    return compiled;
}

std::string model_path() {
    static const std::string path = "/tmp/kovran_fuzz_turn_" + std::to_string(getpid()) + ".json";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        kovran_log_set_level(KOVRAN_LOG_DEBUG);
        return true;
    }();
    (void)once;
    Input in(data, size);
    zelu_emu_clear_calls();
    const int32_t live = zelu_emu_live_contexts();

    // A destroy that the runtime fails leaves its context alive; the library has called it
    // and can do no more, so that one context may outlive the instance.
    bool destroy_fails = false;
    {
        const json model = model_from(in);
        for (const json& f : model["faults"]) destroy_fails |= f["fn"] == "ZeluDestroyContext";
        std::ofstream out(model_path(), std::ios::trunc);
        out << model.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    auto contexts_released = [&] {
        const int32_t now = zelu_emu_live_contexts();
        return now == live || (destroy_fails && now == live + 1);
    };
    vyr_llm_param param{};
    const std::string path = model_path();
    param.model_path = path.c_str();
    param.sampling_mode = pick(in, {0, 1, 2, 3, -1});
    param.top_k = pick(in, {0, 3, 40, -1, 300});
    param.top_p = pick_float(in);
    param.temperature = pick_float(in);
    param.repeat_penalty = pick_float(in);

    vyr_llm_handle handle = nullptr;
    const int32_t init = vyr_llm_init(&handle, &param, in.flag() ? nullptr : on_token);
    FUZZ_CHECK(init == 0 || init == 1);
    if (init != 0) {
        FUZZ_CHECK(contexts_released());
        return 0;
    }

    // A runtime that fails calls, or misreports its tensor counts (so the library never sees
    // the input length), may refuse a prompt however the library sizes it.
    const json described = json::parse(std::ifstream(model_path()));
    const bool faults = !described["faults"].empty() || described.contains("counts");
    const uint8_t conversation = in.byte();
    bool keep_recent = false;
    if (conversation & 1) {
        const kovran_context_policy policy{sizeof(kovran_context_policy), KOVRAN_CONTEXT_KEEP_RECENT,
                                           pick(in, {0, 1, 8, 40, 255})};
        const int32_t set = kovran_set_context_policy(handle, &policy);
        FUZZ_CHECK(set == 0 || kovran_last_error_code() == KOVRAN_ERR_INVALID_ARGUMENT);
        keep_recent = set == 0;
    }
    if (conversation & 4) {
        // Any thinking mode and budget, with the family's markers or a pair of the input's.
        const std::string open = in.text(8), close = in.text(8);
        const bool own = in.flag();
        const kovran_thinking_options thinking{sizeof(kovran_thinking_options), pick(in, {0, 1, 2, 3}),
                                               pick(in, {0, 1, 2, 5, -1}), 0, own ? open.c_str() : nullptr,
                                               own ? close.c_str() : nullptr};
        const int32_t set = kovran_set_thinking(handle, &thinking);
        FUZZ_CHECK(set == 0 || kovran_last_error_code() == KOVRAN_ERR_INVALID_ARGUMENT);
    }
    std::shared_ptr<const kovran::FormatGrammar> format;
    if (conversation & 8) format = set_format(in, handle);
    // Where the delivered bytes are the generated ones, a formatted reply can be checked:
    // every wait reports the handler's own token, no text is cut at the piece limit, and
    // no thinking mode routes pieces elsewhere.
    bool checkable = handle->controls.thinking.mode == KOVRAN_THINKING_INLINE;
    for (const json& f : described["faults"]) checkable &= f["fn"] != "ZeluWaitTransformer";
    for (const auto& t : described["texts"].items()) {
        checkable &= t.value()["hex"].get<std::string>().size() <= 2 * VYR_LLM_TOKEN_TEXT_MAX;
    }
    if (conversation & 2) {
        // A history of any shape: the library takes the valid ones whole and refuses the rest
        // without a change.
        std::vector<std::string> texts;
        const uint8_t count = in.byte() % 9;
        for (uint8_t i = 0; i < count; ++i) texts.push_back(in.text(120));
        std::vector<kovran_message> messages;
        for (uint8_t i = 0; i < count; ++i) {
            const int32_t role = (in.byte() & 7) == 0 ? 1 - i % 2 : i % 2;
            messages.push_back({role, static_cast<int32_t>(std::strlen(texts[i].c_str())), texts[i].c_str()});
        }
        int32_t before = -1, after = -1;
        FUZZ_CHECK(kovran_get_history(handle, nullptr, 0, &before) == 0);
        const int32_t restored = kovran_restore_history(handle, messages.data(), count);
        FUZZ_CHECK(kovran_get_history(handle, nullptr, 0, &after) == 0);
        FUZZ_CHECK(restored == 0 ? after == count : after == before);
    }

    const uint8_t turns = 1 + in.byte() % 3;
    for (uint8_t t = 0; t < turns; ++t) {
        const uint8_t action = in.byte();
        if (action & 1) vyr_llm_reset(handle);
        if (action & 2) {
            const std::string system = in.text(300), prefix = in.text(40), suffix = in.text(40);
            vyr_llm_set_chat_template(handle, system.c_str(), prefix.c_str(), suffix.c_str());
        }
        if (action & 4) vyr_llm_break(handle);
        const std::string text = in.text(512);
        const vyr_llm_input input{(action & 0x80) ? in.pod<int32_t>() : VYR_LLM_INPUT_TEXT, text.c_str()};
        const vyr_llm_run_option option{0, (action & 8) ? 1 : 0, (action & 16) ? 1 : 0};
        Turn turn;
        turn.handle = handle;
        turn.break_after = (action & 32) ? in.byte() % 6 : -1;

        const int32_t result = vyr_llm_run(handle, &input, &option, &turn);
        FUZZ_CHECK(result == 0 || result == 1);
        if (!turn.states.empty()) {
            const int32_t last = turn.states.back();
            if (last == VYR_LLM_STATE_ERROR) FUZZ_CHECK(result == 1);
            if (last == VYR_LLM_STATE_FINISHED) FUZZ_CHECK(result == 0);
            if (last == VYR_LLM_STATE_RUNNING) FUZZ_CHECK(result == 0);  // stopped at the input length
            // Once generation started, a failure or a turn not kept leaves a fresh conversation.
            if (result == 1 || option.keep_history == 0) {
                FUZZ_CHECK(handle->history_len == 0 && handle->first_turn);
            }
            int32_t count = -1;
            FUZZ_CHECK(kovran_get_history(handle, nullptr, 0, &count) == 0);
            if (result == 1 || option.keep_history == 0) FUZZ_CHECK(count == 0);
            // A formatted reply is a prefix of the format's language, and whole exactly where
            // the report says so.
            if (format != nullptr && checkable) {
                kovran::FormatMatcher matcher(format, std::make_shared<const kovran::FormatVocabulary>(
                                                          std::vector<std::string>(1), std::vector<int32_t>{}));
                kovran_turn_report report{};
                report.struct_size = sizeof report;
                FUZZ_CHECK(kovran_get_turn_report(handle, &report) == 0);
                if (report.end_reason != KOVRAN_END_CONTEXT_FULL) {
                    FUZZ_CHECK(matcher.advance_bytes(turn.text));
                    // An end token may also end a reply that is not whole: the library's own,
                    // where nothing in the row can follow (a vocabulary without the format's
                    // bytes, a row selection cannot read).
                    FUZZ_CHECK((report.format_complete != 0) == matcher.complete());
                }
            }
            // A turn that finished is the transcript's last: what the user said, what the
            // callback received.
            if (last == VYR_LLM_STATE_FINISHED && option.keep_history != 0) {
                std::vector<kovran_message> messages(static_cast<size_t>(count));
                FUZZ_CHECK(count >= 2 && kovran_get_history(handle, messages.data(), count, &count) == 0);
                FUZZ_CHECK(std::string(messages[count - 2].text) == text.c_str());
                FUZZ_CHECK(std::string(messages[count - 1].text, messages[count - 1].text_bytes) == turn.text);
            }
        }
    }
    // Under keep-recent the runtime is never handed more than its window holds.
    if (keep_recent && !faults) {
        const json calls = json::parse(zelu_emu_calls_json());
        for (const json& call : calls) {
            if (call["fn"] == "ZeluSetInputTokens") FUZZ_CHECK(call["result"] == 0);
        }
    }

    int32_t uninit = vyr_llm_uninit(handle);
    // A refused destruction keeps the instance for a retry; a fault fires once only.
    for (int attempt = 0; uninit != 0 && attempt < 8; ++attempt) uninit = vyr_llm_uninit(handle);
    FUZZ_CHECK(uninit == 0);
    FUZZ_CHECK(contexts_released());
    return 0;
}
