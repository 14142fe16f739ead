// kovran-chat as a user drives it: through a pipe, with the demo model and the emulator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/family.h"
#include "support/model_file.h"

namespace {

using kovran::Family;
using kovran_test::json;
using kovran_test::ModelFile;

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
    // CTest runs the tests of this file side by side: each call gets files of its own.
    static int calls = 0;
    const std::string base = testing::TempDir() + testing::UnitTest::GetInstance()->current_test_info()->name() +
                             "_" + std::to_string(++calls);
    const std::string in = base + ".in", out = base + ".out", err = base + ".err";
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
    const ModelFile not_a_model = ModelFile::holding("this is not a model description\n", "not_a_model.json");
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
        {"top-k of 0 names the range in words", {"--model", KOVRAN_DEMO_MODEL, "--top-k", "0"}, "",
         "--top-k: 0 is not allowed: a whole number of 1 or more"},
        {"min-p of 1", {"--model", KOVRAN_DEMO_MODEL, "--min-p", "1"}, "", "above 0 and below 1"},
        {"a repeat penalty below 1", {"--model", KOVRAN_DEMO_MODEL, "--repeat-penalty", "0.5"}, "", "1 or more"},
        {"an empty stop text", {"--model", KOVRAN_DEMO_MODEL, "--stop", ""}, "", "a text of 1 to 64 bytes"},
        {"nine stop texts",
         {"--model", KOVRAN_DEMO_MODEL, "--stop", "1", "--stop", "2", "--stop", "3", "--stop", "4", "--stop", "5",
          "--stop", "6", "--stop", "7", "--stop", "8", "--stop", "9"},
         "", "at most 8 stop texts"},
        {"not a model", {"--model", not_a_model.path(), "--prompt", "hi"}, "", "did not accept"},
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

// After a failed load, the library's reason for it: a runtime that lacks an entry point or
// cannot be found is not blamed on the model, and a rejected model is named.
TEST(ChatTest, AFailedLoadGivesTheLibrarysReason) {
    const ModelFile not_a_model = ModelFile::holding("this is not a model description\n", "not_a_model.json");
    struct Case {
        const char* name;
        std::string model;
        std::string env;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    const std::vector<Case> cases = {
        {"a runtime without ZeluBreakTransformer", KOVRAN_DEMO_MODEL,
         std::string("LD_LIBRARY_PATH=") + quote(KOVRAN_RUNTIME_WITHOUT_BREAK_DIR),
         {"kovran-chat: the runtime libzelu.so is incomplete: it lacks ZeluBreakTransformer"},
         {"model", "did not accept"}},
        // The dynamic loader's own text follows the library's.
        {"no runtime on the path", KOVRAN_DEMO_MODEL, "env -u LD_LIBRARY_PATH",
         {"kovran-chat: the runtime libzelu.so was not found: libzelu.so: "}, {"model"}},
        {"a file that is not a model", not_a_model.path(), "",
         {"kovran-chat: the runtime did not accept the model: ", not_a_model.path(), "ZeluCreateContext returned"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = chat({"--model", c.model, "--prompt", "hi"}, "", c.env);
        EXPECT_EQ(r.status, 1);
        const auto own = starting_with(r.err, "kovran-chat: ");
        ASSERT_EQ(own.size(), 1u) << testing::PrintToString(r.err);
        for (const std::string& part : c.says) EXPECT_NE(own[0].find(part), std::string::npos) << part;
        for (const std::string& part : c.never) EXPECT_EQ(own[0].find(part), std::string::npos) << part;
    }
}

// The library judges the values that reach its records, before any model is loaded, and
// the tool names its own option in the library's reason. A text that is not a number and
// the values that the tool refuses for meanings of its own get the tool's words.
TEST(ChatTest, AnOptionOutOfRangeGetsTheLibrarysReasonUnderItsName) {
    const std::string stop64(64, 's');
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--max-tokens", "-1"}, "--max-tokens: -1 is not allowed: 0 (no cap) or more"},
        {{"--min-p", "1"}, "--min-p: 1 is not allowed: 0 (off), or above 0 and below 1"},
        {{"--stop", "x", "--stop", stop64 + "s"},
         "--stop: a text of more than 64 bytes is not allowed: a text of 1 to 64 bytes"},
        {{"--stop", ""}, "--stop: \"\" is not allowed: a text of 1 to 64 bytes"},
        {{"--repeat-last-n", "4097"}, "--repeat-last-n: 4097 is not allowed: 0 (the default, 64) to 4096"},
        {{"--repeat-penalty", "inf"}, "--repeat-penalty: inf is not allowed: 0 or 1 (off), or a finite number above 1"},
        {{"--temperature", "-1"}, "--temperature: -1 is not allowed: 0 (the likeliest token) or more, finite"},
        // A value is refused even when the chosen mode leaves it unused.
        {{"--sampling", "greedy", "--top-p", "1.5"}, "--top-p: 1.5 is not allowed: 0 to 1"},
        {{"--max-tokens", "many"}, "--max-tokens: many is not allowed: a whole number of 0 or more (see --help)"},
        {{"--repeat-last-n", "0"}, "--repeat-last-n: 0 is not allowed: a whole number from 1 to 4096 (see --help)"},
        {{"--repeat-penalty", "0"}, "--repeat-penalty: 0 is not allowed: a number of 1 or more (see --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args{"--model", KOVRAN_DEMO_MODEL};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--prompt", "hi"});
        const Result r = chat(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty()) << testing::PrintToString(r.out);
        EXPECT_EQ(r.err, std::vector<std::string>{"kovran-chat: " + c.says});
    }

    // The edges of the library's ranges get through to a reply.
    const Result edges = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--top-p", "1", "--temperature",
                               "0", "--max-tokens", "0", "--min-p", "0.5", "--repeat-penalty", "1.5",
                               "--repeat-last-n", "4096", "--stop", stop64, "--prompt", "hi"});
    EXPECT_EQ(edges.status, 0) << testing::PrintToString(edges.err);
    EXPECT_EQ(edges.out.size(), 1u);
}

