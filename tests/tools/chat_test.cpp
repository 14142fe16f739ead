// kovran-chat as a user drives it: through a pipe, with the demo model and the emulator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "kovran.h"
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
    // merge_stderr: standard error goes into the same pipe, as both go to one terminal.
    explicit ChatProcess(const std::vector<std::string>& args, bool merge_stderr = false) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (merge_stderr) dup2(out[1], STDERR_FILENO);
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

// The demo model's token count of `text` as the emulator's tokenizer counts it: longest
// match over every token text, one unknown token for each byte that none matches.
int demo_token_count(const std::string& text) {
    std::ifstream in(KOVRAN_DEMO_MODEL);
    const nlohmann::json model = nlohmann::json::parse(in);
    std::set<std::string> texts;
    for (const auto& t : model["vocab"]["tokens"]) {
        if (!t.get<std::string>().empty()) texts.insert(t.get<std::string>());
    }
    for (const auto& [t, id] : model["vocab"]["special"].items()) texts.insert(t);
    size_t longest = 0;
    for (const std::string& t : texts) longest = std::max(longest, t.size());
    int count = 0;
    for (size_t at = 0; at < text.size(); ++count) {
        size_t len = std::min(longest, text.size() - at);
        while (len > 1 && texts.count(text.substr(at, len)) == 0) --len;
        at += len;
    }
    return count;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of the test's own under the temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = testing::TempDir() + "kovran-chat-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        if (!path_.empty()) std::system(("rm -rf " + quote(path_)).c_str());
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A chat saved with --history goes on in the next process: the second process's first
// prompt holds the first process's turn, and the file holds both turns afterwards.
TEST(ChatTest, AConversationGoesOnInALaterProcessThroughItsHistoryFile) {
    const std::string reply = greedy_reply_of_model();
    const TempFolder folder;
    const std::string history = folder.file("chat.json");

    const Result first = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--history", history,
                               "--prompt", "hello"});
    ASSERT_EQ(first.status, 0) << testing::PrintToString(first.err);
    const nlohmann::json saved = nlohmann::json::parse(read_text(history));
    EXPECT_EQ(saved, nlohmann::json::parse(R"({"format": "kovran-history", "version": 1, "messages": [
        {"role": "user", "text": "hello"}, {"role": "assistant", "text": )" + nlohmann::json(reply).dump() + "}]}"));

    const Result second = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--stats", "--history", history,
                                "--prompt", "/history", "--prompt", "tell me more", "--prompt", "/history"});
    ASSERT_EQ(second.status, 0) << testing::PrintToString(second.err);
    auto line = [](const char* role, const std::string& text) {
        const int n = demo_token_count(text);
        return std::string(role) + " (" + std::to_string(n) + (n == 1 ? " token): " : " tokens): ") + text;
    };
    EXPECT_EQ(second.out, (std::vector<std::string>{line("user", "hello"), line("assistant", reply), reply,
                                                    line("user", "hello"), line("assistant", reply),
                                                    line("user", "tell me more"), line("assistant", reply)}));
    // The first turn of the second process was rebuilt from the file's turn.
    const auto rebuilt = starting_with(second.err, "  rebuilt the conversation: ");
    ASSERT_EQ(rebuilt.size(), 1u) << testing::PrintToString(second.err);
    EXPECT_EQ(rebuilt[0].rfind("  rebuilt the conversation: kept 1 earlier turn and left out 0; prompt ", 0), 0u);
    EXPECT_EQ(nlohmann::json::parse(read_text(history))["messages"].size(), 4u);
    // The file was replaced, never left beside a temporary one.
    EXPECT_EQ(std::system(("test $(ls " + quote(history) + "* | wc -l) -eq 1").c_str()), 0);
}

