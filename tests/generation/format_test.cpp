// Replies in a format through the real libkovran.so and the runtime emulator: the setter's
// checks and the compiler's reasons, grammar and schema replies over random rows in every
// sampling mode, the end of a complete reply, the ids a reply never takes, the vocabulary
// read once before the generation, and the format's lifetime.
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "common/format/schema.h"
#include "controls_fixture.h"

namespace {

using namespace generation_test;

// gemma: end tokens 1 and 107, so a small vocabulary holds them.
constexpr int32_t kGemma = kovran::code_of(Family::gemma);
constexpr uint32_t kEos = 1;
constexpr uint32_t kEot = 107;
constexpr int32_t kWidth = 224;  // ids 203 to 223 have no text
constexpr int32_t kSteps = 200;

// Ids whose texts the tests name.
enum : int32_t {
    kBos = 2,           // "<bos>", a marker of the layout
    kEndCopy = 50,      // "<end_of_turn>" again: the end token's text under another id
    kUserMark = 51,     // "<|user|>", a marker of the custom template below
    kThinkOpen = 52,    // "<t>", the thinking options' open marker
    kThinkClose = 53,   // "</t>"
    kStartOfTurn = 106  // "<start_of_turn>", a marker of the layout
};

// Besides the pieces below, every printable ASCII character has an id of its own (108 to
// 202), as in a real vocabulary, so that every format here can be spelled to its end.
std::vector<std::string> vocabulary() {
    std::vector<std::string> t(kEot + 1);
    for (size_t i = 0; i < t.size(); ++i) t[i] = "t" + std::to_string(i);
    t[0] = "<unk>";
    t[kEos] = "<eos>";
    t[kBos] = "<bos>";
    t[kEndCopy] = "<end_of_turn>";
    t[kUserMark] = "<|user|>";
    t[kThinkOpen] = "<t>";
    t[kThinkClose] = "</t>";
    t[kStartOfTurn] = "<start_of_turn>";
    t[kEot] = "<end_of_turn>";
    const std::vector<std::string> pieces = {"[", "]", "0", "1", "23", "456", "[7", "8]", "a", "b", "c", "ab", "x",
                                             "{", "}", "\"", ":", ",", " ", "name", "age", "\"name\"", "\"age\":",
                                             "true", "false", "null", "-", "9", "Bob", "\n", "\":\"", "\xc3", "\xa9",
                                             "\xc3\xa9", "]x", "12"};
    for (size_t i = 0; i < pieces.size(); ++i) t[10 + i] = pieces[i];
    for (char c = ' '; c <= '~'; ++c) t.push_back(std::string(1, c));
    return t;
}

// The logit of `id` at 1-based `step`.
using Rows = std::function<float(int32_t step, int32_t id)>;

// A gemma model whose rows are `rows` at every step up to kSteps, handed over read-only,
// its generation ending after `max_tokens` steps.
json format_model(const Rows& rows, int32_t max_tokens = kSteps) {
    json model = model_of(kGemma, 2048, 2048, 2048);
    // Bytes that are no text of their own come through the decoded texts.
    std::vector<std::string> tokens = vocabulary();
    for (size_t id = 0; id < tokens.size(); ++id) {
        if (valid_utf8(tokens[id])) continue;
        model["texts"][std::to_string(id)] = json{{"hex", hex_of(tokens[id])}};
        tokens[id] = "t" + std::to_string(id);
    }
    model["vocab"] = {{"tokens", tokens}, {"size", kWidth}, {"unknown", 0}};
    model["generator"] = {{"mode", "bigram"}, {"end", kEot}, {"max_tokens", max_tokens}};
    json overrides = json::array();
    for (int32_t step = 1; step <= kSteps; ++step) {
        json values = json::object();
        for (int32_t id = 0; id < kWidth; ++id) {
            const float v = rows(step, id);
            values[std::to_string(id)] = std::isinf(v) ? json(v > 0 ? "inf" : "-inf") : json(v);
        }
        overrides.push_back({{"step", step}, {"values", values}});
    }
    model["logits"] = {{"type", "fp32"}, {"rows", 1}, {"read_only", true}, {"overrides", overrides}};
    return model;
}

Rows random_rows(uint32_t seed) {
    auto values = std::make_shared<std::vector<float>>();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (int32_t i = 0; i < kSteps * kWidth; ++i) values->push_back(value(rng));
    return [values](int32_t step, int32_t id) { return (*values)[static_cast<size_t>((step - 1) * kWidth + id)]; };
}

kovran_response_format format_of(int32_t kind, const char* text = nullptr, int32_t whitespace = 0) {
    kovran_response_format f{};
    f.struct_size = sizeof f;
    f.kind = kind;
    f.text = text;
    f.whitespace = whitespace;
    return f;
}

int32_t set_grammar(vyr_llm_handle handle, const char* grammar) {
    const kovran_response_format f = format_of(KOVRAN_FORMAT_GRAMMAR, grammar);
    return kovran_set_response_format(handle, &f);
}

std::string reply_of(const kovran_test::Turn& turn) {
    std::string reply;
    for (const std::string& piece : turn.pieces()) reply += piece;
    return reply;
}

// The sampling modes, each seeded through the options.
struct Mode {
    const char* name;
    vyr_llm_param param;
};

std::vector<Mode> modes() {
    vyr_llm_param greedy = greedy_param();
    vyr_llm_param top_k = greedy_param();
    top_k.sampling_mode = VYR_LLM_SAMPLING_TOP_K;
    top_k.top_k = 6;
    top_k.temperature = 1.0f;
    vyr_llm_param top_p = greedy_param();
    top_p.sampling_mode = VYR_LLM_SAMPLING_TOP_P;
    top_p.top_p = 0.9f;
    top_p.temperature = 1.5f;
    return {{"greedy", greedy}, {"top_k", top_k}, {"top_p", top_p}};
}

void seed(vyr_llm_handle handle, uint32_t value, int32_t max_new_tokens = 0, float min_p = 0.0f,
          float penalty = 0.0f) {
    kovran_generation_options o = no_options();
    o.seed = value;
    o.max_new_tokens = max_new_tokens;
    o.min_p = min_p;
    o.repeat_penalty = penalty;
    ASSERT_EQ(kovran_set_generation_options(handle, &o), 0);
}

const std::set<uint32_t> kNeverInReply = {kEos, kBos, kEndCopy, kStartOfTurn, kEot};

class Format : public kovran_test::FreshStart {};

// ---- The setter ----

TEST_F(Format, RefusesEveryFieldOutOfRangeWithItsReasonAndChangesNothing) {
    Chat chat(format_model(random_rows(1)));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= \"[\" [0-9]{1,3} \"]\""), 0);
    const std::string big(KOVRAN_FORMAT_TEXT_BYTES_MAX + 1, ' ');
    struct Case {
        const char* name;
        kovran_response_format format;
        const char* text;
    };
    kovran_response_format wrong_size = format_of(KOVRAN_FORMAT_JSON);
    wrong_size.struct_size = 16;
    kovran_response_format reserved = format_of(KOVRAN_FORMAT_JSON);
    reserved.reserved = 3;
    const std::vector<Case> cases = {
        {"size", wrong_size, "struct_size: 16 is not allowed: sizeof(kovran_response_format), 24"},
        {"kind", format_of(4),
         "kind: 4 is not allowed: KOVRAN_FORMAT_TEXT (0), KOVRAN_FORMAT_JSON (1), KOVRAN_FORMAT_JSON_SCHEMA (2) or "
         "KOVRAN_FORMAT_GRAMMAR (3)"},
        {"negative kind", format_of(-1),
         "kind: -1 is not allowed: KOVRAN_FORMAT_TEXT (0), KOVRAN_FORMAT_JSON (1), KOVRAN_FORMAT_JSON_SCHEMA (2) or "
         "KOVRAN_FORMAT_GRAMMAR (3)"},
        {"whitespace", format_of(KOVRAN_FORMAT_JSON, nullptr, 2),
         "whitespace: 2 is not allowed: KOVRAN_WHITESPACE_COMPACT (0) or KOVRAN_WHITESPACE_FLEXIBLE (1)"},
        {"grammar whitespace", format_of(KOVRAN_FORMAT_GRAMMAR, "root ::= \"a\"", 1),
         "whitespace: 1 is not allowed: 0 for KOVRAN_FORMAT_GRAMMAR"},
        {"json text", format_of(KOVRAN_FORMAT_JSON, "{}"), "text: a text is not allowed: NULL for KOVRAN_FORMAT_JSON"},
        {"text text", format_of(KOVRAN_FORMAT_TEXT, "x"), "text: a text is not allowed: NULL for KOVRAN_FORMAT_TEXT"},
        {"no schema", format_of(KOVRAN_FORMAT_JSON_SCHEMA),
         "text: NULL is not allowed: the schema as JSON text, NUL-terminated"},
        {"no grammar", format_of(KOVRAN_FORMAT_GRAMMAR), "text: NULL is not allowed: the grammar, NUL-terminated"},
        {"long", format_of(KOVRAN_FORMAT_GRAMMAR, big.c_str()),
         "text: a text of more than 1048576 bytes is not allowed: at most 1048576 bytes"},
        {"reserved", reserved, "reserved: 3 is not allowed: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kovran_set_response_format(chat.handle(), &c.format), 1);
        EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_INVALID_ARGUMENT);
        EXPECT_STREQ(kovran_last_error(), c.text);
    }
    const kovran_response_format json_kind = format_of(KOVRAN_FORMAT_JSON);
    EXPECT_EQ(kovran_set_response_format(nullptr, &json_kind), 1);
    EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kovran_last_error(), "handle: NULL is not allowed: an instance from vyr_llm_init");

    // The grammar set first still holds.
    Turn turn;
    ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
    EXPECT_TRUE(std::regex_match(reply_of(turn), std::regex(R"(\[[0-9]{1,3}\])"))) << reply_of(turn);
    EXPECT_EQ(report_of(chat.handle()).format_complete, 1);
}

