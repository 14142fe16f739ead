// Writes random replies of every schema of tests/data/schemas, in both whitespace modes,
// for validate_replies.py to check with an independent validator:
//   format_schema_replies DATA_DIR VOCAB_DIR OUT_DIR
// For each schema OUT_DIR gets NAME.schema.json (the schema) and NAME.replies (one reply
// a line, in hex, since a reply may hold line breaks). The replies come from two sources,
// each with a fixed seed per schema:
//   - random walks through FormatMatcher over a vocabulary: a random allowed token at
//     each step, an end at random once the reply is complete, dropped when the cap comes
//     first. The corpus walks over VOCAB_DIR/qwen3.tokens when
//     scripts/fetch_vocabularies.sh has fetched it (VOCAB_DIR "-": never), a few walks
//     each since a step over 151,936 tokens is costly here; the keyword table, and the
//     corpus without that file, over a small built-in vocabulary, more walks each;
//   - strings the plain grammar model draws, which the matcher must accept whole.
// Any disagreement between the matcher and the model is reported and fails the run.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "common/format/schema.h"
#include "grammar_model.h"

namespace {

constexpr int kModelRepliesPerMode = 30;
constexpr int kTokensPerReplyMax = 120;

struct Vocabulary {
    std::shared_ptr<const kovran::FormatVocabulary> format;
    std::vector<std::string> texts;
    int walks_per_mode = 0;
};

int hex_digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The token list of scripts/vocab_from_tokenizer.py: one id a line, its bytes in hex; a
// line starting with '!' is a special token, which a reply never holds.
Vocabulary read_vocabulary(const std::string& path) {
    Vocabulary v;
    std::vector<int32_t> excluded;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::string bytes;
        const bool special = !line.empty() && line[0] == '!';
        for (size_t i = special ? 1 : 0; i + 1 < line.size(); i += 2) {
            bytes.push_back(static_cast<char>(hex_digit(line[i]) * 16 + hex_digit(line[i + 1])));
        }
        if (special) excluded.push_back(static_cast<int32_t>(v.texts.size()));
        v.texts.push_back(std::move(bytes));
    }
    if (v.texts.empty()) return v;
    v.walks_per_mode = 2;
    v.format = std::make_shared<const kovran::FormatVocabulary>(v.texts, excluded);
    return v;
}

// Every byte, and pieces of JSON as tokenizers cut them.
Vocabulary builtin_vocabulary() {
    Vocabulary v;
    for (int b = 1; b < 256; ++b) v.texts.emplace_back(1, static_cast<char>(b));
    for (const char* piece : {"{\"", "\":", "\",\"", "\"}", "\": \"", "\", \"", "true", "false", "null", "},", "}]", "[{", "  ",
                              "\n", "\n  ", "\\n", "\\u00", "name", "type", "id", "value", "-0", "00", "12", ".5", "e+", "2024-",
                              "T12:", "@example.com", "-4", "abc", " the", "ing"}) {
        v.texts.emplace_back(piece);
    }
    v.walks_per_mode = 20;
    v.format = std::make_shared<const kovran::FormatVocabulary>(v.texts, std::vector<int32_t>{});
    return v;
}

