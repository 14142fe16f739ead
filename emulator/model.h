// The model description that the emulator loads from the path given to ZeluCreateContext.
// docs/emulator-model.md documents the JSON format; this is its parsed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelu_emu {

struct TensorSpec {
    int32_t type = 0;
    int32_t shape[4] = {0, 0, 0, 0};
    int32_t size = 0;
};

// Replaces logits of one step of a generation, after the generator has placed its own.
struct LogitOverride {
    int64_t turn = -1;  // invoke index within the context; -1 matches every turn
    int32_t step = 0;   // 1-based decoding step within the generation
    int32_t row = -1;   // row of the record; negative counts from the last
    std::optional<float> fill;
    std::vector<std::pair<int32_t, float>> values;
};

// A call of an entry point on a context made from this model that fails on purpose.
struct FaultSpec {
    std::string fn;
    int32_t call = 0;  // 1-based count of that entry point's calls on the context
    int32_t result = 0;
    std::optional<int32_t> position;  // ZeluWaitTransformer: the position it reports
    std::optional<int64_t> token;     // ZeluWaitTransformer: the id it writes at that position
    std::optional<uint32_t> count;    // ZeluGetTransformerTokenizerTokensSize: the count it reports
};

// Bytes that ZeluGetTransformerTokenizerString hands out for one token.
struct TokenText {
    std::string bytes;
    bool terminated = true;  // a NUL follows the bytes and counts in the size
};

using WeightedIds = std::vector<std::pair<int32_t, float>>;

// A step at which the generation stops producing until a break, reset or destroy ends
// it: a model step that takes as long as the caller lets it.
struct HoldSpec {
    int64_t turn = -1;  // invoke index within the context; -1 matches every turn
    int32_t step = 0;   // 1-based decoding step within the generation
};

struct Model {
    std::optional<int32_t> model_type;
    std::optional<int32_t> max_len;
    bool metadata = true;
    std::vector<TensorSpec> inputs;
    std::vector<TensorSpec> outputs;
    std::optional<int32_t> reported_inputs;
    std::optional<int32_t> reported_outputs;

    // Logits record.
    int32_t logits_type = 9;  // element type code put in the record; 8 fills fp16, anything else fp32
    int32_t rows = 1;
    int32_t row_width = 0;  // vocab_size of the record
    float background_lo = -12.0f;
    float background_hi = -8.0f;
    float padding = -20.0f;
    std::vector<LogitOverride> overrides;
    // The rows sit in pages the callback can only read, so a write into them crashes.
    bool read_only = false;

    // Vocabulary: texts[id] for every id below vocab_size ("" for padding ids).
    int32_t vocab_size = 0;
    int32_t declared_tokens = 0;  // ids below this (and special ids) have a text of their own
    std::vector<std::string> texts;
    std::vector<bool> has_text;
    std::unordered_map<std::string, int32_t> lookup;  // text -> lowest id with that text
    std::vector<size_t> match_lengths;                // distinct lengths in lookup, longest first
    int32_t unknown = 0;
    std::unordered_map<int32_t, TokenText> decoded;  // overrides of the decoded text

    // Generator.
    enum class Mode { script, bigram };
    Mode mode = Mode::script;
    std::vector<std::vector<int32_t>> turns;
    std::unordered_map<int32_t, WeightedIds> next;
    WeightedIds start;
    int32_t end_token = 0;
    int32_t max_tokens = 256;
    int32_t lookahead = 1;
    std::optional<HoldSpec> hold;

    std::vector<FaultSpec> faults;

    // Input 0 shape word 3: the conversation cannot grow past it (0: no limit).
    int32_t input_length() const { return inputs.empty() ? 0 : inputs[0].shape[3]; }
    // Most positions the conversation may hold: the smaller positive of input length and max_len.
    int32_t conversation_limit() const;
    // Text that ZeluGetTransformerTokenizerString gives for a token.
    TokenText decode(int32_t id) const;
    // Longest match over the vocabulary; the unknown id for each byte that nothing matches.
    std::vector<int32_t> tokenize(const char* text, size_t length) const;
};

// Reads and checks a model description; throws std::exception with the reason.
Model load_model(const std::string& path);
Model parse_model(const std::string& json_text);

}  // namespace zelu_emu