TEST_F(Format, ACompileErrorCarriesTheCompilersTextAndChangesNothing) {
    Chat chat(format_model(random_rows(2)));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= [a-c]+"), 0);
    struct Case {
        const char* name;
        int32_t kind;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"undefined rule", KOVRAN_FORMAT_GRAMMAR, "root ::= value"},
        {"no root", KOVRAN_FORMAT_GRAMMAR, "start ::= \"a\""},
        {"bad syntax", KOVRAN_FORMAT_GRAMMAR, "root ::= (\"a\""},
        {"empty grammar", KOVRAN_FORMAT_GRAMMAR, ""},
        {"unsupported keyword", KOVRAN_FORMAT_JSON_SCHEMA, R"({"type": "object", "if": {}})"},
        {"bad ref", KOVRAN_FORMAT_JSON_SCHEMA, R"({"$ref": "#/$defs/missing"})"},
        {"not json", KOVRAN_FORMAT_JSON_SCHEMA, "{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        if (c.kind == KOVRAN_FORMAT_GRAMMAR) {
            EXPECT_EQ(kovran::compile_grammar(c.text, &expected), nullptr);
        } else {
            std::string grammar;
            EXPECT_FALSE(kovran::json_schema_grammar(c.text, kovran::JsonWhitespace::compact, &grammar, &expected));
        }
        const kovran_response_format f = format_of(c.kind, c.text);
        EXPECT_EQ(kovran_set_response_format(chat.handle(), &f), 1);
        EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_INVALID_FORMAT);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(kovran_last_error(), expected.substr(0, KOVRAN_ERROR_TEXT_MAX));
    }
    Turn turn;
    ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
    EXPECT_TRUE(std::regex_match(reply_of(turn), std::regex("[abc]+"))) << reply_of(turn);
}

