// The sampling controls through whole turns: seeded replies, the repetition penalty over
// the conversation's window, and min_p.
#include <set>
#include <string>
#include <vector>

#include "controls_fixture.h"

namespace generation_test {
namespace {

constexpr int32_t kTinyLlama = kovran::code_of(Family::tiny_llama);
constexpr int32_t kEnd = 2;  // tiny_llama ends sequences and turns with id 2

class Sampling : public FreshStart {};

// A tiny_llama bigram model over 27 words: every word has five equally likely
// successors and a small chance to end, so sampled replies vary from draw to draw.
json bigram_model() {
    json tokens = json::array({"<unk>", "<s>", "</s>"});
    for (int i = 3; i < 31; ++i) tokens.push_back(" w" + std::to_string(i));
    json next = json::object();
    for (int i = 3; i < 31; ++i) {
        json successors = json::array();
        for (int k = 0; k < 5; ++k) successors.push_back({3 + (i * 7 + k * 5) % 28, 1.0});
        successors.push_back({kEnd, 0.05});
        next[std::to_string(i)] = successors;
    }
    json model = model_of(kTinyLlama, 4096, 4096, 4096);
    model["vocab"] = {{"tokens", tokens}, {"size", 64}, {"unknown", 0}};
    model["generator"] = {{"mode", "bigram"},
                          {"start", {{3, 1.0}, {7, 1.0}, {11, 1.0}, {19, 1.0}, {23, 1.0}}},
                          {"next", next},
                          {"end", kEnd},
                          {"max_tokens", 40}};
    return model;
}

vyr_llm_param sampled(int32_t mode) {
    vyr_llm_param p = greedy_param();
    p.sampling_mode = mode;
    p.top_k = 5;
    p.top_p = 0.95f;
    p.temperature = 1.0f;
    return p;
}

std::string reply(vyr_llm_handle handle, int32_t keep_history = 1) {
    Turn turn;
    EXPECT_EQ(say(handle, "Hi", &turn, keep_history), 0);
    std::string text;
    for (const std::string& p : turn.pieces()) text += p;
    return text;
}

// Three turns of a seeded conversation.
std::vector<std::string> conversation(int32_t mode, uint32_t seed) {
    Chat chat(bigram_model(), sampled(mode));
    kovran_generation_options o = no_options();
    o.seed = seed;
    EXPECT_EQ(kovran_set_generation_options(chat.handle(), &o), 0);
    return {reply(chat.handle()), reply(chat.handle()), reply(chat.handle())};
}

TEST_F(Sampling, TheSameSeedReplaysTheSameConversation) {
    for (int32_t mode : {VYR_LLM_SAMPLING_TOP_P, VYR_LLM_SAMPLING_TOP_K}) {
        SCOPED_TRACE(mode);
        const std::vector<std::string> first = conversation(mode, 42);
        EXPECT_EQ(conversation(mode, 42), first);
        // Within one conversation the draws go on: the turns differ from each other.
        EXPECT_FALSE(first[0] == first[1] && first[1] == first[2]);
        EXPECT_NE(conversation(mode, 43), first);
    }
}

TEST_F(Sampling, EveryNewConversationStartsTheSequenceAgain) {
    Chat chat(bigram_model(), sampled(VYR_LLM_SAMPLING_TOP_P));
    kovran_generation_options o = no_options();
    o.seed = 7;
    ASSERT_EQ(kovran_set_generation_options(chat.handle(), &o), 0);
    const std::string opening = reply(chat.handle());
    const std::string second = reply(chat.handle());
    vyr_llm_reset(chat.handle());
    EXPECT_EQ(reply(chat.handle()), opening) << "after a reset";
    EXPECT_EQ(reply(chat.handle(), 0), second) << "the second turn of that conversation";
    EXPECT_EQ(reply(chat.handle()), opening) << "after a turn without history";
    // Setting the options again reseeds at once: a new conversation plays the same.
    ASSERT_EQ(kovran_set_generation_options(chat.handle(), &o), 0);
    vyr_llm_reset(chat.handle());
    EXPECT_EQ(reply(chat.handle()), opening);
}

// A tiny_llama model whose script and logits make the penalty decide every step of the
// reply "A B C" (ids 4, 5, 6):
//  step 1: A 10, B 9        A is in the prompt, so 10 / 2 = 5 loses to B;
//  step 2: B 10, C 9.5      B was generated at step 1: 5 loses to C;
//  step 3: all -5, C -1, D -1.5  C was generated at step 2: -1 x 2 = -2 loses to D.
// Without the penalty the reply is "ABC"; with it "BCD".
json penalty_model(const std::string& logits_type) {
    json tokens = padded_tokens(json::array({"<unk>", "<s>", "</s>", "Hi", "A", "B", "C", "D"}), 64);
    json model = model_of(kTinyLlama, 1024, 1024, 1024);
    model["vocab"] = {{"tokens", tokens}, {"size", 64}, {"unknown", 0}};
    model["generator"] = {{"mode", "script"}, {"turns", {{4, 5, 6, kEnd}}}};
    model["logits"] = {{"type", logits_type},
                       {"read_only", true},
                       {"overrides",
                        {{{"step", 1}, {"values", {{"5", 9.0}}}},
                         {{"step", 2}, {"values", {{"6", 9.5}}}},
                         {{"step", 3}, {"fill", -5.0}, {"values", {{"6", -1.0}, {"7", -1.5}}}}}}};
    return model;
}

TEST_F(Sampling, TheRepeatPenaltyCountsPromptAndReplyInEveryMode) {
    struct Row {
        const char* name;
        vyr_llm_param param;
        float penalty;
        int32_t last_n;
        std::string reply;
    };
    vyr_llm_param top_k = greedy_param();
    top_k.sampling_mode = VYR_LLM_SAMPLING_TOP_K;
    top_k.top_k = 3;
    vyr_llm_param top_p = greedy_param();
    top_p.sampling_mode = VYR_LLM_SAMPLING_TOP_P;
    top_p.top_p = 0.9f;
    const Row rows[] = {
        {"greedy without a penalty", greedy_param(), 0.0f, 0, "ABC"},
        {"greedy, penalty 1 is off", greedy_param(), 1.0f, 0, "ABC"},
        {"greedy", greedy_param(), 2.0f, 0, "BCD"},
        // The last token of the prompt is not A, and each later window holds only the
        // token just generated, which the next step does not favour.
        {"greedy, a window of one token", greedy_param(), 2.0f, 1, "ABC"},
        {"top-k at temperature 0", top_k, 2.0f, 0, "BCD"},
        {"top-p at temperature 0", top_p, 2.0f, 0, "BCD"},
    };
    for (const char* type : {"fp32", "fp16"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " " + type);
            Chat chat(penalty_model(type), row.param);
            ASSERT_EQ(chat.init_result(), 0);
            kovran_generation_options o = no_options();
            o.repeat_penalty = row.penalty;
            o.repeat_last_n = row.last_n;
            ASSERT_EQ(kovran_set_generation_options(chat.handle(), &o), 0);
            // "Hi A": the prompt holds A.
            Turn turn;
            EXPECT_EQ(say(chat.handle(), "Hi A", &turn), 0);
            std::string text;
            for (const std::string& p : turn.pieces()) text += p;
            EXPECT_EQ(text, row.reply);
        }
    }
}

// Top-p alone keeps three candidates (weights 1, e^-1, e^-3 at temperature 1, and 0.99 of
// their mass needs all three); min_p 0.1 leaves out the third.
TEST_F(Sampling, MinPLeavesOutWhatTopPKeeps) {
    json tokens = padded_tokens(json::array({"<unk>", "<s>", "</s>", "Hi", "A", "B", "C"}), 64);
    json model = model_of(kTinyLlama, 100000, 100000, 100000);
    model["vocab"] = {{"tokens", tokens}, {"size", 64}, {"unknown", 0}};
    model["generator"] = {{"mode", "script"}, {"turns", {{4, kEnd}}}};
    model["logits"] = {{"overrides", {{{"step", 1}, {"fill", -30.0}, {"values", {{"4", 10.0}, {"5", 9.0}, {"6", 7.0}}}}}}};
    vyr_llm_param param = greedy_param();
    param.sampling_mode = VYR_LLM_SAMPLING_TOP_P;
    param.top_p = 0.99f;
    param.temperature = 1.0f;
    auto first_tokens = [&](float min_p) {
        Chat chat(model, param);
        kovran_generation_options o = no_options();
        o.min_p = min_p;
        o.max_new_tokens = 1;
        EXPECT_EQ(kovran_set_generation_options(chat.handle(), &o), 0);
        std::multiset<std::string> seen;
        // C has 3.5 % of the kept mass: 400 draws miss it with a chance of about 1e-6.
        for (int i = 0; i < 400; ++i) {
            Turn turn;
            say(chat.handle(), "Hi", &turn, 0);
            if (!turn.pieces().empty()) seen.insert(turn.pieces()[0]);
        }
        return seen;
    };
    const std::multiset<std::string> top_p_only = first_tokens(0.0f);
    EXPECT_GT(top_p_only.count("C"), 0u);
    const std::multiset<std::string> with_min_p = first_tokens(0.1f);
    EXPECT_EQ(with_min_p.count("C"), 0u);
    EXPECT_GT(with_min_p.count("B"), 0u);
    EXPECT_GT(with_min_p.count("A"), 0u);
}

}  // namespace
}  // namespace generation_test
