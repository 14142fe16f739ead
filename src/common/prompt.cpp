// Chat prompts per model family. The runtime keeps the conversation's attention state,
// so a prompt holds only what is new this turn: an opening on the first turn or a joiner
// on later ones, the user turn, and the header that opens the assistant's reply.
#include "common/prompt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iomanip>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "common/family.h"
#include "kovran.h"
#include "log/last_error.h"
#include "log/log.h"

namespace {

using kovran::FamilyTraits;
using kovran::PromptLayout;

// The bool is read as a byte: the flag lives in a plain record, and any nonzero byte
// there opens the conversation. Loading a bool that holds 2 would be undefined.
bool is_first_turn(const bool* flag) { return *reinterpret_cast<const unsigned char*>(flag) != 0; }

std::string todays_date_block() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form: instances on other threads may build prompts at the same time.
    const bool known = now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr;
    return kovran::llama_date_block(known ? &local : nullptr);
}

std::string build_builtin(const std::string& user_text, bool first_turn, const PromptLayout& layout,
                          int32_t enable_thinking) {
    std::string text;
    if (!first_turn) {
        text = layout.joiner;
    } else {
        text = layout.opening;
        if (layout.dated) text += todays_date_block();
        text += layout.opening_end;
    }
    text += layout.before_user;
    text += user_text;
    text += enable_thinking && layout.after_user_thinking != nullptr ? layout.after_user_thinking : layout.after_user;
    return text;
}

int32_t null_argument(const char* name) {
    return kovran::fail_argument(name, "NULL", "a pointer to the caller's storage");
}

int32_t prompt_failure(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return kovran::fail(KOVRAN_ERR_OUT_OF_MEMORY, "memory ran out while building the prompt");
    }
    return kovran::fail(KOVRAN_ERR_INTERNAL, "building the prompt failed: %s", e.what());
}

int32_t prompt_failure() { return kovran::fail(KOVRAN_ERR_INTERNAL, "building the prompt failed"); }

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

namespace {

const char* after_user_of(const PromptLayout& layout, bool thinking) {
    return thinking && layout.after_user_thinking != nullptr ? layout.after_user_thinking : layout.after_user;
}

const char* joiner_of(const PromptStyle& style) { return style.family != nullptr ? style.family->layout.joiner : ""; }

}  // namespace

bool render_opening(const PromptStyle& style, std::string* out) {
    if (style.custom) {
        *out += style.system ? style.system : "";
        return true;
    }
    if (style.family == nullptr) return false;
    const PromptLayout& layout = style.family->layout;
    // A family whose prompt never changes opens with what every later turn starts with.
    if (!layout.reads_first_turn) {
        *out += layout.joiner;
        return true;
    }
    *out += layout.opening;
    if (layout.dated) *out += todays_date_block();
    *out += layout.opening_end;
    return true;
}

bool render_new_turn(const PromptStyle& style, const std::string& user, bool thinking, std::string* out) {
    if (style.custom) {
        *out += style.prefix ? style.prefix : "";
        *out += user;
        *out += style.suffix ? style.suffix : "";
        return true;
    }
    if (style.family == nullptr) return false;
    const PromptLayout& layout = style.family->layout;
    *out += layout.before_user;
    *out += user;
    *out += after_user_of(layout, thinking);
    return true;
}

bool render_recorded_turn(const PromptStyle& style, const std::string& user, const std::string& reply, bool thinking,
                          std::string* out) {
    if (!render_new_turn(style, user, thinking, out)) return false;
    *out += reply;
    *out += joiner_of(style);
    return true;
}

}  // namespace kovran

extern "C" {

KOVRAN_API int32_t common_build_prompt(std::string user_text, bool* first_turn, std::string* prompt,
                                       int32_t model_type, int32_t enable_thinking) {
    const FamilyTraits* family = kovran::family_traits(model_type);
    if (family == nullptr) {
        std::fputs(kovran::kUnknownFamilyNotice, stdout);
        std::fputs("\n", stdout);
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT,
                            "model_type: %d is not allowed: a family of the catalogue, 0 to %d",
                            static_cast<int>(model_type), static_cast<int>(kovran::kFamilyCount - 1));
    }
    if (first_turn == nullptr || prompt == nullptr) return null_argument(first_turn == nullptr ? "first_turn" : "prompt");
    try {
        const PromptLayout& layout = family->layout;
        const bool opening = layout.reads_first_turn && is_first_turn(first_turn);
        std::string text = build_builtin(user_text, opening, layout, enable_thinking);
        *first_turn = false;
        *prompt = std::move(text);
        return 0;
    } catch (const std::exception& e) {
        KLOGE("building the prompt failed: %s\n", e.what());
        return prompt_failure(e);
    } catch (...) {
        return prompt_failure();
    }
}

KOVRAN_API int32_t common_build_prompt_use_customer(std::string user_text, const char* system, const char* prefix,
                                                    const char* suffix, bool* first_turn, std::string* prompt,
                                                    int32_t model_type) {
    if (first_turn == nullptr || prompt == nullptr) return null_argument(first_turn == nullptr ? "first_turn" : "prompt");
    try {
        const bool opening = is_first_turn(first_turn);
        // The template replaces every family marker except the later-turn joiner; anything
        // the model needs at the very start must come with the system text.
        const FamilyTraits* family = kovran::family_traits(model_type);
        std::string text = opening ? (system ? system : "") : family != nullptr ? family->layout.joiner : "";
        if (prefix) text += prefix;
        text += user_text;
        if (suffix) text += suffix;
        if (opening) *first_turn = false;
        *prompt = std::move(text);
        return 0;
    } catch (const std::exception& e) {
        KLOGE("building the custom prompt failed: %s\n", e.what());
        return prompt_failure(e);
    } catch (...) {
        return prompt_failure();
    }
}

}  // extern "C"
