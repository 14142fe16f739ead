// Eight instances chat on eight threads, 100 short scripted turns each, while a breaker
// thread interrupts running turns at random moments, callbacks break their own turns, one
// instance is destroyed and created again between turns, and sixteen threads log all the
// while. Meant for the tsan preset (label stress): it must finish without a report, and a
// watchdog fails it, instead of letting CTest hang, should any wait never return.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tiny_llama.h"
#include "support/platform_capture.h"
#include "zelu_emulator.h"

namespace hardening {
namespace {

constexpr int kInstances = 8;
constexpr int kTurns = 100;
constexpr int kLoggers = 16;
constexpr int kRecreateEvery = 10;  // instance 0 is destroyed and created again this often
const std::vector<int32_t> kScript = {kHello, kWorld, kBang, kHello, kWorld, kBang, kEnd};

// Seconds before the watchdog gives up; KOVRAN_STRESS_WATCHDOG_S overrides.
int watchdog_seconds() {
    const char* env = std::getenv("KOVRAN_STRESS_WATCHDOG_S");
    return env ? std::atoi(env) : 240;
}

// Ends the process when the test has not finished in time, naming what is stuck.
class Watchdog {
public:
    explicit Watchdog(const std::atomic<int>* turns) : turns_(turns), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::seconds(watchdog_seconds()), [this] { return done_; })) return;
        std::fprintf(stderr, "stress watchdog: no end after %d s; turns done per instance:", watchdog_seconds());
        for (int i = 0; i < kInstances; ++i) std::fprintf(stderr, " %d", turns_[i].load());
        std::fprintf(stderr, "\n");
        std::abort();
    }

    const std::atomic<int>* turns_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// One instance as the breaker sees it: a handle that is only published while a run is
// under way, guarded so the owner never destroys it during a break.
struct Slot {
    std::mutex mutex;
    vyr_llm_handle running = nullptr;
};

bool is_prefix_of_script(const std::vector<std::string>& pieces) {
    if (pieces.size() > kScript.size() - 1) return false;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] != kScriptPieces[i % kScriptPieces.size()]) return false;
    }
    return true;
}

TEST(Stress, InstancesThreadsBreaksAndLogging) {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    kovran_test::clear_log();
    const int32_t live = zelu_emu_live_contexts();

    // Half the instances hold their generation before a step until a break ends it, so
    // the breaker's calls meet blocked waits; the other half run freely and are broken
    // from their callbacks.
    std::vector<std::unique_ptr<ModelFile>> files;
    for (int i = 0; i < kInstances; ++i) {
        json model = chat_model(kScript);
        model["generator"]["lookahead"] = i % 3;
        if (i % 2 == 0) model["generator"]["hold"] = {{"step", 2 + i % 4}};
        files.push_back(std::make_unique<ModelFile>(model));
    }

    std::atomic<int> turns_done[kInstances];
    for (auto& t : turns_done) t = 0;
    Watchdog watchdog(turns_done);

    Slot slots[kInstances];
    std::atomic<bool> chatting{true};
    std::atomic<int> bad_turns{0};
    std::atomic<int> outside_breaks{0};
    std::atomic<int> callback_breaks{0};

    std::vector<std::thread> loggers;
    std::atomic<int> log_lines{0};
    for (int l = 0; l < kLoggers; ++l) {
        loggers.emplace_back([&, l] {
            for (int n = 0; chatting; ++n) {
                kovran_log_print(KOVRAN_LOG_INFO, "logger", l, "thread %d line %d\n", l, n);
                kovran_log_raw_print(KOVRAN_LOG_INFO, "%d:%d,", l, n);
                if (n % 8 == 7) kovran_log_raw_print(KOVRAN_LOG_INFO, "\n");
                if (n % 64 == 0) kovran_log_get_level();
                ++log_lines;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }

    std::thread breaker([&] {
        std::mt19937 rng(12345);
        while (chatting) {
            Slot& slot = slots[rng() % kInstances];
            {
                std::lock_guard<std::mutex> lock(slot.mutex);
                if (slot.running != nullptr) {
                    vyr_llm_break(slot.running);
                    ++outside_breaks;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        }
    });

    std::vector<std::thread> chatters;
    for (int i = 0; i < kInstances; ++i) {
        chatters.emplace_back([&, i] {
            std::mt19937 rng(1000 + i);
            vyr_llm_param param = greedy_param(files[i]->path());
            vyr_llm_handle handle = nullptr;
            if (vyr_llm_init(&handle, &param, record_turn) != 0) {
                ++bad_turns;
                return;
            }
            for (int t = 0; t < kTurns; ++t) {
                if (i == 0 && t > 0 && t % kRecreateEvery == 0) {
                    if (vyr_llm_uninit(handle) != 0 || vyr_llm_init(&handle, &param, record_turn) != 0) {
                        ++bad_turns;
                        return;
                    }
                }
                Turn turn;
                if (i % 2 == 1 && rng() % 2 == 0) turn.break_after = static_cast<int32_t>(1 + rng() % 4);
                {
                    std::lock_guard<std::mutex> lock(slots[i].mutex);
                    slots[i].running = handle;
                }
                say(handle, "Hi", &turn, static_cast<int32_t>(t % 2));
                {
                    std::lock_guard<std::mutex> lock(slots[i].mutex);
                    slots[i].running = nullptr;
                }
                // Every way this turn can end is a normal end: script, end token or break.
                const bool ok = turn.result == 0 && !turn.states().empty() &&
                                turn.states().back() == VYR_LLM_STATE_FINISHED && !turn.bad_text &&
                                is_prefix_of_script(turn.pieces());
                if (!ok) {
                    ++bad_turns;
                    std::fprintf(stderr, "instance %d turn %d: result %d, %zu states, %zu pieces\n", i, t,
                                 turn.result, turn.states().size(), turn.pieces().size());
                }
                if (turn.break_after > 0 && static_cast<int32_t>(turn.pieces().size()) == turn.break_after) {
                    ++callback_breaks;
                }
                ++turns_done[i];
                // A kept conversation goes on; a long one is dropped and cleared by the
                // library itself, which is fine too, but short turns never get there.
                if (t % 2 == 1) vyr_llm_reset(handle);
            }
            if (vyr_llm_uninit(handle) != 0) ++bad_turns;
        });
    }

    for (auto& c : chatters) c.join();
    chatting = false;
    breaker.join();
    for (auto& l : loggers) l.join();

    int total = 0;
    for (auto& t : turns_done) total += t;
    EXPECT_EQ(total, kInstances * kTurns);
    EXPECT_EQ(bad_turns.load(), 0);
    EXPECT_GT(outside_breaks.load(), 0);
    EXPECT_GT(callback_breaks.load(), 0);
    EXPECT_EQ(zelu_emu_live_contexts(), live);

    // Records written by many threads at once arrive whole.
    int logger_records = 0;
    for (const std::string& text : kovran_test::log_texts()) {
        if (text.rfind("[logger:", 0) != 0) continue;
        int thread = -1, line = -1, n = -1;
        char tail = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "[logger:%d] thread %d line %d%c", &line, &thread, &n, &tail), 4) << text;
        EXPECT_EQ(line, thread);
        EXPECT_EQ(tail, '\n');
        ++logger_records;
    }
    EXPECT_EQ(logger_records, log_lines.load());
    std::printf("%d turns, %d breaks from another thread, %d from callbacks, %d log lines\n", total,
                outside_breaks.load(), callback_breaks.load(), log_lines.load());
}

}  // namespace
}  // namespace hardening
