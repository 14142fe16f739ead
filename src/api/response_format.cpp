// Replies in a format: the exported setter, and what a formatted turn prepares before its
// generation starts (the vocabulary, read once, and the ids a reply never takes).
#include "api/response_format.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/boundary.h"
#include "api/instance.h"
#include "common/family.h"
#include "common/format/schema.h"
#include "kovran.h"
#include "log/last_error.h"
#include "log/log.h"
#include "runtime/zelu.h"

// These helpers run inside a turn, so their records carry the run function's name; the setter at
// the end logs through KLOGE and KLOGI instead.
#define RUN_LOGE(...) KOVRAN_LOG_AS("vyr_llm_run", KOVRAN_LOG_ERROR, __VA_ARGS__)
#define RUN_LOGI(...) KOVRAN_LOG_AS("vyr_llm_run", KOVRAN_LOG_INFO, __VA_ARGS__)

namespace {

constexpr const char kKinds[] =
    "KOVRAN_FORMAT_TEXT (0), KOVRAN_FORMAT_JSON (1), KOVRAN_FORMAT_JSON_SCHEMA (2) or KOVRAN_FORMAT_GRAMMAR (3)";

// The most ids a vocabulary may have; a wider row leaves the ids past it out of every reply.
constexpr uint32_t kWidthMax = uint32_t{1} << 24;

// Any unlisted kind is named as text, so the kind must have been range-checked before its name is
// used in a message.
const char* kind_name(int32_t kind) {
    switch (kind) {
        case KOVRAN_FORMAT_JSON: return "KOVRAN_FORMAT_JSON";
        case KOVRAN_FORMAT_JSON_SCHEMA: return "KOVRAN_FORMAT_JSON_SCHEMA";
        case KOVRAN_FORMAT_GRAMMAR: return "KOVRAN_FORMAT_GRAMMAR";
        default: return "KOVRAN_FORMAT_TEXT";
    }
}

// Checks the record's fields in order; 0 with *text set (null for the kinds without one),
// or 1 with the first field's reason.
int32_t check_format(const kovran_response_format& in, std::string_view* text) {
    if (in.struct_size != sizeof(kovran_response_format)) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "struct_size: %u is not allowed: sizeof(kovran_response_format), %zu",
                            static_cast<unsigned>(in.struct_size), sizeof(kovran_response_format));
    }
    // The two comparisons cover the four kinds because their values are consecutive, 0 to 3. A
    // kind added past the last one needs this bound and kKinds changed together.
    if (in.kind < KOVRAN_FORMAT_TEXT || in.kind > KOVRAN_FORMAT_GRAMMAR) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "kind: %d is not allowed: %s", static_cast<int>(in.kind), kKinds);
    }
    // A grammar spells out its own blanks, so its record must leave the field at 0. The other
    // kinds, plain text included, accept either of the two whitespace values.
    if (in.kind == KOVRAN_FORMAT_GRAMMAR ? in.whitespace != 0
                                         : in.whitespace != KOVRAN_WHITESPACE_COMPACT &&
                                               in.whitespace != KOVRAN_WHITESPACE_FLEXIBLE) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "whitespace: %d is not allowed: %s",
                            static_cast<int>(in.whitespace),
                            in.kind == KOVRAN_FORMAT_GRAMMAR
                                ? "0 for KOVRAN_FORMAT_GRAMMAR"
                                : "KOVRAN_WHITESPACE_COMPACT (0) or KOVRAN_WHITESPACE_FLEXIBLE (1)");
    }
    const bool takes_text = in.kind == KOVRAN_FORMAT_JSON_SCHEMA || in.kind == KOVRAN_FORMAT_GRAMMAR;
    if (!takes_text && in.text != nullptr) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "text: a text is not allowed: NULL for %s", kind_name(in.kind));
    }
    if (takes_text && in.text == nullptr) {
        return kovran::fail_argument("text", "NULL", in.kind == KOVRAN_FORMAT_GRAMMAR
                                                         ? "the grammar, NUL-terminated"
                                                         : "the schema as JSON text, NUL-terminated");
    }
    if (takes_text) {
        // The scan stops one byte past the limit, so a result of 1048577 means "too long" without
        // measuring the rest. An empty text passes here and is left to the compiler to judge.
        const size_t length = strnlen(in.text, KOVRAN_FORMAT_TEXT_BYTES_MAX + 1);
        static_assert(KOVRAN_FORMAT_TEXT_BYTES_MAX == 1048576, "the text names the limit");
        if (length > KOVRAN_FORMAT_TEXT_BYTES_MAX) {
            return kovran::fail_argument("text", "a text of more than 1048576 bytes", "at most 1048576 bytes");
        }
        *text = std::string_view(in.text, length);
    }
    if (in.reserved != 0) {
        return kovran::fail(KOVRAN_ERR_INVALID_ARGUMENT, "reserved: %d is not allowed: 0", static_cast<int>(in.reserved));
    }
    return 0;
}