// The library alone finds and opens the runtime: kovran-chat has no loader calls of its own.
TEST(ChatTest, TheToolCallsNoDynamicLoader) {
    std::FILE* nm = popen(("nm -D --undefined-only " + quote(KOVRAN_CHAT)).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> undefined;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::istringstream fields(line);
        std::string kind, name;
        if (fields >> kind >> name) undefined.insert(name.substr(0, name.find('@')));
    }
    ASSERT_EQ(pclose(nm), 0);
    // The list is the tool's own: it holds the library's functions that the tool calls.
    EXPECT_EQ(undefined.count("kovran_last_error"), 1u) << testing::PrintToString(undefined);
    for (const char* loader : {"dlopen", "dlmopen", "dlsym", "dlvsym", "dlclose", "dlerror"}) {
        EXPECT_EQ(undefined.count(loader), 0u) << loader;
    }
}

// A seed makes the sampled replies of a conversation repeat from one process to the next.
TEST(ChatTest, ASeedRepeatsTheConversationInAnotherProcess) {
    auto conversation = [](const char* seed) {
        return chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "top-p", "--seed", seed, "--prompt", "hello",
                     "--prompt", "tell me more"});
    };
    const Result first = conversation("7");
    ASSERT_EQ(first.status, 0) << testing::PrintToString(first.err);
    ASSERT_EQ(first.out.size(), 2u);
    EXPECT_EQ(conversation("7").out, first.out);
    EXPECT_NE(conversation("8").out, first.out);
}

