// When a candidate list cannot grow, the handler still answers: with the greedy choice.
// This executable replaces the global operator new so that a test can make it fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "common/sampling/draw.h"
#include "support.h"

namespace {
thread_local bool fail_allocations = false;
}

void* operator new(std::size_t size) {
    if (fail_allocations) throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace sampling_test;

namespace {

TEST(AllocationFailure, FallsBackToTheLargestLogit) {
    // A nearly flat row: a real draw over every token would rarely land on the maximum.
    std::vector<float> row(5000, 0.0f);
    row[4321] = 0.01f;
    for (int32_t mode : {1, 2, 3}) {
        const Instance instance(mode, 4000, 0.0f, 1.0f);
        std::vector<int32_t> tokens;
        std::vector<size_t> capacities;
        // Fresh threads, so that the lists own no storage yet.
        for (int i = 0; i < 5; ++i) {
            std::thread t([&] {
                fail_allocations = true;
                const int32_t token = predict(row, instance);
                fail_allocations = false;
                tokens.push_back(token);
                capacities.push_back(kovran::thread_workspace().buffers<float>().candidates.capacity());
                // With memory back, the same thread samples normally.
                predict(row, instance);
                capacities.push_back(kovran::thread_workspace().buffers<float>().candidates.capacity());
            });
            t.join();
        }
        SCOPED_TRACE(mode);
        EXPECT_EQ(tokens, std::vector<int32_t>(5, 4321));
        for (size_t i = 0; i < capacities.size(); i += 2) {
            EXPECT_EQ(capacities[i], 0u);
            EXPECT_GE(capacities[i + 1], 4000u);
        }
    }
}

}  // namespace