// A history file that cannot be read, parsed or restored stops the chat, naming the file.
TEST(ChatTest, AHistoryFileThatCannotBeUsedStopsTheChat) {
    const TempFolder folder;
    struct Case {
        const char* name;
        std::string content;  // written to the file; "-" for no file at all
        std::string says;     // after "kovran-chat: history file PATH"
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"format\":", " is not JSON: "},
        {"another format", R"({"format": "notes", "version": 1, "messages": []})",
         " is not a saved conversation: it needs \"format\": \"kovran-history\""},
        {"a later version", R"({"format": "kovran-history", "version": 2, "messages": []})",
         " has version 2; this kovran-chat reads version 1"},
        {"a role that is not known",
         R"({"format": "kovran-history", "version": 1, "messages": [{"role": "system", "text": "x"}]})",
         ": messages[0]: \"role\" must be \"user\" or \"assistant\""},
        {"a reply without its question",
         R"({"format": "kovran-history", "version": 1, "messages": [{"role": "assistant", "text": "a"},
             {"role": "user", "text": "b"}]})",
         " was refused by the library: messages[0]: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file("history" + std::to_string(++n) + ".json");
        std::ofstream(path) << c.content;
        const Result r = chat({"--model", KOVRAN_DEMO_MODEL, "--history", path, "--prompt", "hi"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.empty()) << testing::PrintToString(r.out);
        const auto own = starting_with(r.err, "kovran-chat: ");
        ASSERT_EQ(own.size(), 1u) << testing::PrintToString(r.err);
        EXPECT_EQ(own[0].rfind("kovran-chat: history file " + path + c.says, 0), 0u) << own[0];
        EXPECT_EQ(read_text(path), c.content) << "the file was changed";
    }
    const std::string nowhere = folder.file("missing/chat.json");
    const Result r = chat({"--model", KOVRAN_DEMO_MODEL, "--history", nowhere, "--prompt", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(starting_with(r.err, "kovran-chat: "),
              std::vector<std::string>{"kovran-chat: history file " + nowhere + " cannot be created in " +
                                       folder.file("missing") + ": No such file or directory"});
}

// Slash commands are recognised with blanks around them and answered by the tool; an
// unknown one gets the list of commands, and none of them reaches the model.
TEST(ChatTest, SlashCommandsAreTheToolsOwn) {
    const std::string reply = greedy_reply_of_model();
    const Result r = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--stats"},
                          "hello\n/bogus\n  /tokens  hello world \n/tokens a\n/history now\n /reset \n/history\n"
                          "//etc\n /exit \nnever sent\n");
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    const auto tokens = [](const std::string& text) {
        const int n = demo_token_count(text);
        return std::to_string(n) + (n == 1 ? " token" : " tokens");
    };
    ASSERT_EQ(tokens("a"), "1 token");
    // "/tokens TEXT" counts what follows the one blank after the command, the line's
    // surrounding blanks aside.
    EXPECT_EQ(r.out, (std::vector<std::string>{reply, tokens(" hello world"), tokens("a"), "(no turns yet)", reply}));
    // Two turns: "hello" and "/etc".
    EXPECT_EQ(starting_with(r.err, "[").size(), 2u) << testing::PrintToString(r.err);
    const auto own = starting_with(r.err, "kovran-chat: ");
    EXPECT_EQ(own, (std::vector<std::string>{"kovran-chat: /bogus is not a command; the commands are:",
                                             "kovran-chat: /history takes nothing after it"}));
    EXPECT_EQ(starting_with(r.err, "/quit, /exit").size(), 1u) << testing::PrintToString(r.err);
}

// --stats counts the reply's tokens in the same words on both lines, and says what the
// runtime generated beyond them (the end token, here).
TEST(ChatTest, StatsCountTheReplyInPlainWords) {
    // The greedy path's tokens, as its texts.
    std::ifstream in(KOVRAN_DEMO_MODEL);
    const nlohmann::json model = nlohmann::json::parse(in);
    const Result full = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--stats", "--prompt", "hi"});
    ASSERT_EQ(full.status, 0) << testing::PrintToString(full.err);
    const auto first = starting_with(full.err, "[");
    const auto second = starting_with(full.err, "  ended by");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first[0], m, std::regex(R"(^\[([0-9]+) tokens, )"))) << first[0];
    const int delivered = std::stoi(m[1]);
    EXPECT_GT(delivered, 1);
    const std::string prompt = "prompt " + std::to_string(demo_token_count(
                                              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n"
                                              "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n")) +
                               " tokens";
    EXPECT_NE(second[0].find("; " + prompt + ", generated " + std::to_string(delivered + 1) + " tokens, " +
                             std::to_string(delivered) + " of them in the reply; context "),
              std::string::npos)
        << second[0];

    const Result one = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--stats", "--max-tokens", "1",
                             "--prompt", "hi"});
    ASSERT_EQ(one.status, 0) << testing::PrintToString(one.err);
    ASSERT_EQ(starting_with(one.err, "[").size(), 1u);
    EXPECT_EQ(starting_with(one.err, "[")[0].rfind("[1 token, first token after ", 0), 0u);
    EXPECT_EQ(starting_with(one.err, "  ended by the token limit; " + prompt + ", generated 1 token; context ").size(),
              1u)
        << testing::PrintToString(one.err);
}

// A model of a small window whose every reply is " more more more".
json small_window_model(int32_t window) {
    const kovran::FamilyTraits& qwen = kovran::family_traits(Family::qwen);
    json model = kovran_test::model_of(kovran::code_of(Family::qwen), window, window, window);
    model["vocab"] = {{"tokens", {"<unk>", " more"}},
                      {"special",
                       {{"<|endoftext|>", qwen.eos_token}, {"<|im_start|>", 151644}, {"<|im_end|>", qwen.eot_token}}}};
    model["generator"] = {{"mode", "script"}, {"turns", {{1, 1, 1, qwen.eot_token}}}};
    return model;
}