// The grammar of a checked record; null with the compiler's reason recorded.
std::shared_ptr<const kovran::FormatGrammar> compile_format(const kovran_response_format& in, std::string_view text) {
    // Only the two JSON kinds use this value. For a grammar the field is 0 and the result goes
    // unused.
    const kovran::JsonWhitespace whitespace =
        in.whitespace == KOVRAN_WHITESPACE_FLEXIBLE ? kovran::JsonWhitespace::flexible : kovran::JsonWhitespace::compact;
    std::string error;
    std::string grammar;
    // The JSON kinds are first written out as a grammar, then all kinds share one compile step.
    // `text` is then a view into the local `grammar`, which therefore has to stay alive and
    // unchanged until compile_grammar returns.
    if (in.kind == KOVRAN_FORMAT_JSON) {
        grammar = kovran::any_json_object_grammar(whitespace);
        text = grammar;
    } else if (in.kind == KOVRAN_FORMAT_JSON_SCHEMA) {
        if (!kovran::json_schema_grammar(text, whitespace, &grammar, &error)) {
            kovran::fail(KOVRAN_ERR_INVALID_FORMAT, "%s", error.c_str());
            return nullptr;
        }
        text = grammar;
    }
    std::shared_ptr<const kovran::FormatGrammar> compiled = kovran::compile_grammar(text, &error);
    if (compiled == nullptr) {
        // The grammar of any JSON object is the library's own: failing it is not the caller's doing.
        kovran::fail(in.kind == KOVRAN_FORMAT_JSON ? KOVRAN_ERR_INTERNAL : KOVRAN_ERR_INVALID_FORMAT, "%s",
                     error.c_str());
    }
    return compiled;
}

// Logs and records the failure, and returns false so that a caller can fail in one statement.
bool runtime_failed(const char* entry_point, int32_t result) {
    RUN_LOGE("%s failed!\n", entry_point);
    kovran::fail(KOVRAN_ERR_RUNTIME_FAILED, "%s returned %d during the turn", entry_point, static_cast<int>(result));
    return false;
}

// Only the return code counts: an id whose text is empty (size 0) still belongs to the row.
bool has_text(ZeluContext context, uint32_t id) {
    uint32_t size = 0;
    return zelu_func.ZeluGetTransformerTokenizerStringSize(context, id, 0, &size) == 0;
}

// The width of the rows, which no entry point reports before a generation: the runtime
// gives a text for every id of the row and refuses the first id past it, so the first
// refused id is found by doubling, then halving. About 2 log2(width) calls.
bool find_width(ZeluContext context, uint32_t* width) {
    uint32_t size = 0;
    // A refusal of id 0 cannot mark the end of the row, so it is reported as a runtime failure
    // rather than as a width of 0.
    if (const int32_t first = zelu_func.ZeluGetTransformerTokenizerStringSize(context, 0, 0, &size); first != 0) {
        return runtime_failed("ZeluGetTransformerTokenizerStringSize", first);
    }
    uint32_t known = 0;  // has a text
    uint32_t past = 1;   // refused, or kWidthMax
    // With a width of 5, ids 1, 2 and 4 are accepted and 8 is refused, leaving known 4 and past 8.
    // Halving then tries 6 and 5, both refused, and ends with past 5. kWidthMax is a power of two,
    // so doubling lands on it exactly and that id is never asked for.
    while (past < kWidthMax && has_text(context, past)) {
        known = past;
        past *= 2;
    }
    while (past - known > 1) {
        const uint32_t mid = known + (past - known) / 2;
        (has_text(context, mid) ? known : past) = mid;
    }
    *width = past;
    return true;
}

