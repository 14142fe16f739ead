// Chat prompts per model family. The runtime keeps the conversation's attention state,
// so a prompt holds only what is new this turn: an opening on the first turn or a joiner
// on later ones, the user turn, and the header that opens the assistant's reply.
#include "common/prompt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include "kovran.h"
#include "log/log.h"

namespace {

enum ModelType : uint32_t {
    kDeepseek = 0,
    kGemma = 1,
    kGemma3 = 2,
    kLlama = 3,
    kQwen = 4,
    kTinyLlama = 5,
    kTinyLlamaV04 = 6,
    kPhi15 = 7,
    kPhi2 = 8,
    kMinicpm4 = 9,
    kModelTypeCount = 10,
};

// Markers are the families' own tokens, byte for byte. The deepseek bars are U+FF5C and
// its word separators U+2581; the minicpm4 markers have no bars at all.
struct Layout {
    const char* preamble;  // first turn
    const char* joiner;    // every later turn
    const char* before_user;
    const char* after_user;
};

const char kDeepseekThinking[] = "<｜Assistant｜>\n";
const char kDeepseekNoThinking[] = "<｜Assistant｜>please don't include <think> tags in your answers\n";
const char kLlamaSystemOpen[] = "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n";
const char kLlamaSystemClose[] = "<|eot_id|>";

const Layout kLayouts[kModelTypeCount] = {
    // deepseek: the reply header depends on the thinking flag, see build_builtin().
    {"<｜begin▁of▁sentence｜>", "", "<｜User｜>", nullptr},
    {"<bos>", "<end_of_turn>\n", "<start_of_turn>user\n", "<end_of_turn>\n<start_of_turn>model\n"},
    {"<bos>", "<end_of_turn>\n", "<start_of_turn>user\n", "<end_of_turn>\n<start_of_turn>model\n"},
    // llama: the preamble is the dated system message, see build_builtin(). Its joiner
    // is "<|end_header_id|>\n\n", deliberately not an end-of-turn marker.
    {nullptr, "<|end_header_id|>\n\n", "<|start_header_id|>user<|end_header_id|>\n\n",
     "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
    {"<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n", "<|im_end|>\n", "<|im_start|>user\n",
     "<|im_end|>\n<|im_start|>assistant\n"},
    {"<|im_start|>system\nYou are a friendly chatbot.<|im_end|>\n", "<|im_end|>\n", "<|im_start|>user\n",
     "<|im_end|>\n<|im_start|>assistant\n"},
    {"<s>", "<|im_end|>\n", "<|im_start|>user\n", "<|im_end|>\n<|im_start|>assistant\n"},
    {"", "", "", "\nAnswer:"},
    {"", "", "Instruct: ", "\nOutput:"},
    {"", "<im_end>\n", "<im_start>user\n", "<im_end>\n"},
};

// The bool is read as a byte: the flag lives in a plain record, and any nonzero byte
// there opens the conversation. Loading a bool that holds 2 would be undefined.
bool is_first_turn(const bool* flag) { return *reinterpret_cast<const unsigned char*>(flag) != 0; }

const char* joiner_for(int32_t model_type) {
    const uint32_t index = static_cast<uint32_t>(model_type);
    return index < kModelTypeCount ? kLayouts[index].joiner : "";
}

std::string todays_date_block() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form: instances on other threads may build prompts at the same time.
    const bool known = now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr;
    return kovran::llama_date_block(known ? &local : nullptr);
}

std::string build_builtin(const std::string& user_text, bool first_turn, uint32_t model_type,
                          int32_t enable_thinking) {
    const Layout& layout = kLayouts[model_type];
    std::string text;
    if (!first_turn) {
        text = layout.joiner;
    } else if (model_type == kLlama) {
        text = kLlamaSystemOpen;
        text += todays_date_block();
        text += kLlamaSystemClose;
    } else {
        text = layout.preamble;
    }
    text += layout.before_user;
    text += user_text;
    if (model_type == kDeepseek) {
        text += enable_thinking ? kDeepseekThinking : kDeepseekNoThinking;
    } else {
        text += layout.after_user;
    }
    return text;
}

}  // namespace

namespace kovran {

std::string llama_date_block(const std::tm* date) {
    std::ostringstream out;  // takes the global locale for the month name
    out << "Cutting Knowledge Date: December 2023\n";
    if (date != nullptr) {
        // The day as plain digits whatever the locale; only the month name is localised.
        out << "Today Date: " << std::to_string(date->tm_mday) << ' ' << std::put_time(date, "%b %Y") << '\n';
    }
    out << '\n';
    return out.str();
}

}  // namespace kovran

extern "C" {

KOVRAN_API int32_t common_build_prompt(std::string user_text, bool* first_turn, std::string* prompt,
                                       int32_t model_type, int32_t enable_thinking) {
    const uint32_t type = static_cast<uint32_t>(model_type);
    if (type >= kModelTypeCount) {
        std::fputs("this type of LLM model is not support!\n", stdout);
        return 1;
    }
    if (first_turn == nullptr || prompt == nullptr) return 1;
    try {
        // phi_1_5 and phi_2 look the same on every turn, so their flag is never read.
        const bool opening = type != kPhi15 && type != kPhi2 && is_first_turn(first_turn);
        std::string text = build_builtin(user_text, opening, type, enable_thinking);
        *first_turn = false;
        *prompt = std::move(text);
        return 0;
    } catch (const std::exception& e) {
        KLOGE("building the prompt failed: %s\n", e.what());
        return 1;
    } catch (...) {
        return 1;
    }
}

KOVRAN_API int32_t common_build_prompt_use_customer(std::string user_text, const char* system, const char* prefix,
                                                    const char* suffix, bool* first_turn, std::string* prompt,
                                                    int32_t model_type) {
    if (first_turn == nullptr || prompt == nullptr) return 1;
    try {
        const bool opening = is_first_turn(first_turn);
        // The template replaces every family marker except the later-turn joiner; anything
        // the model needs at the very start must come with the system text.
        std::string text = opening ? (system ? system : "") : joiner_for(model_type);
        if (prefix) text += prefix;
        text += user_text;
        if (suffix) text += suffix;
        if (opening) *first_turn = false;
        *prompt = std::move(text);
        return 0;
    } catch (const std::exception& e) {
        KLOGE("building the custom prompt failed: %s\n", e.what());
        return 1;
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