// A chat that outgrows a small window goes on by default, its prompts rebuilt from the
// latest turns; with --context drop the same chat loses its conversation.
TEST(ChatTest, KeepingTheRecentTurnsIsTheDefault) {
    const ModelFile small(small_window_model(128));
    std::vector<std::string> args{"--model", small.path(), "--sampling", "greedy", "--stats"};
    for (int i = 0; i < 10; ++i) args.insert(args.end(), {"--prompt", "go"});

    const Result kept = chat(args);
    ASSERT_EQ(kept.status, 0) << testing::PrintToString(kept.err);
    EXPECT_EQ(kept.out, std::vector<std::string>(10, " more more more"));
    EXPECT_TRUE(starting_with(kept.err, "kovran-chat: ").empty()) << testing::PrintToString(kept.err);
    const auto rebuilt = starting_with(kept.err, "  rebuilt the conversation: kept ");
    EXPECT_GE(rebuilt.size(), 3u) << testing::PrintToString(kept.err);
    for (const std::string& line : rebuilt) EXPECT_EQ(line.find("left out 0;"), std::string::npos) << line;

    args.insert(args.end(), {"--context", "drop"});
    const Result dropped = chat(args);
    ASSERT_EQ(dropped.status, 0) << testing::PrintToString(dropped.err);
    EXPECT_GE(starting_with(dropped.err, "kovran-chat: the conversation outgrew the model and was cleared").size(), 1u)
        << testing::PrintToString(dropped.err);
    EXPECT_TRUE(starting_with(dropped.err, "  rebuilt").empty());
}

// What kovran-chat prints and what the library logs share a terminal: no warning of the
// library lands inside a reply, neither after Ctrl-C nor when a reply fills the window.
TEST(ChatTest, TheLibrarysWarningsStayOutOfTheReply) {
    using std::chrono::seconds;
    const ModelFile endless(endless_model());
    {
        ChatProcess chat({"--model", endless.path(), "--sampling", "greedy"}, true);
        ASSERT_TRUE(chat.started());
        chat.send("go\n");
        ASSERT_TRUE(chat.read_until(0, 5 * 50, " more", seconds(20))) << chat.out();
        chat.interrupt();
        ASSERT_TRUE(chat.read_until(0, 0, "\n", seconds(20))) << "the reply did not end";
        chat.close_input();
        EXPECT_EQ(chat.wait(seconds(20)), 0);
        const std::string reply = chat.out().substr(chat.out().find(" more"));
        EXPECT_EQ(reply.find_first_not_of(" more"), reply.size() - 1) << reply;
    }

    // The input length is the window here, so the runtime stops where the library drops the turn.
    json full = endless_model();
    full["max_len"] = 200;
    full["inputs"] = kovran_test::model_of(kovran::code_of(Family::qwen), 200, 200, 200)["inputs"];
    const ModelFile small(full);
    for (const char* level : {"", "warn"}) {
        SCOPED_TRACE(level);
        std::vector<std::string> args{"--model", small.path(), "--sampling", "greedy", "--context", "drop",
                                      "--prompt", "go"};
        if (*level != '\0') args.insert(args.end(), {"--log-level", level});
        ChatProcess chat(args, true);
        ASSERT_TRUE(chat.started());
        EXPECT_EQ(chat.wait(seconds(20)), 0);
        chat.read_until(0, 1 << 20, "\n", seconds(5));
        std::istringstream lines(chat.out());
        std::vector<std::string> printed;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("kovran_version: ", 0) != 0) printed.push_back(line);
        }
        if (*level == '\0') {
            ASSERT_EQ(printed.size(), 2u) << chat.out();
            EXPECT_EQ(printed[0].find_first_not_of(" more"), std::string::npos) << printed[0];
            EXPECT_EQ(printed[1], "kovran-chat: the conversation outgrew the model and was cleared; "
                                  "the turn was dropped");
        } else {
            // Asked for, the warnings come: the case above is one that has them.
            EXPECT_NE(chat.out().find("W/KOVRAN: "), std::string::npos) << chat.out();
        }
    }
}