// Every id's text, as a turn's stream reads it: up to its first NUL.
bool read_texts(ZeluContext context, uint32_t width, kovran::FormatState* state) {
    state->texts.clear();
    // The leading 0 lets every id, the first included, take its start from offsets[id] and its end
    // from offsets[id + 1]. A full read leaves width + 1 entries.
    state->offsets.assign(1, 0);
    state->offsets.reserve(static_cast<size_t>(width) + 1);
    std::vector<char> text;
    for (uint32_t id = 0; id < width; ++id) {
        uint32_t size = 0;
        // The call that fetches the string takes no id, so it depends on this size call having
        // just named one. Keep the two together, with no other tokenizer call between them.
        if (const int32_t sized = zelu_func.ZeluGetTransformerTokenizerStringSize(context, id, 0, &size); sized != 0) {
            return runtime_failed("ZeluGetTransformerTokenizerStringSize", sized);
        }
        // The spare byte gives an empty text a real buffer to point at.
        text.assign(static_cast<size_t>(size) + 1, '\0');
        if (const int32_t got = zelu_func.ZeluGetTransformerTokenizerString(context, text.data(), size); got != 0) {
            return runtime_failed("ZeluGetTransformerTokenizerString", got);
        }
        state->texts.append(text.data(), strnlen(text.data(), size));
        state->offsets.push_back(static_cast<uint32_t>(state->texts.size()));
    }
    return true;
}

std::string_view text_of(const kovran::FormatState& state, uint32_t id) {
    // An id past the vocabulary gives an empty text. With offsets {0, 2, 5}, id 1 is bytes 2 to 4
    // and id 2 is out of range. Widening before adding 1 keeps the largest uint32_t from wrapping
    // to 0, and empty offsets are covered too.
    if (static_cast<size_t>(id) + 1 >= state.offsets.size()) return {};
    return std::string_view(state.texts).substr(state.offsets[id], state.offsets[id + 1] - state.offsets[id]);
}

// The texts whose ids a reply never takes: the end tokens' and the markers of the turn's
// layout (the family's, the custom template's, the thinking section's), sorted.
std::vector<std::string> marker_texts(const vyr_llm_instance& instance, const kovran::FormatState& state) {
    const kovran::FamilyTraits& family = kovran::family_traits_or_unknown(instance.model_type);
    std::vector<std::string> markers;
    const kovran::PromptLayout& layout = family.layout;
    // The family's own markers are collected even when a custom template is in use; a layout part
    // that is null is skipped.
    for (const char* text : {layout.opening, layout.opening_end, layout.joiner, layout.before_user, layout.after_user,
                             layout.after_user_thinking, family.thinking_prefix}) {
        if (text != nullptr) kovran::marker_pieces(text, &markers);
    }
    if (instance.use_custom_template) {
        for (const char* text : {instance.custom_system, instance.custom_prefix, instance.custom_suffix}) {
            kovran::marker_pieces(text, &markers);
        }
    }
    // Thinking markers count whole, whatever they look like: they are markers by name.
    for (const char* text : {family.thinking_open, family.thinking_close}) {
        if (text != nullptr) markers.emplace_back(text);
    }
    const kovran::ThinkingRequest& thinking = instance.controls.thinking;
    // The caller's markers are added to the family's rather than replacing them, and only when the
    // thinking request applies.
    if (thinking.applies()) {
        if (!thinking.open.empty()) markers.push_back(thinking.open);
        if (!thinking.close.empty()) markers.push_back(thinking.close);
    }
    // Adding the end tokens' texts also excludes any other id spelled the same way. An end token
    // outside the vocabulary has an empty text here and adds nothing.
    for (const uint32_t end : {instance.eos_token, instance.eot_token}) {
        const std::string_view text = text_of(state, end);
        if (!text.empty()) markers.emplace_back(text);
    }
    // A sorted list without duplicates lets prepare_vocabulary compare two turns' markers with a
    // plain ==.
    std::sort(markers.begin(), markers.end());
    markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
    return markers;
}

