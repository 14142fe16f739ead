// Model families: the one place that knows what sets one family apart from another. The
// catalogue functions, the prompt builders and the turn read a family's traits row; none
// of them switches on a family code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovran {

// The codes the runtime reports in ZeluContextInfo and callers see in the catalogue.
enum class Family : int32_t {
    deepseek = 0,
    gemma,
    gemma3,
    llama,
    qwen,
    tiny_llama,
    tiny_llama_v0_4,
    phi_1_5,
    phi_2,
    minicpm4,
};
constexpr int32_t kFamilyCount = 10;

constexpr int32_t code_of(Family family) { return static_cast<int32_t>(family); }

// The pieces of a built-in prompt: [opening or joiner] before_user <user text> after_user.
// Texts are the families' own markers, byte for byte.
struct PromptLayout {
    // First turn. A dated opening ("llama") is opening, today's date block, opening_end.
    const char* opening;
    bool dated;
    const char* opening_end;
    // Every later turn; also written before the prefix of a custom template.
    const char* joiner;
    // Families whose prompt is the same on every turn never read the first-turn flag.
    bool reads_first_turn;
    const char* before_user;
    const char* after_user;
    // Replaces after_user when the caller allows a thinking section; null: no difference.
    const char* after_user_thinking;
};

// A fixed run of generated tokens that ends the turn although none of them is an end
// token: "tiny_llama" may spell its end-of-turn marker out as ordinary tokens.
struct StopSequence {
    const int64_t* ids;
    size_t length;  // 0: the family has none
};

struct FamilyTraits {
    Family family;
    const char* name;  // as logged and returned by common_get_model_type_string
    uint32_t eos_token;
    uint32_t eot_token;
    // The prompt is tokenized with the tokenizer's special-token parsing on ("gemma" and
    // "gemma3" ask for it off).
    bool special_tokens;
    StopSequence stop_sequence;
    // Put in front of the first piece of a turn when the caller allows a thinking
    // section; null for families without one.
    const char* thinking_prefix;
    PromptLayout layout;
    // The markers that open and close a thinking section in the model's output; null for
    // families without one.
    const char* thinking_open = nullptr;
    const char* thinking_close = nullptr;
};

// The traits of a family code, or null for a code outside the catalogue (compared
// unsigned, so negative codes are outside too).
const FamilyTraits* family_traits(int32_t code);

inline const FamilyTraits& family_traits(Family family) { return *family_traits(code_of(family)); }

// The traits of a code, or for a code outside the catalogue (a custom template still runs
// turns for one) a neutral row: name "Unknown", no end tokens, special tokens on, no stop
// sequence, no thinking prefix, no joiner, empty layout.
const FamilyTraits& family_traits_or_unknown(int32_t code);

// Written to standard output, without a line end, by common_get_EOS_EOT for a code outside
// the catalogue; common_build_prompt writes it followed by "\n". Part of the contract:
// callers and tools may look for this exact text.
inline constexpr char kUnknownFamilyNotice[] = "this type of LLM model is not support!";

}  // namespace kovran