// Every option error in the tool's words, with the values the option takes: one rule
// for every number, the library's ranges, and the command line's own mistakes.
TEST(ChatTest, OptionErrorsSayWhatTheOptionTakes) {
    const ModelFile small(small_window_model(128));
    const ModelFile not_a_model = ModelFile::holding("this is not a model description\n", "not_a_model.json");
    const std::string seed_range = "a whole number from 0 to 4294967295";
    struct Case {
        std::vector<std::string> args;  // after --model M
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--seed"}, 2, "kovran-chat: --seed: no value: give " + seed_range + " (see --help)"},
        {{"--seed", ""}, 2, "kovran-chat: --seed: an empty value is not allowed: " + seed_range + " (see --help)"},
        {{"--seed="}, 2, "kovran-chat: --seed: an empty value is not allowed: " + seed_range + " (see --help)"},
        {{"--seed", "--prompt", "hi"}, 2, "kovran-chat: --seed: no value before --prompt: give " + seed_range +
                                              " (see --help)"},
        {{"--prompt", "--stats"}, 2,
         "kovran-chat: --prompt: no value before --stats: give a text, or write --prompt=--stats for that very text "
         "(see --help)"},
        {{"--model", "m.json"}, 2, "kovran-chat: --model: given more than once; it takes one value (see --help)"},
        {{"--temperature", "inf"}, 2,
         "kovran-chat: --temperature: inf is not allowed: 0 (the likeliest token) or more, finite"},
        {{"--temperature", "1e40"}, 2,
         "kovran-chat: --temperature: 1e40 is not allowed: a number of 0 or more, written in decimal without an "
         "exponent (see --help)"},
        {{"--seed", "0x10"}, 2,
         "kovran-chat: --seed: 0x10 is not allowed: " + seed_range + ", written in decimal digits (see --help)"},
        {{"--seed", "1e3"}, 2,
         "kovran-chat: --seed: 1e3 is not allowed: " + seed_range + ", written in decimal digits (see --help)"},
        {{"--seed", "-1"}, 2, "kovran-chat: --seed: -1 is not allowed: " + seed_range + " (see --help)"},
        {{"--max-tokens", "3000000000"}, 2,
         "kovran-chat: --max-tokens: 3000000000 is not allowed: a whole number of 0 or more, up to 2147483647 "
         "(see --help)"},
        {{"--log-level", "4"}, 2,
         "kovran-chat: --log-level: 4 is not allowed: error, warn, info, debug, or 0 to 3 (see --help)"},
        {{"--sampling", "beam"}, 2, "kovran-chat: --sampling: beam is not allowed: greedy, top-k or top-p (see --help)"},
        {{"--context", "all"}, 2, "kovran-chat: --context: all is not allowed: keep-recent or drop (see --help)"},
        {{"--bogus"}, 2, "kovran-chat: --bogus is not an option (see --help)"},
        {{"hello"}, 2, "kovran-chat: 'hello' is not an option; a turn to send goes after --prompt, in quotes (see --help)"},
        {{"--history", "h.json", "--no-history"}, 2,
         "kovran-chat: --history keeps the conversation and --no-history forgets every turn: give one of them"},
        {{"--reserve", "-1"}, 2,
         "kovran-chat: --reserve: -1 is not allowed: a whole number of 0 or more, below the model's window "
         "(see --help)"},
        // The window is the loaded model's: the library judges the reserve then.
        {{"--reserve", "128"}, 2,
         "kovran-chat: --reserve: 128 is not allowed: 0 (the smaller of 256 and a quarter of the window) to 127, "
         "below the window of 128"},
        {{"--model", not_a_model.path()}, 1,
         "kovran-chat: the runtime did not accept the model: " + not_a_model.path() + " (ZeluCreateContext returned 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // --model given as the last option where a case gives its own.
        std::vector<std::string> args = c.args;
        const bool own_model = !args.empty() && args[0] == "--model" && args.size() == 2 && args[1] != "m.json";
        if (!own_model) args.insert(args.begin(), {"--model", small.path()});
        if (std::find(args.begin(), args.end(), "--prompt") == args.end() && c.args != std::vector<std::string>{"--seed"}) {
            args.insert(args.end(), {"--prompt=hi"});
        }
        const Result r = chat(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out.empty()) << testing::PrintToString(r.out);
        EXPECT_EQ(starting_with(r.err, "kovran-chat: "), std::vector<std::string>{c.says});
    }
}

// What the option table accepts: a log level as a digit, decimals written as decimals,
// and an option the chosen mode does not read, which gets a warning and no more.
TEST(ChatTest, OptionsTheChosenModeIgnoresGetAWarning) {
    const ModelFile small(small_window_model(128));
    const Result r = chat({"--model", small.path(), "--log-level", "0", "--top-k", "5", "--top-p", ".5",
                           "--repeat-last-n", "8", "--seed", "010", "--prompt", "go"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    EXPECT_EQ(r.out, std::vector<std::string>{" more more more"});
    EXPECT_EQ(starting_with(r.err, "kovran-chat: "),
              (std::vector<std::string>{
                  "kovran-chat: warning: --top-k has no effect with --sampling top-p (top-k mode reads it)",
                  "kovran-chat: warning: --repeat-last-n has no effect without a --repeat-penalty above 1"}));

    const Result greedy = chat({"--model", small.path(), "--sampling", "greedy", "--temperature", "0.5", "--top-p",
                                "0.5", "--prompt", "go"});
    ASSERT_EQ(greedy.status, 0) << testing::PrintToString(greedy.err);
    EXPECT_EQ(starting_with(greedy.err, "kovran-chat: "),
              (std::vector<std::string>{
                  "kovran-chat: warning: --top-p has no effect with --sampling greedy (top-p mode reads it)",
                  "kovran-chat: warning: --temperature has no effect with --sampling greedy, which always takes the "
                  "likeliest token"}));
}

// A deepseek model whose replies think "Let me think it over", close the section with
// "</think>" (one token, as the vocabulary makes it special), and answer "Answer". Each
// token follows the one before it, so that after a close marker that the library wrote
// for the budget the model goes on with the answer as it would after its own.
json thinking_model() {
    const int64_t end = kovran::family_traits(Family::deepseek).eot_token;
    json model = kovran_test::model_of(kovran::code_of(Family::deepseek), 1024, 1024, 1024);
    model["vocab"] = {{"tokens", {"<unk>", "Let me think", " it over", "\n\n", "Answer"}},
                      {"special", {{"<think>", 5}, {"</think>", 6}, {"<｜end▁of▁sentence｜>", end}}}};
    model["generator"] = {{"mode", "bigram"},
                          {"end", end},
                          {"start", {{1, 1.0}}},
                          {"next", {{"1", {{2, 1.0}}}, {"2", {{6, 1.0}}}, {"6", {{3, 1.0}}}, {"3", {{4, 1.0}}}}}};
    return model;
}

// The section as each mode shows it through a pipe: the thinking apart from the answer
// on a line of its own, or left out; --thinking inline prints what no option prints.
TEST(ChatTest, ThinkingModesShowTheSectionApartOrNotAtAll) {
    const ModelFile model(thinking_model());
    const std::vector<std::string> base{"--model", model.path(), "--sampling", "greedy", "--think"};
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--prompt", "Why?", "--prompt", "And?"});
        return chat(args);
    };
    const Result plain = run({});
    ASSERT_EQ(plain.status, 0) << testing::PrintToString(plain.err);
    // Everything the model wrote, the prompt's "<think>\n" and the markers included.
    const std::vector<std::string> turn{"<think>", "Let me think it over</think>", "", "Answer"};
    std::vector<std::string> both = turn;
    both.insert(both.end(), turn.begin(), turn.end());
    EXPECT_EQ(plain.out, both);

    const Result inline_ = run({"--thinking", "inline"});
    ASSERT_EQ(inline_.status, 0) << testing::PrintToString(inline_.err);
    EXPECT_EQ(inline_.out, plain.out);

    // Standard output is a file here: no escape sequence, and every turn is two lines.
    const Result separate = run({"--thinking", "separate"});
    ASSERT_EQ(separate.status, 0) << testing::PrintToString(separate.err);
    EXPECT_EQ(separate.out, (std::vector<std::string>{"Let me think it over", "Answer", "Let me think it over", "Answer"}));

    const Result hidden = run({"--thinking", "hide"});
    ASSERT_EQ(hidden.status, 0) << testing::PrintToString(hidden.err);
    EXPECT_EQ(hidden.out, (std::vector<std::string>{"Answer", "Answer"}));
    EXPECT_TRUE(starting_with(hidden.err, "kovran-chat: ").empty()) << testing::PrintToString(hidden.err);
}

// A budget closes the section where the model would have thought on; alone it keeps the
// reply inline. --stats says how the reply split and whether the budget closed it.
TEST(ChatTest, AThinkingBudgetClosesTheSection) {
    const ModelFile model(thinking_model());
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"--model", model.path(), "--sampling", "greedy", "--think", "--stats"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--prompt", "Why?"});
        return chat(args);
    };
    auto thinking_stats = [](const Result& r) { return starting_with(r.err, "  thinking section "); };

    const Result closed = run({"--thinking", "separate", "--thinking-budget", "1"});
    ASSERT_EQ(closed.status, 0) << testing::PrintToString(closed.err);
    EXPECT_EQ(closed.out, (std::vector<std::string>{"Let me think", "Answer"}));
    // The section's tokens: "Let me think" and the library's "</think>"; the answer's:
    // "\n\n" and "Answer".
    EXPECT_EQ(thinking_stats(closed),
              std::vector<std::string>{"  thinking section 2 tokens, answer 2 tokens; the budget of 1 closed it"});

    const Result within = run({"--thinking", "separate", "--thinking-budget", "5"});
    ASSERT_EQ(within.status, 0) << testing::PrintToString(within.err);
    EXPECT_EQ(within.out, (std::vector<std::string>{"Let me think it over", "Answer"}));
    EXPECT_EQ(thinking_stats(within),
              std::vector<std::string>{"  thinking section 3 tokens, answer 2 tokens; within the budget of 5"});

    // The budget alone: inline, as without options, but cut short.
    const Result alone = run({"--thinking-budget", "1"});
    ASSERT_EQ(alone.status, 0) << testing::PrintToString(alone.err);
    EXPECT_EQ(alone.out, (std::vector<std::string>{"<think>", "Let me think</think>", "", "Answer"}));
    EXPECT_EQ(thinking_stats(alone),
              std::vector<std::string>{"  thinking section 2 tokens, answer 2 tokens; the budget of 1 closed it"});

    const Result none = run({"--thinking", "hide"});
    ASSERT_EQ(none.status, 0) << testing::PrintToString(none.err);
    EXPECT_EQ(none.out, std::vector<std::string>{"Answer"});
    EXPECT_EQ(thinking_stats(none),
              std::vector<std::string>{"  thinking section 3 tokens, answer 2 tokens; no budget"});

    // Without thinking options the statistics stay as they were.
    const Result without = run({});
    ASSERT_EQ(without.status, 0) << testing::PrintToString(without.err);
    EXPECT_TRUE(thinking_stats(without).empty()) << testing::PrintToString(without.err);
}

// Standard output on a terminal: what kovran-chat writes there, the banner left out and
// the terminal's carriage returns removed.
std::string on_a_terminal(const std::vector<std::string>& args, const char* no_color) {
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
        if (no_color != nullptr) setenv("NO_COLOR", no_color, 1);
        else unsetenv("NO_COLOR");
        std::vector<char*> argv{const_cast<char*>(KOVRAN_CHAT)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    // A terminal whose other side has gone reports EIO rather than the end of a file.
    for (ssize_t n; (n = read(terminal, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(terminal);
    waitpid(pid, nullptr, 0);
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    const size_t banner = out.find("kovran_version: ");
    if (banner != std::string::npos) out.erase(banner, out.find('\n', banner) + 1 - banner);
    return out;
}

// On a terminal the thinking is faint (SGR 2), every piece of it reset before anything
// else is written; NO_COLOR asks for plain text.
TEST(ChatTest, SeparateThinkingIsFaintOnATerminal) {
    const ModelFile model(thinking_model());
    const std::vector<std::string> args{"--model", model.path(), "--sampling", "greedy", "--think",
                                        "--thinking", "separate", "--prompt", "Why?"};
    const std::string faint = on_a_terminal(args, nullptr);
    EXPECT_TRUE(std::regex_match(faint, std::regex("(\x1b\\[2m[^\x1b]+\x1b\\[0m)+\nAnswer\n"))) << faint;
    EXPECT_EQ(std::regex_replace(faint, std::regex("\x1b\\[[02]m"), ""), "Let me think it over\nAnswer\n");
    EXPECT_EQ(on_a_terminal(args, "1"), "Let me think it over\nAnswer\n");
    // An empty NO_COLOR asks for nothing.
    EXPECT_EQ(on_a_terminal(args, ""), faint);
}

// Markers of the user's own, for a family without a section: the escapes that template
// texts understand work in them too, and markers without thinking options are unused.
TEST(ChatTest, MarkersOfTheUsersOwn) {
    const kovran::FamilyTraits& qwen = kovran::family_traits(Family::qwen);
    json model = small_window_model(1024);
    model["vocab"]["tokens"] = {"<unk>", "[", "hm", "\t]", "Yes"};
    model["generator"] = {{"mode", "script"}, {"turns", {{1, 2, 3, 4, qwen.eot_token}}}};
    const ModelFile markers(model);
    const std::vector<std::string> base{"--model", markers.path(), "--sampling", "greedy", "--think-open", "[",
                                        "--think-close", "\\t]", "--prompt", "go"};
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--thinking", "separate"});
    const Result separate = chat(args);
    ASSERT_EQ(separate.status, 0) << testing::PrintToString(separate.err);
    EXPECT_EQ(separate.out, (std::vector<std::string>{"hm", "Yes"}));

    const Result unused = chat(base);
    ASSERT_EQ(unused.status, 0) << testing::PrintToString(unused.err);
    EXPECT_EQ(unused.out, std::vector<std::string>{"[hm\t]Yes"});
    EXPECT_EQ(starting_with(unused.err, "kovran-chat: "),
              (std::vector<std::string>{
                  "kovran-chat: warning: --think-open has no effect without --thinking or --thinking-budget",
                  "kovran-chat: warning: --think-close has no effect without --thinking or --thinking-budget"}));
}

// The thinking options' errors in the tool's words: the tool's for what is not a mode or a
// number, the library's, under the option's name, for what the loaded model's family
// decides.
TEST(ChatTest, ThinkingOptionErrorsNameTheOption) {
    const ModelFile deepseek(thinking_model());
    const ModelFile qwen(small_window_model(128));
    const std::string marker = "a marker of 1 to 64 bytes";
    struct Case {
        const ModelFile* model;
        std::vector<std::string> args;  // after --model M; --prompt=hi follows
        std::string says;
    };
    const std::vector<Case> cases = {
        {&deepseek, {"--thinking", "think"},
         "kovran-chat: --thinking: think is not allowed: inline, separate or hide (see --help)"},
        {&deepseek, {"--thinking", ""},
         "kovran-chat: --thinking: an empty value is not allowed: inline, separate or hide (see --help)"},
        {&deepseek, {"--thinking"},
         "kovran-chat: --thinking: no value before --prompt: give inline, separate or hide (see --help)"},
        {&deepseek, {"--thinking", "hide", "--thinking", "separate"},
         "kovran-chat: --thinking: given more than once; it takes one value (see --help)"},
        {&deepseek, {"--thinking-budget", "0x10"},
         "kovran-chat: --thinking-budget: 0x10 is not allowed: a whole number of 0 or more, written in decimal "
         "digits (see --help)"},
        {&deepseek, {"--thinking-budget", "3000000000"},
         "kovran-chat: --thinking-budget: 3000000000 is not allowed: a whole number of 0 or more, up to 2147483647 "
         "(see --help)"},
        {&deepseek, {"--thinking-budget", "-1"}, "kovran-chat: --thinking-budget: -1 is not allowed: 0 (none) or more"},
        {&deepseek, {"--thinking", "hide", "--think-open", ""},
         "kovran-chat: --think-open: \"\" is not allowed: " + marker},
        {&deepseek, {"--thinking", "hide", "--think-close=" + std::string(65, 'x')},
         "kovran-chat: --think-close: a text of more than 64 bytes is not allowed: " + marker},
        {&qwen, {"--thinking", "separate"},
         "kovran-chat: --think-open: not given: give " + marker + ", which a family without a thinking section needs"},
        {&qwen, {"--thinking", "separate", "--think-open", "<t>"},
         "kovran-chat: --think-close: not given: give " + marker + ", which a family without a thinking section needs"},
        {&deepseek, {"--prefix", "User: ", "--thinking-budget", "8"},
         "kovran-chat: --think-open: not given: give " + marker + ", which a custom template needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args{"--model", c.model->path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--prompt=hi");
        const Result r = chat(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty()) << testing::PrintToString(r.out);
        EXPECT_EQ(starting_with(r.err, "kovran-chat: "), std::vector<std::string>{c.says});
    }
}

// The arguments of a get_weather tool call, as a schema file of a user's.
constexpr const char* kWeatherSchema = R"({
  "type": "object",
  "properties": {
    "city": {"type": "string", "maxLength": 24},
    "unit": {"enum": ["celsius", "fahrenheit"]},
    "days": {"type": "integer", "minimum": 1, "maximum": 7}
  },
  "required": ["city", "unit", "days"],
  "additionalProperties": false
})";

// A reply the weather schema accepts: every member, in the schema's order, each in range.
void expect_weather_call(const std::string& reply) {
    const nlohmann::ordered_json call = nlohmann::ordered_json::parse(reply, nullptr, false);
    ASSERT_TRUE(call.is_object()) << reply;
    std::vector<std::string> keys;
    for (const auto& member : call.items()) keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"city", "unit", "days"})) << reply;
    ASSERT_TRUE(call["city"].is_string()) << reply;
    const std::string city = call["city"];
    const auto characters = std::count_if(city.begin(), city.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LE(characters, 24) << reply;
    EXPECT_TRUE(call["unit"] == "celsius" || call["unit"] == "fahrenheit") << reply;
    ASSERT_TRUE(call["days"].is_number_integer()) << reply;
    EXPECT_GE(call["days"].get<int>(), 1) << reply;
    EXPECT_LE(call["days"].get<int>(), 7) << reply;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    return text;
}

// The demo model writes prose; with a format each reply is the format's, and --stats says it
// is complete. A reply cut short gets a line on stderr, as a script must not take it for whole.
TEST(ChatTest, AFormattedReplyComesOutWhole) {
    const TempFolder folder;
    const std::string schema = folder.file("weather.json");
    std::ofstream(schema) << kWeatherSchema;
    const std::string grammar = folder.file("yes-no.txt");
    std::ofstream(grammar) << "root ::= \"yes\" | \"no\"\n";
    const std::string question = "What is the weather in Lisbon for the next three days?";

    const Result greedy = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--json-schema", schema,
                                "--stats", "--prompt", question, "--prompt", "And in Porto?"});
    ASSERT_EQ(greedy.status, 0) << testing::PrintToString(greedy.err);
    ASSERT_EQ(greedy.out.size(), 2u) << testing::PrintToString(greedy.out);
    for (const std::string& reply : greedy.out) expect_weather_call(reply);
    EXPECT_EQ(starting_with(greedy.err, "  format "),
              (std::vector<std::string>(2, "  format (--json-schema): complete")));
    EXPECT_TRUE(starting_with(greedy.err, "kovran-chat: ").empty()) << testing::PrintToString(greedy.err);

    // Flexible whitespace may hold line breaks: one reply is the whole output.
    const Result flexible = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "top-p", "--seed", "3",
                                  "--json-schema", schema, "--json-whitespace", "flexible", "--prompt", question});
    ASSERT_EQ(flexible.status, 0) << testing::PrintToString(flexible.err);
    expect_weather_call(joined_lines(flexible.out));

    const Result word = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "top-k", "--seed", "5", "--grammar", grammar,
                              "--json-whitespace", "flexible", "--prompt", "Is it raining?"});
    ASSERT_EQ(word.status, 0) << testing::PrintToString(word.err);
    ASSERT_EQ(word.out.size(), 1u) << testing::PrintToString(word.out);
    EXPECT_TRUE(word.out[0] == "yes" || word.out[0] == "no") << word.out[0];
    EXPECT_EQ(starting_with(word.err, "kovran-chat: "),
              std::vector<std::string>{
                  "kovran-chat: warning: --json-whitespace has no effect without --json or --json-schema"});

    // The schema's first member is required, so two tokens cannot make a whole reply.
    const Result cut = chat({"--model", KOVRAN_DEMO_MODEL, "--sampling", "greedy", "--json-schema", schema,
                             "--max-tokens", "2", "--stats", "--prompt", question});
    ASSERT_EQ(cut.status, 0) << testing::PrintToString(cut.err);
    ASSERT_EQ(cut.out.size(), 1u) << testing::PrintToString(cut.out);
    EXPECT_EQ(cut.out[0].rfind("{", 0), 0u) << cut.out[0];
    EXPECT_EQ(starting_with(cut.err, "  format "), std::vector<std::string>{"  format (--json-schema): not complete"});
    EXPECT_EQ(starting_with(cut.err, "kovran-chat: "),
              std::vector<std::string>{
                  "kovran-chat: the reply ended by the token limit before its format (--json-schema) was complete"});
}