TEST_F(Format, IsRefusedDuringARun) {
    static vyr_llm_handle s_handle = nullptr;
    static int32_t s_result = -1, s_code = -1;
    auto callback = [](const vyr_llm_result*, void*, int32_t state) {
        if (state != VYR_LLM_STATE_RUNNING || s_result != -1) return;
        const kovran_response_format f = format_of(KOVRAN_FORMAT_JSON);
        s_result = kovran_set_response_format(s_handle, &f);
        s_code = kovran_last_error_code();
    };
    Chat chat(format_model(random_rows(3)), greedy_param(), callback);
    ASSERT_EQ(chat.init_result(), 0);
    s_handle = chat.handle();
    ASSERT_EQ(say(chat.handle(), "Hi", nullptr), 0);
    EXPECT_EQ(s_result, 1);
    EXPECT_EQ(s_code, KOVRAN_ERR_BUSY);
    // Nothing changed: the instance has no format.
    EXPECT_FALSE(chat.instance().controls.format.request.applies());
    EXPECT_EQ(report_of(chat.handle()).format_complete, 0);
}

// ---- Replies ----

// Every turn over random rows in every mode: the reply is a prefix of the language, a
// turn that ended by an end token is a whole string of it, the report says which, and
// no id a reply never takes is ever chosen.
TEST_F(Format, GrammarRepliesOverRandomRowsStayInTheLanguageInEveryMode) {
#if defined(KOVRAN_TESTS_SLOW_BUILD)
    // Seed 1 plain, seed 4 with min_p and the penalty; the host runs all four.
    const std::vector<uint32_t> seeds = {1, 4};
#else
    const std::vector<uint32_t> seeds = {1, 2, 3, 4};
#endif
    struct Grammar {
        const char* text;
        const char* whole;
        const char* prefix;
    };
    const std::vector<Grammar> grammars = {
        // Complete only at its end, where nothing can extend it: the library ends the turn.
        {"root ::= \"[\" [0-9]{1,3} \"]\"", R"(\[[0-9]{1,3}\])", R"((\[([0-9]{0,3}|[0-9]{1,3}\]))?)"},
        // Complete after every letter and always extendable: only the model's end token ends it.
        {"root ::= [a-c]+ # letters", "[abc]+", "[abc]*"},
        {"root ::= \"é\"{1,3} \"x\"?", "(é){1,3}x?", "((é){0,2}(\xc3)?|(é){1,3}x?)"},
    };
    for (const Mode& mode : modes()) {
        for (const Grammar& g : grammars) {
            for (uint32_t s : seeds) {
                SCOPED_TRACE(std::string(mode.name) + " " + g.text + " seed " + std::to_string(s));
                fresh_start();
                Chat chat(format_model(random_rows(s * 7919)), mode.param);
                ASSERT_EQ(chat.init_result(), 0);
                seed(chat.handle(), s, 0, s % 2 == 0 ? 0.05f : 0.0f, s > 2 ? 1.3f : 0.0f);
                ASSERT_EQ(set_grammar(chat.handle(), g.text), 0);
                for (int t = 0; t < 2; ++t) {
                    Turn turn;
                    ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
                    const std::string reply = reply_of(turn);
                    const kovran_turn_report r = report_of(chat.handle());
                    const bool whole = std::regex_match(reply, std::regex(g.whole));
                    EXPECT_TRUE(std::regex_match(reply, std::regex(g.prefix))) << reply;
                    EXPECT_EQ(r.format_complete, whole ? 1 : 0) << reply;
                    if (r.end_reason == KOVRAN_END_TOKEN) {
                        EXPECT_TRUE(whole) << reply;
                    }
                    for (uint32_t id : turn.ids()) EXPECT_EQ(kNeverInReply.count(id), 0u) << id;
                }
            }
        }
    }
}

