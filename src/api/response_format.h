// Replies in a format, as the instance keeps it: the compiled format the caller set, the
// vocabulary read once through the runtime, and the engine's index over it for the ids
// the turn's layout leaves out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "kovran.h"

struct vyr_llm_instance;

namespace kovran {

// What the caller asked: the kind and the compiled grammar (null for KOVRAN_FORMAT_TEXT).
struct FormatRequest {
    int32_t kind = KOVRAN_FORMAT_TEXT;
    int32_t whitespace = KOVRAN_WHITESPACE_COMPACT;
    std::shared_ptr<const FormatGrammar> grammar;

    bool applies() const { return grammar != nullptr; }
};

// Every id's text as the runtime gives it, read once per instance, and the engine's index
// over it, rebuilt only when the ids the turns leave out change (another template or
// other thinking markers).
struct FormatState {
    FormatRequest request;

    bool vocabulary_read = false;
    // The texts back to back: id i's bytes are texts[offsets[i], offsets[i + 1]).
    std::string texts;
    std::vector<uint32_t> offsets;

    std::vector<std::string> markers;  // the texts whose ids the index leaves out
    uint32_t eos_token = 0;
    uint32_t eot_token = 0;
    std::vector<int32_t> excluded;  // the ids the index was built without
    std::shared_ptr<const FormatVocabulary> vocabulary;
    // The turn's matcher (handed to token selection) and the one that follows the tokens
    // the turn takes, for the report; both rebuilt when the grammar or the index changes.
    std::shared_ptr<FormatMatcher> steps;
    std::shared_ptr<FormatMatcher> taken;
    std::shared_ptr<const FormatGrammar> matched_grammar;
};

// Before a formatted turn's generation starts, on the caller's thread: reads the
// vocabulary the first time, indexes it without the ids of end tokens and markers, and
// restarts both matchers. False with the reason recorded when a runtime call fails or
// memory runs out.
bool prepare_format(vyr_llm_instance& instance);

// The markers of a layout: every piece of `text` that looks like a special token, that is
// "<" or "[" followed by 1 to 62 bytes without blanks or brackets and the closing ">" or
// "]" (for "[", only upper-case letters, digits, '_' and '/' inside). Appended to *out.
void marker_pieces(const char* text, std::vector<std::string>* out);

}  // namespace kovran
