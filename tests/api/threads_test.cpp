// Several instances chatting on several threads at once while another thread breaks
// their generations; run under tsan this checks that instances share nothing unguarded.
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "script_model.h"

namespace api_test {
namespace {

constexpr int kInstances = 4;
constexpr int kTurns = 3;
// The last id of each script. The test expects no piece of text for it, hence the size less one in
// the checks.
constexpr int64_t kEot = 151645;

// Ids differ between instances and turns, so text from another generation shows up as a mismatch.
// Instance 1, turn 2 gives 1160 to 1183, then the end token.
std::vector<int64_t> script_for(int instance, int turn) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 24; ++i) ids.push_back(1000 + instance * 100 + turn * 30 + i);
    ids.push_back(kEot);
    return ids;
}

// What one chatter leaves for the checks after the joins. Each thread writes only its own element,
// so no lock is needed.
struct Outcome {
    int32_t init_result = -1;
    std::vector<int32_t> results;
    std::vector<Turn> streams;
};

TEST(ThreadsTest, InstancesRunConcurrentlyWhileAnotherThreadBreaksThem) {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    // Taken before the first init, so the last check compares with what was already live.
    const int32_t live = zelu_emu_live_contexts();

    std::vector<std::unique_ptr<ModelFile>> files;
    for (int i = 0; i < kInstances; ++i) {
        std::vector<std::vector<int64_t>> turns;
        for (int t = 0; t < kTurns; ++t) turns.push_back(script_for(i, t));
        json model = chat_model(Family::qwen, turns, 4096, 4096);
        // Let the generation run only while a wait blocks, so breaks often meet a wait.
        model["generator"]["lookahead"] = 0;
        files.push_back(std::make_unique<ModelFile>(model));
    }

    // Atomic because the breaker reads a slot while its chatter may be filling it; null means
    // there is nothing to break yet.
    std::vector<std::atomic<vyr_llm_handle>> handles(kInstances);
    for (auto& h : handles) h.store(nullptr);
    std::vector<Outcome> outcomes(kInstances);
    std::atomic<int> finished{0};
    std::atomic<int> breaks{0};

    std::vector<std::thread> chatters;
    for (int i = 0; i < kInstances; ++i) {
        chatters.emplace_back([&, i] {
            vyr_llm_param param{files[i]->path().c_str(), 0, 0, 0, 0, 1};
            vyr_llm_handle handle = nullptr;
            outcomes[i].init_result = vyr_llm_init(&handle, &param, record_turn);
            if (outcomes[i].init_result != 0) {
                // Counted on failure too, or the breaker would loop forever.
                ++finished;
                return;
            }
            handles[i] = handle;
            // Sized before the first run, since each run gets the address of an element and growth
            // would move them.
            outcomes[i].streams.resize(kTurns);
            for (int t = 0; t < kTurns; ++t) {
                vyr_llm_input input{VYR_LLM_INPUT_TEXT, "Hi"};
                vyr_llm_run_option option{0, 1, 0};
                outcomes[i].results.push_back(vyr_llm_run(handle, &input, &option, &outcomes[i].streams[t]));
            }
            ++finished;
        });
    }
    std::thread breaker([&] {
        std::mt19937 rng(7);
        // Handles stay valid for the breaker because uninit comes only after both joins.
        while (finished.load() < kInstances) {
            vyr_llm_handle handle = handles[rng() % kInstances].load();
            if (handle != nullptr) {
                vyr_llm_break(handle);
                ++breaks;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
        }
    });
    for (auto& t : chatters) t.join();
    breaker.join();
    // Without a single break the run would show nothing about breaking.
    EXPECT_GT(breaks.load(), 0);

    for (int i = 0; i < kInstances; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        const Outcome& o = outcomes[i];
        ASSERT_EQ(o.init_result, 0);
        // A broken run must return 0, just like one that played to its end.
        EXPECT_EQ(o.results, std::vector<int32_t>(kTurns, 0));
        for (int t = 0; t < kTurns; ++t) {
            SCOPED_TRACE("turn " + std::to_string(t));
            const Turn& s = o.streams[t];
            // Any number of pieces, each the next of this instance's script, then one final call.
            ASSERT_FALSE(s.events.empty());
            EXPECT_EQ(s.events.back().state, VYR_LLM_STATE_FINISHED);
            const std::vector<int64_t> script = script_for(i, t);
            const std::vector<std::string> pieces = s.pieces();
            // A break may cut the reply anywhere, so there is only an upper limit: the 24 ids
            // before the end token.
            ASSERT_LE(pieces.size(), script.size() - 1);
            EXPECT_EQ(pieces.size() + 1, s.events.size());
            for (size_t k = 0; k < pieces.size(); ++k) EXPECT_EQ(pieces[k], piece_of(script[k]));
        }
        EXPECT_EQ(vyr_llm_uninit(handles[i].load()), 0);
    }
    EXPECT_EQ(zelu_emu_live_contexts(), live);
}

}  // namespace
}  // namespace api_test
