// A plain model of the grammar notation of docs/formats.md, for the schema tests: it reads
// a grammar, tells whether a whole text is a string of it, and draws random strings of
// it. It works on characters and keeps every set of positions, so it is slow and simple;
// the engine is the fast one. The schema tests use it to check the grammars the schema
// compiler writes independently of the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace kovran_test {

class GrammarModel {
public:
    // Reads `text`; on failure ok() is false and error() says why.
    explicit GrammarModel(std::string_view text);
    ~GrammarModel();
    GrammarModel(const GrammarModel&) = delete;
    GrammarModel& operator=(const GrammarModel&) = delete;

    bool ok() const;
    const std::string& error() const;

    // Whether `text` (UTF-8) is a whole string of rule `root`. Sets error() and returns
    // false on left recursion.
    bool accepts(std::string_view text);

    // A random string of `root`: choices are uniform until the expansion is `depth_budget`
    // rules deep, and the shortest way out after that.
    std::string generate(std::mt19937_64& rng, int depth_budget = 12);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kovran_test
