#include "check.hpp"
#include "memory/allocation.hpp"
#include "threads/workers.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace korvo::threads;

TEST(parallel_for_runs_every_item_once_on_any_number_of_threads) {
    for (unsigned threads : {1u, 2u, 3u, 8u, 100u}) {
        for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(1000)}) {
            std::vector<std::atomic<int>> seen(count);
            parallel_for(count, threads, [&](std::size_t i) { seen[i] += 1; });
            for (auto &n : seen)
                CHECK_EQ(n.load(), 1);
        }
    }
}

TEST(parallel_for_runs_item_0_on_the_callers_thread) {
    // Kept threads, or threads of its own where they are busy (a loop within
    // a loop), each of which may come before the caller.
    std::atomic<int> elsewhere{0};
    parallel_for(4, 4, [&](std::size_t) {
        for (int round = 0; round < 200; ++round) {
            const auto caller = std::this_thread::get_id();
            parallel_for(2, 2, [&](std::size_t i) { elsewhere += i == 0 && std::this_thread::get_id() != caller; });
        }
    });
    for (int round = 0; round < 200; ++round) {
        const auto caller = std::this_thread::get_id();
        parallel_for(3, 3, [&](std::size_t i) { elsewhere += i == 0 && std::this_thread::get_id() != caller; });
    }
    CHECK_EQ(elsewhere.load(), 0);
}

TEST(parallel_for_rethrows_the_first_error_and_starts_nothing_after_it) {
    // Each item but the failing one takes a while, so that the threads
    // cannot run through all of them while the one that throws waits for a
    // CPU on a busy machine.
    std::atomic<std::size_t> started{0};
    CHECK_THROWS(std::runtime_error, parallel_for(100000, 4, [&](std::size_t i) {
                     ++started;
                     if (i == 10)
                         throw std::runtime_error("stop");
                     std::this_thread::sleep_for(std::chrono::microseconds(50));
                 }));
    CHECK(started.load() < 100000);
}

TEST(background_rethrows_on_join) {
    int value = 0;
    Background done([&] { value = 7; });
    done.join();
    CHECK_EQ(value, 7);
    Background failing([] { throw std::invalid_argument("bad"); });
    CHECK_THROWS(std::invalid_argument, failing.join());
}

TEST(usable_cpus_is_at_least_one) { CHECK(usable_cpus() >= 1); }

TEST(parallel_for_within_parallel_for_and_beside_another_thread_runs_every_item) {
    std::vector<std::atomic<int>> seen(64 * 50);
    Background beside([&] {
        for (int round = 0; round < 50; ++round)
            parallel_for(64, 3, [&](std::size_t i) { seen[round * 64 + i] += 1; });
    });
    std::vector<std::atomic<int>> nested(8 * 100);
    for (int round = 0; round < 10; ++round)
        parallel_for(8, 4, [&](std::size_t i) {
            parallel_for(100, 2, [&](std::size_t k) { nested[i * 100 + k] += 1; });
        });
    beside.join();
    for (auto &n : seen)
        CHECK_EQ(n.load(), 1);
    for (auto &n : nested)
        CHECK_EQ(n.load(), 10);
}

TEST(parallel_for_runs_in_a_child_made_by_fork) {
    parallel_for(16, 4, [](std::size_t) {});
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::atomic<int>> seen(1000);
        parallel_for(seen.size(), 4, [&](std::size_t i) { seen[i] += 1; });
        for (auto &n : seen)
            if (n.load() != 1)
                ::_exit(1);
        ::_exit(0);
    }
    int status = -1;
    CHECK_EQ(::waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

namespace {

// The process's address space now, in bytes.
rlim_t address_space() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        rlim_t kilobytes;
        if (key == "VmSize:" && status >> kilobytes)
            return kilobytes * 1024;
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// In a child whose address space can grow by `room` bytes only: 0 when
// `start` throws the AllocationError of a thread's stack.
int thread_start_failure(rlim_t room, const std::function<void()> &start) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit tight{address_space() + room, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &tight) != 0)
            ::_exit(2);
        try {
            start();
        } catch (const korvo::memory::AllocationError &e) {
            const std::string told = e.what();
            ::_exit(told.rfind("cannot allocate a thread's stack: ", 0) == 0 && e.bytes() && *e.bytes() > (1 << 20)
                        ? 0
                        : 3);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(5);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(a_thread_that_cannot_be_started_is_told_as_its_stack) {
    // The child may reuse the stacks of its parent's threads, so each case
    // starts threads until one finds no memory for its stack.
    CHECK_EQ(thread_start_failure(1 << 20, [] {
                 std::atomic<bool> go{false};
                 std::vector<std::unique_ptr<Background>> held;
                 try {
                     for (;;)
                         held.push_back(std::make_unique<Background>([&] {
                             while (!go)
                                 std::this_thread::yield();
                         }));
                 } catch (...) {
                     go = true;
                     throw;
                 }
             }),
             0);
    // Those of a loop that were started are waited for, not left running.
    CHECK_EQ(thread_start_failure(1 << 20, [] { parallel_for(4096, 4096, [](std::size_t) {}); }), 0);
}
