// The real vocabularies' token lists (models/vocab/<name>.tokens, fetched by
// scripts/fetch_vocabularies.sh): one line per id, its bytes in hex, with a leading '!' for
// a special token (never inside a reply) and nothing for an id without a token.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace kovran_bench {

struct VocabularyFile {
    std::vector<std::string> texts;
    std::vector<int32_t> excluded;  // the special tokens
    bool loaded = false;            // false: the file is not there
};

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The list `name` under `source_dir`, the project's folder.
inline VocabularyFile read_vocabulary_file(const std::string& source_dir, const std::string& name) {
    VocabularyFile v;
    std::ifstream in(source_dir + "/models/vocab/" + name + ".tokens");
    if (!in) return v;
    std::string line;
    while (std::getline(in, line)) {
        const bool special = !line.empty() && line[0] == '!';
        std::string bytes;
        for (size_t k = special ? 1 : 0; k + 1 < line.size(); k += 2) {
            bytes += static_cast<char>(hex_digit(line[k]) * 16 + hex_digit(line[k + 1]));
        }
        if (special) v.excluded.push_back(static_cast<int32_t>(v.texts.size()));
        v.texts.push_back(std::move(bytes));
    }
    v.loaded = true;
    return v;
}

}  // namespace kovran_bench