TEST_F(Format, TheEndTokenComesOnlyWhereTheReplyIsComplete) {
    // The end token outweighs everything at every step; "ab" and "c" come next.
    Chat chat(format_model([](int32_t, int32_t id) {
        return id == static_cast<int32_t>(kEot) ? 30.0f : id == 21 ? 5.0f : id == 20 ? 4.0f : 0.0f;
    }));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= [a-c]{3,}"), 0);
    Turn turn;
    ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
    EXPECT_EQ(reply_of(turn), "abab");
    const kovran_turn_report r = report_of(chat.handle());
    EXPECT_EQ(r.end_reason, KOVRAN_END_TOKEN);
    EXPECT_EQ(r.format_complete, 1);
    EXPECT_EQ(r.generated_tokens, 3);
}

TEST_F(Format, ACompleteReplyNothingExtendsEndsTheTurnItself) {
    // The model never wants to end: its end tokens are at minus infinity.
    Chat chat(format_model([](int32_t, int32_t id) {
        return id == static_cast<int32_t>(kEot) || id == static_cast<int32_t>(kEos) ? -INFINITY
               : id == 16                                                          ? 6.0f  // "[7"
               : id == 17                                                          ? 5.0f  // "8]"
                                                                                   : 0.0f;
    }));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= \"[\" [0-9]{1,3} \"]\""), 0);
    clear_emulator();
    Turn turn;
    ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
    EXPECT_EQ(reply_of(turn), "[78]");
    EXPECT_EQ(turn.states().back(), VYR_LLM_STATE_FINISHED);
    const kovran_turn_report r = report_of(chat.handle());
    EXPECT_EQ(r.end_reason, KOVRAN_END_TOKEN);
    EXPECT_EQ(r.format_complete, 1);
    EXPECT_EQ(r.generated_tokens, 3);  // "[7", "8]" and the end token the library chose
    EXPECT_EQ(r.delivered_tokens, 2);
}

