// Why a call failed, as the calling thread reads it: the checks without an instance, calls
// refused during a run, texts cut to their limit, and threads that fail at once.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "script_model.h"

namespace api_test {
namespace {

using ::testing::HasSubstr;

// Closes the scripted turns below; the ids before it are the tokens of the reply.
const int64_t kEot = kovran::family_traits(Family::qwen).eot_token;
const float kNan = std::nanf("");
const float kInf = std::numeric_limits<float>::infinity();

// A copy of code and text, so that a test can keep one reason while later calls on the same thread
// set another.
struct Reason {
    int32_t code;
    std::string text;
};
// Reads the reason of the thread it runs on, so call it there, right after the call in question
// and before another one can replace it.
Reason last_error() { return {kovran_last_error_code(), kovran_last_error()}; }

// Everything zero except struct_size, which the check compares with the real size. The "defaults"
// row below shows that this is accepted, so a refusal in another row comes from that row's edit.
kovran_generation_options options() {
    kovran_generation_options o{};
    o.struct_size = sizeof o;
    return o;
}

TEST(FailureReasons, ANewThreadHasNone) {
    // The starting values differ from the expected ones, so the test fails if the thread never
    // writes them. A new thread is needed because the test's own thread may still hold a reason
    // from an earlier failure.
    Reason seen{-1, "unset"};
    std::thread([&seen] { seen = last_error(); }).join();
    EXPECT_EQ(seen.code, KOVRAN_ERR_NONE);
    EXPECT_EQ(seen.text, "");
}

// The whole text for one field of each kind, as every binding and tool shows it.
TEST(FailureReasons, ParameterChecksNameTheFieldTheValueAndTheRange) {
    struct Row {
        const char* name;
        vyr_llm_param param;
        const char* text;  // null: accepted
    };
    // Valid as it stands, as the first row checks. with edits a copy of it, so no change carries
    // over from one row to the next.
    const vyr_llm_param p{"m.json", VYR_LLM_SAMPLING_TOP_P, 0, 0.9f, 0.8f, 1.0f};
    auto with = [&p](auto edit) {
        vyr_llm_param q = p;
        edit(q);
        return q;
    };
    // The accepted rows with odd values show what a mode ignores: greedy passes with a NaN top_p
    // and a temperature of -1, and top-k passes with a top_p of 7. Temperature is checked in both
    // other modes, so one row refuses -1 in top-p and another refuses infinity in top-k.
    const Row rows[] = {
        {"valid top-p (top_k is not read)", p, nullptr},
        {"greedy reads no sampling field",
         with([](vyr_llm_param& q) { q.sampling_mode = 0, q.top_p = kNan, q.temperature = -1.0f; }), nullptr},
        {"top-k reads no top_p", with([](vyr_llm_param& q) { q.sampling_mode = 2, q.top_k = 40, q.top_p = 7.0f; }),
         nullptr},
        {"temperature 0", with([](vyr_llm_param& q) { q.temperature = 0.0f; }), nullptr},
        {"no model", with([](vyr_llm_param& q) { q.model_path = nullptr; }),
         "model_path: NULL is not allowed: the path of a model file"},
        {"mode 3", with([](vyr_llm_param& q) { q.sampling_mode = 3; }),
         "sampling_mode: 3 is not allowed: VYR_LLM_SAMPLING_ARG_MAX (0), VYR_LLM_SAMPLING_TOP_P (1) or "
         "VYR_LLM_SAMPLING_TOP_K (2)"},
        {"top_k 0 in top-k", with([](vyr_llm_param& q) { q.sampling_mode = 2, q.top_k = 0; }),
         "top_k: 0 is not allowed: 1 or more"},
        {"top_p 1.5", with([](vyr_llm_param& q) { q.top_p = 1.5f; }), "top_p: 1.5 is not allowed: 0 to 1"},
        {"top_p NaN", with([](vyr_llm_param& q) { q.top_p = kNan; }), "top_p: nan is not allowed: 0 to 1"},
        {"temperature -1", with([](vyr_llm_param& q) { q.temperature = -1.0f; }),
         "temperature: -1 is not allowed: 0 (the likeliest token) or more, finite"},
        {"temperature inf in top-k", with([](vyr_llm_param& q) { q.sampling_mode = 2, q.top_k = 4, q.temperature = kInf; }),
         "temperature: inf is not allowed: 0 (the likeliest token) or more, finite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int32_t result = kovran_check_param(&row.param);
        if (row.text == nullptr) {
            EXPECT_EQ(result, 0) << kovran_last_error();
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_INVALID_ARGUMENT);
            EXPECT_STREQ(kovran_last_error(), row.text);
        }
    }
    EXPECT_EQ(kovran_check_param(nullptr), 1);
    EXPECT_STREQ(kovran_last_error(), "param: NULL is not allowed: a parameter record");
}

// The check without an instance gives the verdict and the words of the setter itself.
TEST(FailureReasons, OptionChecksAgreeWithTheSetter) {
    Chat chat(chat_model(Family::qwen, {{11, kEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    // One byte over the limit of 64. The rows keep only pointers to this string, so it has to
    // outlive them.
    const std::string long_text(65, 'x');
    const char* long_stop[] = {long_text.c_str()};
    // The first text is valid, so the reason has to name index 1, the place of the bad text, and
    // not the first entry or the count.
    const char* empty_stop[] = {"ok", ""};
    struct Row {
        const char* name;
        kovran_generation_options o;
        const char* text;
    };
    auto with = [](auto edit) {
        kovran_generation_options o = options();
        edit(o);
        return o;
    };
    // Several values sit right at a limit: 4097 against 4096, 9 stop texts against 8, and a min_p
    // of exactly 1, which is already outside. The num_stop row leaves stop null as well, yet
    // expects the reason to name the count, so the count has to be checked before the pointer.
    const Row rows[] = {
        {"defaults", options(), nullptr},
        {"struct_size", with([](kovran_generation_options& o) { o.struct_size = 12; }),
         "struct_size: 12 is not allowed: sizeof(kovran_generation_options), 40"},
        {"max_new_tokens", with([](kovran_generation_options& o) { o.max_new_tokens = -1; }),
         "max_new_tokens: -1 is not allowed: 0 (no cap) or more"},
        {"min_p", with([](kovran_generation_options& o) { o.min_p = 1.0f; }),
         "min_p: 1 is not allowed: 0 (off), or above 0 and below 1"},
        {"repeat_penalty", with([](kovran_generation_options& o) { o.repeat_penalty = 0.5f; }),
         "repeat_penalty: 0.5 is not allowed: 0 or 1 (off), or a finite number above 1"},
        {"repeat_last_n", with([](kovran_generation_options& o) { o.repeat_last_n = 4097; }),
         "repeat_last_n: 4097 is not allowed: 0 (the default, 64) to 4096"},
        {"num_stop", with([](kovran_generation_options& o) { o.num_stop = 9; }), "num_stop: 9 is not allowed: 0 to 8"},
        {"stop", with([](kovran_generation_options& o) { o.num_stop = 1; }),
         "stop: NULL is not allowed: an array of num_stop texts when num_stop is above 0"},
        {"a long stop text", with([&](kovran_generation_options& o) { o.num_stop = 1, o.stop = long_stop; }),
         "stop[0]: a text of more than 64 bytes is not allowed: a text of 1 to 64 bytes"},
        {"an empty stop text", with([&](kovran_generation_options& o) { o.num_stop = 2, o.stop = empty_stop; }),
         "stop[1]: \"\" is not allowed: a text of 1 to 64 bytes"},
    };
    // The expected text of that row spells out 40, so a change in the size of the struct stops the
    // build here until the row is updated.
    static_assert(sizeof(kovran_generation_options) == 40, "the struct_size row names the size");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int32_t checked = kovran_check_generation_options(&row.o);
        // Copied before the setter runs, because both calls report to the same thread and the
        // setter's failure would replace this reason.
        const Reason check = last_error();
        const int32_t set = kovran_set_generation_options(chat.handle(), &row.o);
        const Reason setter = last_error();
        EXPECT_EQ(checked, row.text == nullptr ? 0 : 1);
        EXPECT_EQ(set, checked);
        // For accepted options only the results are compared; the reason is not looked at.
        if (row.text != nullptr) {
            EXPECT_EQ(check.code, KOVRAN_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(check.text, row.text);
            EXPECT_EQ(setter.code, check.code);
            EXPECT_EQ(setter.text, check.text);
        }
    }
    // Null options are accepted, unlike the null parameter record in the test above.
    EXPECT_EQ(kovran_check_generation_options(nullptr), 0);
}

// Inside the callback a run is in progress: everything that must not overlap it says so,
// and the turn goes on to its normal end.
TEST(FailureReasons, CallsThatMustNotOverlapARunAreBusy) {
    struct Seen {
        vyr_llm_handle handle = nullptr;
        std::vector<int32_t> results;
        std::vector<Reason> reasons;
    };
    // The callback is passed as a plain function pointer, so its lambda cannot capture anything; a
    // static can be used without capture. Because it outlives the test, it is emptied before use,
    // or a repeated run in the same process would find old results.
    static Seen seen;
    seen = Seen{};
    auto callback = [](const vyr_llm_result*, void*, int32_t state) {
        // Only the first running call makes the attempts. After it results is no longer empty, so
        // the call for token 12 and the final call return at once.
        if (state != VYR_LLM_STATE_RUNNING || !seen.results.empty()) return;
        // Stores the result and the reason together, before the next attempt can replace the
        // reason. The attempts must stay in the order of the functions array below, which is
        // matched to them by index.
        auto note = [](int32_t result) {
            seen.results.push_back(result);
            seen.reasons.push_back(last_error());
        };
        const vyr_llm_input input{VYR_LLM_INPUT_TEXT, "again"};
        const vyr_llm_run_option option{0, 1, 0};
        note(vyr_llm_run(seen.handle, &input, &option, nullptr));
        const kovran_generation_options o = options();
        note(kovran_set_generation_options(seen.handle, &o));
        kovran_turn_report r{};
        r.struct_size = sizeof r;
        note(kovran_get_turn_report(seen.handle, &r));
        int32_t used = 0, limit = 0;
        note(kovran_get_context_usage(seen.handle, &used, &limit));
        note(vyr_llm_uninit(seen.handle));
    };
    Chat chat(chat_model(Family::qwen, {{11, 12, kEot}, {13, kEot}}), greedy_param(), callback);
    ASSERT_EQ(chat.init_result(), 0);
    // The run gets null user data, so this static is the callback's only way to the instance. It
    // must be set after init and before say.
    seen.handle = chat.handle();
    ASSERT_EQ(say(chat.handle(), "Hi", nullptr), 0);

    const char* const functions[] = {"vyr_llm_run", "kovran_set_generation_options", "kovran_get_turn_report",
                                     "kovran_get_context_usage", "vyr_llm_uninit"};
    ASSERT_EQ(seen.results.size(), 5u);
    for (size_t i = 0; i < seen.results.size(); ++i) {
        SCOPED_TRACE(functions[i]);
        EXPECT_EQ(seen.results[i], 1);
        EXPECT_EQ(seen.reasons[i].code, KOVRAN_ERR_BUSY);
        EXPECT_EQ(seen.reasons[i].text, std::string(functions[i]) + ": not allowed while a turn runs on this instance");
    }
    // The refused run and uninit left the instance whole: the turn ended as usual and the
    // next one continues the conversation.
    kovran_turn_report r{};
    r.struct_size = sizeof r;
    ASSERT_EQ(kovran_get_turn_report(chat.handle(), &r), 0);
    EXPECT_EQ(r.end_reason, KOVRAN_END_TOKEN);
    // Tokens 11 and 12; the end token that closes the turn is not counted.
    EXPECT_EQ(r.delivered_tokens, 2);
    EXPECT_GT(chat.instance().history_len, 0);
}

// A text past the limit is cut between characters, never inside one.
TEST(FailureReasons, ALongTextIsCutBetweenCharacters) {
    // Each slash is one byte and shifts the point where the limit falls within a three-byte
    // character. Pads 0, 1 and 2 cover the three possible positions, and 3 comes back to the
    // first.
    for (size_t pad = 0; pad < 4; ++pad) {
        SCOPED_TRACE("pad " + std::to_string(pad));
        const std::string path = std::string(pad, '/') + [] {
            std::string s;
            for (int i = 0; i < 100; ++i) s += "\xe6\xa8\xa1";  // U+6A21, three bytes
            return s;
        }();
        vyr_llm_handle handle = nullptr;
        const vyr_llm_param param = greedy_param(path);
        ASSERT_EQ(vyr_llm_init(&handle, &param, nullptr), 1);
        const std::string text = kovran_last_error();
        EXPECT_EQ(kovran_last_error_code(), KOVRAN_ERR_MODEL_REJECTED);
        EXPECT_THAT(text, ::testing::StartsWith("the runtime libzelu.so rejected the model "));
        EXPECT_LE(text.size(), static_cast<size_t>(KOVRAN_ERROR_TEXT_MAX));
        // Leaving out a character that does not fit costs at most two of its three bytes, so the
        // length is between the limit less 2 and the limit.
        EXPECT_GT(text.size(), static_cast<size_t>(KOVRAN_ERROR_TEXT_MAX) - 3);
        // What follows the fixed words is whole characters of the path.
        const std::string rest = text.substr(std::strlen("the runtime libzelu.so rejected the model ") + pad);
        EXPECT_EQ(rest.size() % 3, 0u);
        EXPECT_EQ(rest, path.substr(pad, rest.size()));
    }
}

// Each thread reads its own reason, whatever the others do meanwhile.
TEST(FailureReasons, ThreadsFailingAtOnceReadTheirOwnReasons) {
    Chat chat(chat_model(Family::qwen, {{11, kEot}}));
    ASSERT_EQ(chat.init_result(), 0);
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    // Holds each thread until the other has arrived, so that the two loops overlap. It counts to
    // exactly 2: with only one thread calling it, that thread would spin forever.
    auto wait_for_both = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread options_thread([&] {
        wait_for_both();
        kovran_generation_options o = options();
        for (int i = 0; i < 2000; ++i) {
            // Runs from -1 down to -7 and starts again, since i % 7 is 0 to 6. Neighbouring passes
            // have different values, so a text left from the pass before would not match.
            o.max_new_tokens = -1 - i % 7;
            // The conditions are evaluated from left to right, so the reason is read only after
            // the setter has returned on this thread.
            if (kovran_set_generation_options(chat.handle(), &o) != 1 ||
                kovran_last_error_code() != KOVRAN_ERR_INVALID_ARGUMENT ||
                std::string(kovran_last_error()) !=
                    "max_new_tokens: " + std::to_string(o.max_new_tokens) + " is not allowed: 0 (no cap) or more") {
                mismatches.fetch_add(1);
            }
        }
    });
    std::thread run_thread([&] {
        wait_for_both();
        for (int i = 0; i < 2000; ++i) {
            // The input type varies from 1 to 5 above the text type, yet the expected reason stays
            // the same: the null handle is what gets reported, whatever the input says.
            const vyr_llm_input input{VYR_LLM_INPUT_TEXT + 1 + i % 5, "Hi"};
            const vyr_llm_run_option option{0, 1, 0};
            if (vyr_llm_run(nullptr, &input, &option, nullptr) != 1 ||
                kovran_last_error_code() != KOVRAN_ERR_INVALID_ARGUMENT ||
                std::string(kovran_last_error()) != "handle: NULL is not allowed: an instance from vyr_llm_init") {
                mismatches.fetch_add(1);
            }
            // A second failure with a different text on the same thread. The two alternate, so
            // each check also shows that the newer reason replaced the older one.
            if (kovran_check_param(nullptr) != 1 || std::string(kovran_last_error()) != "param: NULL is not allowed: a parameter record") {
                mismatches.fetch_add(1);
            }
        }
    });
    // Both threads use chat and the counters of this function by reference, so they must end
    // before the count is read and before those objects are destroyed.
    options_thread.join();
    run_thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace api_test
