// First loads racing on several threads: one load, and every caller sees the full table.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loader_support.h"
#include "runtime/loader.h"

TEST(LoaderThreads, ConcurrentFirstLoadsLoadOnceAndAllSeeACompleteTable) {
    kovran_log_set_level(KOVRAN_LOG_DEBUG);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<int> loaded(kThreads, 0);
    std::vector<std::vector<void*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < kThreads) {
            }
            loaded[t] = kovran::load_zelu_func();
            // Read without further locking, as an init on this thread would.
            for (size_t i = 0; i < 26; ++i) seen[t].push_back(loader_test::slot(i));
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(loaded[t]) << "thread " << t;
        for (size_t i = 0; i < 26; ++i) EXPECT_EQ(seen[t][i], loader_test::resolved(i)) << loader_test::kNames[i];
    }
    int entries = 0;
    for (const auto& line : loader_test::loader_lines()) entries += line.text == "Enter load_zelu_func\n";
    EXPECT_EQ(entries, 1);
}