TEST_F(Format, ACapOrAStopTextEndsEarlyAndTheReportSaysIncomplete) {
    json model = format_model([](int32_t, int32_t id) { return id == 16 ? 6.0f : id == 17 ? 5.0f : 0.0f; });
    // Each turn here ends while the runtime could still be choosing ahead; a choice of the
    // ended generation that came after the next turn began would meet that turn's format
    // (and fail it, as the runtime's report would not match). The runtime runs only while a
    // wait blocks, so none comes late.
    model["generator"]["lookahead"] = 0;
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= \"[\" [0-9]{1,3} \"]\""), 0);
    seed(chat.handle(), 0, 1);
    Turn capped;
    ASSERT_EQ(say(chat.handle(), "Hi", &capped), 0);
    EXPECT_EQ(reply_of(capped), "[7");
    kovran_turn_report r = report_of(chat.handle());
    EXPECT_EQ(r.end_reason, KOVRAN_END_LENGTH);
    EXPECT_EQ(r.format_complete, 0);

    Options stop;
    stop.stops({"8"});
    ASSERT_EQ(kovran_set_generation_options(chat.handle(), stop.get()), 0);
    Turn stopped;
    ASSERT_EQ(say(chat.handle(), "Hi", &stopped), 0);
    EXPECT_EQ(reply_of(stopped), "[7");
    r = report_of(chat.handle());
    EXPECT_EQ(r.end_reason, KOVRAN_END_STOP_TEXT);
    // The model's bytes, "[78]", are whole; the stop text only cut what was delivered.
    EXPECT_EQ(r.format_complete, 1);
}