// The end tokens, and every id whose text is one of `markers`.
std::vector<int32_t> excluded_ids(const vyr_llm_instance& instance, const kovran::FormatState& state,
                                  const std::vector<std::string>& markers) {
    std::vector<int32_t> excluded;
    // Needs a vocabulary that has been read: with empty offsets the subtraction would wrap.
    const auto width = static_cast<uint32_t>(state.offsets.size() - 1);
    // End tokens go in by id because the loop below skips empty texts, and an end token may have
    // one.
    for (const uint32_t end : {instance.eos_token, instance.eot_token}) {
        if (end < width) excluded.push_back(static_cast<int32_t>(end));
    }
    // The set holds views into `markers`, so the vector must outlive it unchanged. Hashing makes
    // the pass over the whole vocabulary one lookup per id.
    const std::unordered_set<std::string_view> marker_set(markers.begin(), markers.end());
    for (uint32_t id = 0; id < width; ++id) {
        const std::string_view text = text_of(state, id);
        if (!text.empty() && marker_set.count(text) != 0) excluded.push_back(static_cast<int32_t>(id));
    }
    // An end token with a text is found by both loops, so duplicates are removed. The order also
    // lets the caller compare this list with the previous one.
    std::sort(excluded.begin(), excluded.end());
    excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
    return excluded;
}

// Works in stages, each skipped when its input is unchanged: read the texts, derive the markers,
// derive the excluded ids, build the index. A turn that repeats the last one's settings stops
// after comparing the markers and end tokens.
bool prepare_vocabulary(vyr_llm_instance& instance, kovran::FormatState& state) {
    if (!state.vocabulary_read) {
        const ZeluContext context = instance.runtime_context;
        uint32_t width = 0;
        if (!find_width(context, &width) || !read_texts(context, width, &state)) {
            // The flag is still false here, so the next formatted turn reads the vocabulary from
            // the start instead of using part of it.
            state.texts.clear();
            state.offsets.clear();
            return false;
        }
        state.vocabulary_read = true;
        RUN_LOGI("The vocabulary: %u ids, %zu bytes of text\n", static_cast<unsigned>(width), state.texts.size());
    }
    // The texts decide the ids, so the whole vocabulary is looked at again only when they change.
    std::vector<std::string> markers = marker_texts(instance, state);
    if (state.vocabulary != nullptr && markers == state.markers && instance.eos_token == state.eos_token &&
        instance.eot_token == state.eot_token) {
        return true;
    }
    std::vector<int32_t> excluded = excluded_ids(instance, state, markers);
    state.markers = std::move(markers);
    state.eos_token = instance.eos_token;
    state.eot_token = instance.eot_token;
    // Different markers can exclude the same ids, for instance when a new template adds a marker
    // that is no single token's text. The index and the matchers built on it then stay in use.
    if (state.vocabulary != nullptr && excluded == state.excluded) return true;
    std::vector<std::string> texts;
    texts.reserve(state.offsets.size() - 1);
    for (uint32_t id = 0; id + 1 < state.offsets.size(); ++id) texts.emplace_back(text_of(state, id));
    // `excluded` is not moved here because the next line still stores it.
    state.vocabulary = std::make_shared<const kovran::FormatVocabulary>(std::move(texts), excluded);
    state.excluded = std::move(excluded);
    // Both matchers were built on the old index. Clearing `steps` is what makes prepare_format
    // build new ones even when the grammar is the same.
    state.steps.reset();
    state.taken.reset();
    RUN_LOGI("The vocabulary's index: %zu ids left out, %zu bytes\n", state.excluded.size(),
             state.vocabulary->memory_bytes());
    return true;
}

}  // namespace

