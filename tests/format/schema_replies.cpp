// Writes random replies of every schema of tests/data/schemas, in both whitespace modes,
// for validate_replies.py to check with an independent validator:
//   format_schema_replies DATA_DIR OUT_DIR
// For each schema OUT_DIR gets NAME.schema.json (the schema) and NAME.replies (one reply
// a line, in hex, since a reply may hold line breaks). Replies are drawn from the
// compiled grammar by the plain grammar model with a fixed seed per schema.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/format/schema.h"
#include "grammar_model.h"

namespace {

constexpr int kRepliesPerMode = 60;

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

bool write_replies(const std::string& out_dir, const std::string& name, const std::string& schema) {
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
        kovran_test::GrammarModel model(grammar);
        if (!model.ok()) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), model.error().c_str());
            return false;
        }
        const std::string base = out_dir + "/" + name + "-" + mode.suffix;
        std::ofstream(base + ".schema.json", std::ios::binary) << schema;
        std::ofstream replies(base + ".replies", std::ios::binary);
        std::mt19937_64 rng(std::hash<std::string>{}(base.substr(out_dir.size())) & 0xFFFFFFFF);
        for (int i = 0; i < kRepliesPerMode; ++i) {
            const std::string reply = model.generate(rng, 4 + i % 8);
            if (!model.accepts(reply)) {
                std::fprintf(stderr, "%s: the model refuses its own string %s\n", name.c_str(), reply.c_str());
                return false;
            }
            replies << hex(reply) << "\n";
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], out = argv[2];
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
    for (const auto& name : names) ok = write_replies(out, name, read_file(data + "/" + name + ".json")) && ok;
    std::ifstream table(data + "/keywords.jsonl", std::ios::binary);
    for (std::string line; std::getline(table, line);) {
        if (line.empty()) continue;
        const auto row = nlohmann::ordered_json::parse(line);
        ok = write_replies(out, "keyword-" + row["name"].get<std::string>(), row["schema"].dump()) && ok;
    }
    return ok ? 0 : 1;
}