TEST_F(Format, SchemaRepliesParseAndHoldTheirFieldsInEveryMode) {
    const char* schema = R"({"type": "object",
        "properties": {"name": {"type": "string", "maxLength": 6}, "age": {"type": "integer", "minimum": 0, "maximum": 150},
                       "ok": {"type": "boolean"}},
        "required": ["name", "age"], "additionalProperties": false})";
    int parsed_replies = 0;
    for (const Mode& mode : modes()) {
        for (int32_t whitespace : {KOVRAN_WHITESPACE_COMPACT, KOVRAN_WHITESPACE_FLEXIBLE}) {
            for (uint32_t s = 1; s <= 3; ++s) {
                SCOPED_TRACE(std::string(mode.name) + " whitespace " + std::to_string(whitespace) + " seed " +
                             std::to_string(s));
                fresh_start();
                // The end token is unlikely, so replies run until the schema is done.
                const Rows random = random_rows(s * 104729);
                Chat chat(format_model([random](int32_t step, int32_t id) {
                    return id == static_cast<int32_t>(kEot) ? -2.0f : random(step, id);
                }),
                          mode.param);
                ASSERT_EQ(chat.init_result(), 0);
                seed(chat.handle(), s);
                const kovran_response_format f = format_of(KOVRAN_FORMAT_JSON_SCHEMA, schema, whitespace);
                ASSERT_EQ(kovran_set_response_format(chat.handle(), &f), 0);
                Turn turn;
                ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
                const std::string reply = reply_of(turn);
                const kovran_turn_report r = report_of(chat.handle());
                if (r.end_reason != KOVRAN_END_TOKEN) {
                    EXPECT_EQ(r.format_complete, 0) << reply;
                    continue;
                }
                EXPECT_EQ(r.format_complete, 1);
                const json parsed = json::parse(reply, nullptr, false);
                ASSERT_TRUE(parsed.is_object()) << reply;
                ASSERT_TRUE(parsed.contains("name") && parsed["name"].is_string()) << reply;
                ASSERT_TRUE(parsed.contains("age") && parsed["age"].is_number_integer()) << reply;
                EXPECT_GE(parsed["age"].get<int64_t>(), 0);
                EXPECT_LE(parsed["age"].get<int64_t>(), 150);
                for (const auto& item : parsed.items()) {
                    EXPECT_TRUE(item.key() == "name" || item.key() == "age" || item.key() == "ok") << reply;
                }
                ++parsed_replies;
            }
        }
    }
    EXPECT_GE(parsed_replies, 9);
}

TEST_F(Format, AnyJsonObjectParses) {
    for (const Mode& mode : modes()) {
        SCOPED_TRACE(mode.name);
        fresh_start();
        Chat chat(format_model(random_rows(11)), mode.param);
        ASSERT_EQ(chat.init_result(), 0);
        seed(chat.handle(), 5);
        const kovran_response_format f = format_of(KOVRAN_FORMAT_JSON);
        ASSERT_EQ(kovran_set_response_format(chat.handle(), &f), 0);
        for (int t = 0; t < 3; ++t) {
            Turn turn;
            ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
            const kovran_turn_report r = report_of(chat.handle());
            if (r.end_reason == KOVRAN_END_TOKEN) {
                EXPECT_TRUE(json::parse(reply_of(turn), nullptr, false).is_object()) << reply_of(turn);
            }
            EXPECT_EQ(r.format_complete, json::parse(reply_of(turn), nullptr, false).is_object() ? 1 : 0);
        }
    }
}

// Ids of end tokens and markers outweigh every other id, and any text would do: none of
// them is ever chosen, whatever the layout.
TEST_F(Format, EndTokensAndMarkersAreNeverChosenInsideAReply) {
    const std::set<int32_t> heavy = {kBos, kEndCopy, kUserMark, kThinkOpen, kThinkClose, kStartOfTurn};
    Chat chat(format_model([&](int32_t, int32_t id) {
        return heavy.count(id) != 0 ? 20.0f : id == 0 ? 10.0f : id == 22 ? 3.0f : 0.0f;
    }));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= .{1,12}"), 0);
    Turn plain;
    ASSERT_EQ(say(chat.handle(), "Hi", &plain), 0);
    // Without a custom template or thinking options their markers are ordinary text (the
    // first of equal logits wins); the family's markers never are.
    EXPECT_EQ(plain.ids(), (std::vector<uint32_t>{kUserMark, kThinkOpen, 22}));
    EXPECT_EQ(report_of(chat.handle()).end_reason, KOVRAN_END_TOKEN);

    // A custom template's markers and the thinking options' markers join them.
    ASSERT_EQ(vyr_llm_set_chat_template(chat.handle(), "", "<|user|>", "\n<|assistant|>"), 0);
    kovran_thinking_options thinking{};
    thinking.struct_size = sizeof thinking;
    thinking.mode = KOVRAN_THINKING_HIDE;
    thinking.budget_tokens = 1;
    thinking.open = "<t>";
    thinking.close = "</t>";
    ASSERT_EQ(kovran_set_thinking(chat.handle(), &thinking), 0);
    Turn custom;
    ASSERT_EQ(say(chat.handle(), "Hi", &custom), 0);
    ASSERT_FALSE(custom.ids().empty());
    // Now they are markers too, and "<unk>", no marker of any layout here, comes next.
    EXPECT_EQ(custom.ids(), (std::vector<uint32_t>{0, 0, 22, 22}));
    const kovran_turn_report r = report_of(chat.handle());
    EXPECT_EQ(r.budget_closed, 0);
    EXPECT_EQ(r.thinking_tokens, 0);
    EXPECT_EQ(r.format_complete, 1);
}