// The token cap and a stop text, as kovran-chat passes them on.
TEST(ChatTest, TheCapAndStopTextsEndTheReply) {
    const Result capped = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--max-tokens", "3",
                                "--stats", "--prompt", "hello"});
    ASSERT_EQ(capped.status, 0) << testing::PrintToString(capped.err);
    const auto stats = starting_with(capped.err, "[");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].rfind("[3 tokens,", 0), 0u) << stats[0];
    EXPECT_EQ(starting_with(capped.err, "  ended by the token limit;").size(), 1u) << testing::PrintToString(capped.err);

    const std::string full = greedy_reply_of_model();
    const size_t space = full.find(' ');
    ASSERT_NE(space, std::string::npos);
    const Result stopped = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--stop", " ", "--prompt", "hi"});
    ASSERT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.out, (std::vector<std::string>{full.substr(0, space)}));
}

// kovran-chat as a child process with pipes on standard input and output, for tests that
// must act while a reply is streaming.
class ChatProcess {
public:
    explicit ChatProcess(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            std::vector<char*> argv{const_cast<char*>(KOVRAN_CHAT)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~ChatProcess() {
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    void send(const std::string& text) { ASSERT_EQ(write(input_, text.data(), text.size()), ssize_t(text.size())); }
    void close_input() {
        close(input_);
        input_ = -1;
    }
    void interrupt() { kill(pid_, SIGINT); }

    // Reads standard output until it holds `count` bytes after `from` ending in `tail`, or
    // until the deadline. Returns whether it got there.
    bool read_until(size_t from, size_t count, const std::string& tail, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (out_.size() >= from + count && out_.size() >= tail.size() &&
                out_.compare(out_.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{output_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(output_, buf, sizeof buf);
            if (n <= 0) return false;
            out_.append(buf, static_cast<size_t>(n));
        }
    }

    // The exit status, or -1 when the child is still running after `limit`.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int raw;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) return status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
            usleep(10000);
        }
        return -1;
    }

    const std::string& out() const { return out_; }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    int status_ = -1;
    std::string out_;
};

// A model whose reply never ends by itself: " more" follows " more" for ever, and the
// conversation may grow to a million positions.
json endless_model() {
    const int limit = 1000000;
    const kovran::FamilyTraits& qwen = kovran::family_traits(Family::qwen);
    json model = kovran_test::model_of(kovran::code_of(Family::qwen), limit, limit, limit);
    model["vocab"] = {{"tokens", {"<unk>", " more"}},
                      {"special", {{"<|endoftext|>", qwen.eos_token}, {"<|im_end|>", qwen.eot_token}}}};
    model["generator"] = {{"mode", "bigram"}, {"end", qwen.eot_token}, {"max_tokens", 1 << 30},
                          {"start", {{1, 1.0}}}, {"next", {{"1", {{1, 1.0}}}}}};
    return model;
}

TEST(ChatTest, CtrlCEndsTheReplyAndAtThePromptQuits) {
    const ModelFile endless(endless_model());
    ChatProcess chat({"--model", endless.path(), "--sampling", "greedy"});
    ASSERT_TRUE(chat.started());
    using std::chrono::seconds;

    // Twice: a reply streams until Ctrl-C ends it, and the next line is a new turn.
    size_t from = chat.out().size();
    for (const char* line : {"go\n", "again\n"}) {
        chat.send(line);
        ASSERT_TRUE(chat.read_until(from, 5 * 50, " more", seconds(20))) << chat.out().substr(from);
        chat.interrupt();
        ASSERT_TRUE(chat.read_until(from, 0, "\n", seconds(20))) << "the reply did not end";
        // Only whole pieces, then the line break that closes the reply.
        const std::string reply = chat.out().substr(chat.out().find(" more", from));
        EXPECT_EQ(reply.find_first_not_of(" more"), reply.size() - 1);
        EXPECT_EQ(reply.size() % 5, 1u);
        from = chat.out().size();
    }
    // The reply's line break comes after the turn's watcher is gone: this one is for the prompt.
    chat.interrupt();
    EXPECT_EQ(chat.wait(seconds(20)), 0);
    EXPECT_EQ(chat.out().size(), from);
}

}  // namespace
