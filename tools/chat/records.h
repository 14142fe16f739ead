// The library's records for kovran-chat's options.
#pragma once

#include "options.h"

#include <kovran.h>

#include <vector>

namespace kovran_chat {

// Built in one place, so that the records the library checks before the model is loaded
// are the very records the chat then hands to it. The texts stay owned by the options,
// which must outlive this object.
class LibraryRecords {
public:
    explicit LibraryRecords(const Options& options);
    LibraryRecords(const LibraryRecords&) = delete;
    LibraryRecords& operator=(const LibraryRecords&) = delete;

    const vyr_llm_param& param() const { return param_; }
    const kovran_generation_options& generation() const { return generation_; }
    // Meaningful when options.thinking is set.
    const kovran_thinking_options& thinking() const { return thinking_; }
    // Meaningful when options.format_kind is not KOVRAN_FORMAT_TEXT.
    const kovran_response_format& format() const { return format_; }

private:
    std::vector<const char*> stops_;  // generation_.stop points into this
    vyr_llm_param param_{};
    kovran_generation_options generation_{};
    kovran_thinking_options thinking_{};
    kovran_response_format format_{};
};

}  // namespace kovran_chat