namespace kovran {

// `text` must not be null, since its length is measured at once. From "<|user|>\n[INST]" this
// takes "<|user|>" and "[INST]"; "[note]" is passed over for its lower-case letters.
void marker_pieces(const char* text, std::vector<std::string>* out) {
    const std::string_view s(text);
    for (size_t at = 0; at < s.size(); ++at) {
        const char open = s[at];
        if (open != '<' && open != '[') continue;
        const char close = open == '<' ? '>' : ']';
        size_t end = at + 1;
        // The closing bracket may sit at most 63 bytes after the opening one, which bounds a piece
        // at 64 bytes with both brackets.
        for (; end < s.size() && end - at <= 63; ++end) {
            // As unsigned values, the bytes of non-ASCII UTF-8 are 128 or more; as signed chars
            // they could be negative and pass for blanks below.
            const auto c = static_cast<unsigned char>(s[end]);
            if (c == static_cast<unsigned char>(close) || c <= ' ' || c == '<' || c == '>' || c == '[' || c == ']') break;
            if (open == '[' && !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/')) break;
        }
        // The last condition refuses an empty pair such as "<>". After a match the scan resumes
        // behind the piece; after a miss it moves one byte on, so "<a<b>" still yields "<b>".
        if (end < s.size() && s[end] == close && end > at + 1) {
            out->emplace_back(s.substr(at, end - at + 1));
            at = end;
        }
    }
}

bool prepare_format(vyr_llm_instance& instance) {
    FormatState& state = instance.controls.format;
    try {
        if (!prepare_vocabulary(instance, state)) return false;
        // Grammars are compared by pointer, so setting the same schema again still rebuilds the
        // matchers. Because matched_grammar shares ownership of the old grammar, a new one cannot
        // appear at the same address and be mistaken for it.
        if (state.steps == nullptr || state.matched_grammar != state.request.grammar) {
            state.steps = std::make_shared<FormatMatcher>(state.request.grammar, state.vocabulary);
            state.taken = std::make_shared<FormatMatcher>(state.request.grammar, state.vocabulary);
            state.matched_grammar = state.request.grammar;
        }
        // The matcher may have followed an earlier turn's tokens, and this turn's reply has to be
        // followed from the grammar's start.
        state.taken->restart();
        return true;
    } catch (const std::bad_alloc&) {
        RUN_LOGE("No memory for the response format!\n");
        // The id count is guarded because memory can run out before offsets has its first entry.
        // Other exceptions pass through to the caller's own handler.
        fail(KOVRAN_ERR_OUT_OF_MEMORY, "no memory for the vocabulary of the response format (%zu ids)",
             state.offsets.empty() ? size_t{0} : state.offsets.size() - 1);
        return false;
    }
}

}  // namespace kovran

// A null format means the same as KOVRAN_FORMAT_TEXT: both store a request without a grammar,
// which switches formatting off for later turns.
int32_t kovran_set_response_format(vyr_llm_handle handle, const kovran_response_format* format) try {
    if (handle == nullptr) {
        KLOGE("Invalid argument: handle is NULL!\n");
        return kovran::fail_argument("handle", "NULL", "an instance from vyr_llm_init");
    }
    std::string_view text;
    if (format != nullptr && check_format(*format, &text) != 0) {
        KLOGE("Invalid argument: %s!\n", kovran_last_error());
        return 1;
    }
    // A running turn reads the format state that is replaced below, so the setter is refused until
    // that turn ends.
    if (kovran::refuse_during_run(*handle, __func__, __LINE__)) return 1;
    // Built apart from the handle, so a format that fails to compile leaves the previous one in
    // force.
    kovran::FormatRequest request;
    if (format != nullptr && format->kind != KOVRAN_FORMAT_TEXT) {
        request.grammar = compile_format(*format, text);
        if (request.grammar == nullptr) {
            KLOGE("The format cannot be compiled: %s\n", kovran_last_error());
            return 1;
        }
        request.kind = format->kind;
        request.whitespace = format->whitespace;
    }
    // Only the request changes here. The matchers still belong to the old grammar until the next
    // formatted turn reaches prepare_format, which sees the difference.
    handle->controls.format.request = std::move(request);
    const kovran::FormatRequest& r = handle->controls.format.request;
    // This size is the caller's own text: compile_format works on a copy of the view, so
    // KOVRAN_FORMAT_JSON logs 0 bytes although a grammar was generated.
    KLOGI("response format: %s, whitespace %d, %zu bytes of text\n", kind_name(r.kind), static_cast<int>(r.whitespace),
          text.size());
    return 0;
} catch (...) {
    // Keeps exceptions, such as a failed allocation while compiling, from leaving the exported
    // function.
    return kovran::unexpected_failure(__func__, __LINE__, 1);
}