// ---- The vocabulary ----

TEST_F(Format, TheVocabularyIsReadOnceAndBeforeTheGeneration) {
    Chat chat(format_model(random_rows(5)));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= [a-c]{1,5}"), 0);
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        clear_emulator();
        Turn turn;
        ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
        const kovran_turn_report r = report_of(chat.handle());
        const std::vector<std::string> names = call_names();
        size_t invoke = 0;
        while (invoke < names.size() && names[invoke] != "ZeluInvokeTransformer") ++invoke;
        ASSERT_LT(invoke, names.size());
        size_t before = 0, after = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == "ZeluGetTransformerTokenizerString") ++(i < invoke ? before : after);
        }
        // The first turn reads every id of the row; after the invoke only the stream asks,
        // once per token it takes.
        EXPECT_EQ(before, t == 0 ? static_cast<size_t>(kWidth) : 0u);
        EXPECT_EQ(after, static_cast<size_t>(r.delivered_tokens));
    }
    // Another layout builds the index again from the texts already read.
    ASSERT_EQ(vyr_llm_set_chat_template(chat.handle(), "", "<|user|>", ""), 0);
    clear_emulator();
    ASSERT_EQ(say(chat.handle(), "Hi", nullptr), 0);
    EXPECT_EQ(count_of("ZeluGetTransformerTokenizerString"), report_of(chat.handle()).delivered_tokens);
}

TEST_F(Format, AFailedReadFailsTheTurnBeforeTheRuntimeStartsAndTheNextTurnReadsAgain) {
    Chat chat(format_model(random_rows(6)));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= [a-c]{1,5}"), 0);
    // Past the width probe: well inside the read.
    zelu_emu_inject_fault("ZeluGetTransformerTokenizerString", 40, 7);
    Turn failed;
    EXPECT_EQ(say(chat.handle(), "Hi", &failed), 1);
    EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_RUNTIME_FAILED);
    EXPECT_STREQ(kovran_last_error(), "ZeluGetTransformerTokenizerString returned 7 during the turn");
    EXPECT_EQ(count_of("ZeluInvokeTransformer"), 0);
    EXPECT_TRUE(failed.events.empty());
    EXPECT_EQ(report_of(chat.handle()).end_reason, KOVRAN_END_ERROR);
    clear_emulator();
    Turn turn;
    ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
    EXPECT_TRUE(std::regex_match(reply_of(turn), std::regex("[abc]{1,5}"))) << reply_of(turn);
    EXPECT_EQ(count_of("ZeluGetTransformerTokenizerString"), kWidth + report_of(chat.handle()).delivered_tokens);
}

// A row narrower than the vocabulary: ids past its end are never chosen.
TEST_F(Format, ARowNarrowerThanTheVocabularyKeepsToItsIds) {
    json model = format_model([](int32_t, int32_t id) { return id == 20 ? 5.0f : id == 21 ? 2.0f : 0.0f; });
    model["logits"]["vocab_size"] = 21;  // "ab" (21) is past the row
    Chat chat(model);
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= \"ab\" | \"c\"{2}"), 0);
    Turn turn;
    ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
    EXPECT_EQ(reply_of(turn), "cc");
    EXPECT_EQ(report_of(chat.handle()).format_complete, 1);
}