// A format that cannot serve stops kovran-chat before any turn, in one line: the library's
// reason after the option and its file for a schema or grammar it cannot compile, the tool's
// own for a file it cannot read and for options that do not fit together.
TEST(ChatTest, AFormatThatCannotServeNamesTheOptionAndTheFile) {
    const TempFolder folder;
    auto file = [&](const std::string& name, const std::string& content) {
        const std::string path = folder.file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    };
    const std::string schema = file("weather.json", kWeatherSchema);
    const std::string if_schema =
        file("age.json", R"({"type": "object", "properties": {"age": {"type": "integer", "if": {"minimum": 18}}}})");
    const std::string undefined_rule = file("pair.txt", "root ::= pair\npair ::= \"a\"\n    | value\n");
    const std::string with_nul = file("nul.txt", std::string("root ::= \"a\0\"", 13));
    const std::string too_big = file("big.json", std::string(KOVRAN_FORMAT_TEXT_BYTES_MAX + 1, ' '));
    const std::string missing = folder.file("missing.json");
    struct Case {
        std::vector<std::string> args;  // after --model M; --prompt=hi follows
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--json-schema", if_schema}, 2,
         "kovran-chat: --json-schema " + if_schema + ": schema /properties/age: keyword 'if' is not supported"},
        {{"--grammar", undefined_rule}, 2,
         "kovran-chat: --grammar " + undefined_rule + ": grammar line 3, column 7: rule 'value' is not defined"},
        {{"--json-schema", missing}, 1, "kovran-chat: --json-schema file " + missing + ": No such file or directory"},
        {{"--grammar", folder.file("")}, 1, "kovran-chat: --grammar file " + folder.file("") + " is not a regular file"},
        {{"--grammar", with_nul}, 2,
         "kovran-chat: --grammar file " + with_nul + " holds a NUL byte at offset 11; a schema or grammar is text"},
        {{"--json-schema", too_big}, 2,
         "kovran-chat: --json-schema file " + too_big + " holds 1048577 bytes; the library takes at most 1048576"},
        {{"--json", "--json-schema", schema}, 2,
         "kovran-chat: --json, --json-schema and --grammar each choose the replies' format: give one of them"},
        {{"--json", "--json-whitespace", "loose"}, 2,
         "kovran-chat: --json-whitespace: loose is not allowed: compact or flexible (see --help)"},
        {{"--json-schema"}, 2, "kovran-chat: --json-schema: no value before --prompt: give a file (see --help)"},
        {{"--grammar", ""}, 2, "kovran-chat: --grammar: an empty value is not allowed: a file (see --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args{"--model", KOVRAN_DEMO_MODEL};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--prompt=hi");
        const Result r = chat(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out.empty()) << testing::PrintToString(r.out);
        EXPECT_EQ(starting_with(r.err, "kovran-chat: "), std::vector<std::string>{c.says});
    }
}

}  // namespace
