/*
 * Copies the parsed options into the library's C structs in one pass, borrowing pointers to the
 * option strings, so those strings must hold their final text, format_text included, before
 * construction and stay unchanged afterwards.
 */
#include "records.h"

namespace kovran_chat {

LibraryRecords::LibraryRecords(const Options& options) {
    param_.model_path = options.model.c_str();
    param_.sampling_mode = options.sampling_mode;
    param_.top_k = options.top_k;
    param_.top_p = options.top_p;
    param_.temperature = options.temperature;
    param_.repeat_penalty = options.repeat_penalty;

    // Filled completely before data() is taken below, since a later push_back could reallocate and
    // leave generation_.stop dangling.
    for (const std::string& stop : options.stops) stops_.push_back(stop.c_str());
    generation_.struct_size = sizeof generation_;
    generation_.utf8_whole = options.whole_characters ? 1 : 0;
    generation_.max_new_tokens = options.max_tokens;
    generation_.seed = options.seed;
    generation_.min_p = options.min_p;
    generation_.repeat_penalty = options.repeat_penalty;
    generation_.repeat_last_n = options.repeat_last_n;
    generation_.num_stop = static_cast<int32_t>(stops_.size());
    generation_.stop = stops_.empty() ? nullptr : stops_.data();

    thinking_.struct_size = sizeof thinking_;
    thinking_.mode = options.thinking_mode;
    thinking_.budget_tokens = options.thinking_budget;
    // A marker given as an empty string still passes a non-null pointer; only an unset one becomes
    // null.
    thinking_.open = options.think_open ? options.think_open->c_str() : nullptr;
    thinking_.close = options.think_close ? options.think_close->c_str() : nullptr;

    format_.struct_size = sizeof format_;
    format_.kind = options.format_kind;
    const bool has_text = options.format_kind == KOVRAN_FORMAT_JSON_SCHEMA || options.format_kind == KOVRAN_FORMAT_GRAMMAR;
    format_.text = has_text ? options.format_text.c_str() : nullptr;
    // A grammar gets compact whitespace whatever format_whitespace says; the other kinds pass the
    // option through.
    format_.whitespace = options.format_kind == KOVRAN_FORMAT_GRAMMAR ? KOVRAN_WHITESPACE_COMPACT : options.format_whitespace;
}

}  // namespace kovran_chat