// ---- Lifetime ----

TEST_F(Format, SurvivesResetAndTextRestoresTheOldRepliesExactly) {
    const Rows rows = random_rows(9);
    for (const Mode& mode : modes()) {
        SCOPED_TRACE(mode.name);
        fresh_start();
        std::vector<std::vector<uint32_t>> plain;
        {
            Chat fresh(format_model(rows), mode.param);
            ASSERT_EQ(fresh.init_result(), 0);
            seed(fresh.handle(), 3);
            for (int t = 0; t < 2; ++t) {
                Turn turn;
                ASSERT_EQ(say(fresh.handle(), "Hi", &turn), 0);
                plain.push_back(turn.ids());
            }
        }
        Chat chat(format_model(rows), mode.param);
        ASSERT_EQ(chat.init_result(), 0);
        seed(chat.handle(), 3);
        ASSERT_EQ(set_grammar(chat.handle(), "root ::= \"[\" [0-9]{1,3} \"]\""), 0);
        ASSERT_EQ(say(chat.handle(), "Hi", nullptr), 0);
        vyr_llm_reset(chat.handle());
        Turn after_reset;
        ASSERT_EQ(say(chat.handle(), "Hi", &after_reset), 0);
        EXPECT_TRUE(std::regex_match(reply_of(after_reset), std::regex(R"(\[[0-9]{1,3}\])"))) << reply_of(after_reset);
        EXPECT_EQ(report_of(chat.handle()).format_complete, 1);

        // Back to text, by kind and by NULL: a new conversation replies as one that never had a format.
        const kovran_response_format text = format_of(KOVRAN_FORMAT_TEXT);
        for (const kovran_response_format* back : {&text, static_cast<const kovran_response_format*>(nullptr)}) {
            ASSERT_EQ(kovran_set_response_format(chat.handle(), back), 0);
            vyr_llm_reset(chat.handle());
            for (int t = 0; t < 2; ++t) {
                Turn turn;
                ASSERT_EQ(say(chat.handle(), "Hi", &turn), 0);
                EXPECT_EQ(turn.ids(), plain[static_cast<size_t>(t)]);
                EXPECT_EQ(report_of(chat.handle()).format_complete, 0);
            }
        }
    }
}

// The report of each published size gets only its own fields.
TEST_F(Format, AnEarlierReportSizeGetsNoFormatField) {
    Chat chat(format_model(random_rows(4)));
    ASSERT_EQ(chat.init_result(), 0);
    ASSERT_EQ(set_grammar(chat.handle(), "root ::= \"[\" [0-9]{1,3} \"]\""), 0);
    ASSERT_EQ(say(chat.handle(), "Hi", nullptr), 0);
    const kovran_turn_report full = report_of(chat.handle());
    EXPECT_EQ(full.format_complete, 1);
    EXPECT_EQ(full.reserved4, 0);
    unsigned char buffer[sizeof(kovran_turn_report)];
    std::memset(buffer, 0xab, sizeof buffer);
    auto* early = reinterpret_cast<kovran_turn_report*>(buffer);
    early->struct_size = KOVRAN_TURN_REPORT_SIZE_0_3;
    ASSERT_EQ(kovran_get_turn_report(chat.handle(), early), 0);
    EXPECT_EQ(std::memcmp(buffer + sizeof(uint32_t), reinterpret_cast<const unsigned char*>(&full) + sizeof(uint32_t),
                          KOVRAN_TURN_REPORT_SIZE_0_3 - sizeof(uint32_t)),
              0);
    for (size_t i = KOVRAN_TURN_REPORT_SIZE_0_3; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xab) << "byte " << i;
    early->struct_size = 108;
    EXPECT_EQ(kovran_get_turn_report(chat.handle(), early), 1);
    EXPECT_STREQ(kovran_last_error(),
                 "struct_size: 108 is not allowed: sizeof(kovran_turn_report), 112 (or 64, 88 or 104 of earlier versions)");
}

}  // namespace
