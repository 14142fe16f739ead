// kovran-chat as a user drives it: through a pipe, with the demo model and the emulator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
    int status = -1;
    std::vector<std::string> out;  // standard output, line by line, without the library's banner
    std::vector<std::string> err;  // standard error, line by line
};

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs kovran-chat with `args`, feeding `input` to its standard input through a pipe.
Result chat(const std::vector<std::string>& args, const std::string& input = "",
            const std::string& env = "") {
    const std::string dir = testing::TempDir();
    const std::string in = dir + "chat_in", out = dir + "chat_out", err = dir + "chat_err";
    std::ofstream(in) << input;
    std::string cmd = "cat " + quote(in) + " | " + env + " " + quote(KOVRAN_CHAT);
    for (const std::string& a : args) cmd += " " + quote(a);
    cmd += " >" + quote(out) + " 2>" + quote(err);
    const int raw = std::system(cmd.c_str());

    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    for (const std::string& line : lines_of(out)) {
        if (line.rfind("kovran_version: ", 0) != 0) r.out.push_back(line);
    }
    r.err = lines_of(err);
    return r;
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> hits;
    for (const std::string& l : lines) {
        if (l.rfind(prefix, 0) == 0) hits.push_back(l);
    }
    return hits;
}

// The reply that greedy selection must give: the heaviest of the start weights, then always
// the heaviest successor (ties to the lower id), up to the end-of-turn token.
std::string greedy_reply_of_model() {
    std::ifstream in(KOVRAN_DEMO_MODEL);
    const nlohmann::json model = nlohmann::json::parse(in);
    const auto& texts = model["vocab"]["tokens"];
    const auto& next = model["generator"]["next"];
    const int end = model["generator"]["end"];
    const nlohmann::json* successors = &model["generator"]["start"];
    std::string reply;
    for (int step = 0; step < 1000; ++step) {
        int best = -1;
        double best_weight = 0;
        for (const auto& pair : *successors) {
            const int id = pair[0];
            const double w = pair[1];
            if (best < 0 || w > best_weight || (w == best_weight && id < best)) best = id, best_weight = w;
        }
        if (best == end) return reply;
        reply += texts[best].get<std::string>();
        successors = &next.at(std::to_string(best));
    }
    ADD_FAILURE() << "the demo model's greedy path never ends";
    return reply;
}

TEST(ChatTest, ScriptedConversationThroughAPipe) {
    const Result r = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "top-p", "--stats"},
                          "hello\n/reset\nwhat next?\n");
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    // Two turns, one reply line each: no prompt, no echo, and /reset is not sent as a turn.
    ASSERT_EQ(r.out.size(), 2u) << testing::PrintToString(r.out);
    const std::regex words(R"([A-Z][a-z']*( [A-Za-z']+|[,:;])*[.?!]( [A-Z][a-z']*( [A-Za-z']+|[,:;])*[.?!])*)");
    for (const std::string& reply : r.out) EXPECT_TRUE(std::regex_match(reply, words)) << reply;

    const auto stats = starting_with(r.err, "[");
    ASSERT_EQ(stats.size(), 2u) << testing::PrintToString(r.err);
    const std::regex figures(R"(\[([1-9][0-9]*) tokens, first token after [0-9]+\.[0-9] ms, [0-9]+\.[0-9] tokens/s\])");
    for (const std::string& line : stats) EXPECT_TRUE(std::regex_match(line, figures)) << line;
}

TEST(ChatTest, GreedyRepliesFollowTheModelAndTopPVaries) {
    const std::string expected = greedy_reply_of_model();
    const Result greedy = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--prompt",
                                "hello", "--prompt", "tell me more"});
    ASSERT_EQ(greedy.status, 0) << testing::PrintToString(greedy.err);
    EXPECT_EQ(greedy.out, (std::vector<std::string>{expected, expected}));

    // Sampled replies come from the same weights but not along the greedy path every time.
    const Result sampled = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "top-p", "--no-history",
                                 "--prompt", "a", "--prompt", "b", "--prompt", "c"});
    ASSERT_EQ(sampled.status, 0) << testing::PrintToString(sampled.err);
    ASSERT_EQ(sampled.out.size(), 3u);
    EXPECT_TRUE(sampled.out[0] != expected || sampled.out[1] != expected || sampled.out[2] != expected);
}

TEST(ChatTest, ErrorsAreOneLineAndAFailingStatus) {
    const std::string not_a_model = testing::TempDir() + "not_a_model.json";
    std::ofstream(not_a_model) << "this is not a model description\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string env;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"missing model file", {"--model", "/nonexistent/model.json"}, "", "No such file"},
        {"model option missing", {"--prompt", "hi"}, "", "--model is required"},
        {"unknown sampling", {"--model", KOVRAN_DEMO_MODEL, "--sampling", "beam"}, "", "--sampling"},
        {"top-p out of range", {"--model", KOVRAN_DEMO_MODEL, "--top-p", "1.5"}, "", "--top-p"},
        {"unknown log level", {"--model", KOVRAN_DEMO_MODEL, "--log-level", "loud"}, "", "--log-level"},
        {"not a model", {"--model", not_a_model, "--prompt", "hi"}, "", "did not accept"},
        {"runtime not found", {"--model", KOVRAN_DEMO_MODEL, "--prompt", "hi"}, "env -u LD_LIBRARY_PATH",
         "libzelu.so was not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = chat(c.args, "", c.env);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(r.out.empty()) << testing::PrintToString(r.out);
        const auto own = starting_with(r.err, "kovran-chat: ");
        ASSERT_EQ(own.size(), 1u) << testing::PrintToString(r.err);
        EXPECT_NE(own[0].find(c.says), std::string::npos) << own[0];
    }
}

}  // namespace