// One random walk; false when the cap came before a complete reply.
bool walk(kovran::FormatMatcher& matcher, const Vocabulary& vocabulary, std::mt19937_64& rng, std::string* reply) {
    matcher.restart();
    reply->clear();
    for (int step = 0; step < kTokensPerReplyMax; ++step) {
        if (matcher.complete() && (!matcher.can_continue() || rng() % 6 == 0)) return true;
        const kovran::AllowedTokens& allowed = matcher.allowed();
        if (allowed.count == 0) {
            std::fprintf(stderr, "no token allowed in an incomplete reply: %s\n", reply->c_str());
            return false;
        }
        // Pick the n-th allowed id; late in a reply, prefer tokens that close something,
        // as a model would, so that unbounded strings and arrays end.
        int32_t id = -1;
        const bool prefer_closing = step > kTokensPerReplyMax / 4 && rng() % 2 == 0;
        for (int attempt = 0; attempt < (prefer_closing ? 64 : 1); ++attempt) {
            size_t n = rng() % allowed.count;
            if (allowed.ids != nullptr) {
                id = allowed.ids[n];
            } else {
                for (size_t word = 0;; ++word) {
                    const size_t bits = static_cast<size_t>(__builtin_popcountll(allowed.bits[word]));
                    if (n < bits) {
                        uint64_t w = allowed.bits[word];
                        for (; n > 0; --n) w &= w - 1;
                        id = static_cast<int32_t>(word * 64 + static_cast<size_t>(__builtin_ctzll(w)));
                        break;
                    }
                    n -= bits;
                }
            }
            const std::string& text = vocabulary.texts[static_cast<size_t>(id)];
            if (!prefer_closing || text.find_first_of("\"}]") != std::string::npos) break;
        }
        if (!matcher.advance(id)) {
            std::fprintf(stderr, "an allowed token was refused: %s + %s\n", reply->c_str(), vocabulary.texts[static_cast<size_t>(id)].c_str());
            return false;
        }
        *reply += vocabulary.texts[static_cast<size_t>(id)];
    }
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

// Returns false on a disagreement or a compile error, after reporting it.
bool write_replies(const std::string& out_dir, const std::string& name, const std::string& schema, const Vocabulary& vocabulary) {
    const struct {
        kovran::JsonWhitespace ws;
        const char* suffix;
    } modes[] = {{kovran::JsonWhitespace::compact, "compact"}, {kovran::JsonWhitespace::flexible, "flexible"}};
    for (const auto& mode : modes) {
        std::string grammar, error;
        if (!kovran::json_schema_grammar(schema, mode.ws, &grammar, &error)) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            return false;
        }
        const auto compiled = kovran::compile_grammar(grammar, &error);
        kovran_test::GrammarModel model(grammar);
        if (compiled == nullptr || !model.ok()) {
            std::fprintf(stderr, "%s: %s%s\n%s\n", name.c_str(), error.c_str(), model.error().c_str(), grammar.c_str());
            return false;
        }
        const std::string base = out_dir + "/" + name + "-" + mode.suffix;
        std::ofstream(base + ".schema.json", std::ios::binary) << schema;
        std::ofstream replies(base + ".replies", std::ios::binary);
        std::mt19937_64 rng(std::hash<std::string>{}(base.substr(out_dir.size())) & 0xFFFFFFFF);
        kovran::FormatMatcher matcher(compiled, vocabulary.format);
        int completed = 0;
        for (int i = 0; i < vocabulary.walks_per_mode; ++i) {
            std::string reply;
            if (!walk(matcher, vocabulary, rng, &reply)) continue;
            if (!model.accepts(reply)) {
                std::fprintf(stderr, "%s: the model refuses the matcher's complete reply %s\n", name.c_str(), reply.c_str());
                return false;
            }
            ++completed;
            replies << hex(reply) << "\n";
        }
        if (completed == 0) std::fprintf(stderr, "%s-%s: no walk completed\n", name.c_str(), mode.suffix);
        for (int i = 0; i < kModelRepliesPerMode; ++i) {
            const std::string reply = model.generate(rng, 4 + i % 8);
            kovran::FormatMatcher check(compiled, vocabulary.format);
            if (!check.advance_bytes(reply) || !check.complete()) {
                std::fprintf(stderr, "%s: the matcher refuses the model's string %s\n", name.c_str(), reply.c_str());
                return false;
            }
            replies << hex(reply) << "\n";
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATA_DIR VOCAB_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], out = argv[3];
    const Vocabulary builtin = builtin_vocabulary();
    Vocabulary real = read_vocabulary(std::string(argv[2]) + "/qwen3.tokens");
    const Vocabulary& vocabulary = real.format != nullptr ? real : builtin;
    std::printf("corpus walks over %zu tokens\n", vocabulary.texts.size());
    std::vector<std::string> names;
    if (DIR* dir = opendir(data.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string file = entry->d_name;
            if (file.size() > 5 && file.compare(file.size() - 5, 5, ".json") == 0) names.push_back(file.substr(0, file.size() - 5));
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    bool ok = !names.empty();
    for (const auto& name : names) ok = write_replies(out, name, read_file(data + "/" + name + ".json"), vocabulary) && ok;
    std::ifstream table(data + "/keywords.jsonl", std::ios::binary);
    for (std::string line; std::getline(table, line);) {
        if (line.empty()) continue;
        const auto row = nlohmann::ordered_json::parse(line);
        ok = write_replies(out, "keyword-" + row["name"].get<std::string>(), row["schema"].dump(), builtin) && ok;
    }
    return ok ? 0 : 1;
}
