// Response formats: a grammar, compiled once, and a matcher that follows one reply through
// it token by token and tells which tokens of the vocabulary may come next.
//
// A JSON Schema compiles to the same grammar notation (schema.h), so one engine serves
// both. The engine works on bytes: every character class and literal stands for the UTF-8
// bytes of its characters, and a token whose text is not valid UTF-8 on its own is just
// its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/sampling/allowed.h"

namespace kovran {

// A compiled grammar. Immutable, so it may be shared between matchers.
class FormatGrammar;

// Compiles a grammar in the notation of docs/formats.md, whose start rule is `root`. On
// failure returns null and sets *error to one line naming where and why:
// "grammar line 3, column 7: rule 'value' is not defined". Throws std::bad_alloc only.
std::shared_ptr<const FormatGrammar> compile_grammar(std::string_view text, std::string* error);

// The vocabulary as the engine reads it: each id's bytes, indexed once per instance.
class FormatVocabulary {
public:
    // texts[id]: the bytes of token id, for every id of the row (an id without text has
    // ""). An id in `excluded` (end tokens, prompt markers) or with no text is never
    // allowed inside a reply. Throws std::bad_alloc only.
    FormatVocabulary(std::vector<std::string> texts, const std::vector<int32_t>& excluded);
    ~FormatVocabulary();
    FormatVocabulary(const FormatVocabulary&) = delete;
    FormatVocabulary& operator=(const FormatVocabulary&) = delete;

    size_t width() const;
    // Bytes the index holds, for the stated memory figures.
    size_t memory_bytes() const;

    struct Index;
    const Index& index() const { return *index_; }

private:
    std::unique_ptr<Index> index_;
};

// Follows one reply through a grammar over one vocabulary. Not thread-safe; a turn uses
// it from the runtime's thread only.
class FormatMatcher {
public:
    FormatMatcher(std::shared_ptr<const FormatGrammar> grammar, std::shared_ptr<const FormatVocabulary> vocabulary);
    ~FormatMatcher();
    FormatMatcher(const FormatMatcher&) = delete;
    FormatMatcher& operator=(const FormatMatcher&) = delete;

    // Back to the start of a reply (keeps every cache).
    void restart();

    // The ids whose bytes may come next, end tokens not included (the caller adds them
    // where complete() holds). Valid until the next call on this matcher. May have
    // count 0 when only an end can come.
    const AllowedTokens& allowed();

    // Takes token id's bytes. Returns false, changing nothing, when they leave the
    // grammar (or the id is excluded).
    bool advance(int32_t id);
    // Takes raw bytes, as advance() does for a token.
    bool advance_bytes(std::string_view bytes);

    // Whether the bytes so far are a whole string of the grammar.
    bool complete() const;
    // Whether some longer string of the grammar starts with the bytes so far.
    bool can_continue() const;

    // Bytes the matcher's caches hold, for the stated memory figures.
    size_t memory_bytes() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kovran
