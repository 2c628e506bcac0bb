#include "check.hpp"
#include "threads/waiting.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace korvo::threads;

namespace {

// A wake that is lost leaves a thread asleep for good: the program is ended
// by SIGALRM rather than hang the suite.
void end_if_stuck() { ::alarm(120); }

// Now and then a pause long enough that whoever waits meanwhile is past its
// spins and asleep.
void now_and_then_a_pause(std::mt19937 &random) {
    if (random() % 64 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
}

// The CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The state letter of a thread of this process in /proc ('R', 'S', ...).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace

TEST(a_count_hands_over_what_was_written_before_each_raise) {
    end_if_stuck();
    constexpr uint32_t ITEMS = 20000;
    std::vector<uint64_t> items(ITEMS, 0);
    Count written;
    std::thread writer([&] {
        std::mt19937 random(1);
        for (uint32_t i = 0; i < ITEMS; ++i) {
            items[i] = uint64_t{i} * 7919 + 1;
            written.raise();
            now_and_then_a_pause(random);
        }
    });
    std::vector<std::thread> readers;
    std::vector<uint32_t> wrong(3, 0);
    for (unsigned r = 0; r < wrong.size(); ++r)
        readers.emplace_back([&, r] {
            std::mt19937 random(10 + r);
            for (uint32_t i = 0; i < ITEMS; i += 1 + random() % 5) {
                written.wait_for(i + 1);
                wrong[r] += items[i] != uint64_t{i} * 7919 + 1;
            }
        });
    writer.join();
    for (auto &reader : readers)
        reader.join();
    for (uint32_t n : wrong)
        CHECK_EQ(n, 0u);
    CHECK_EQ(written.value(), ITEMS);
}

TEST(two_threads_taking_turns_never_sleep_through_a_raise) {
    end_if_stuck();
    constexpr uint32_t TURNS = 10000;
    Count pings, pongs;
    std::thread other([&] {
        std::mt19937 random(2);
        for (uint32_t i = 1; i <= TURNS; ++i) {
            pings.wait_for(i);
            now_and_then_a_pause(random);
            pongs.raise();
        }
    });
    std::mt19937 random(3);
    for (uint32_t i = 1; i <= TURNS; ++i) {
        pings.raise();
        now_and_then_a_pause(random);
        pongs.wait_for(i);
    }
    other.join();
    CHECK_EQ(pongs.value(), TURNS);
}

TEST(a_barrier_holds_each_thread_until_every_one_has_come) {
    end_if_stuck();
    constexpr unsigned THREADS = 4, ROUNDS = 1000;
    Barrier barrier(THREADS);
    std::vector<std::atomic<unsigned>> reached(THREADS);
    std::vector<unsigned> early(THREADS, 0);
    std::vector<std::thread> threads;
    for (unsigned me = 0; me < THREADS; ++me)
        threads.emplace_back([&, me] {
            std::mt19937 random(20 + me);
            for (unsigned round = 1; round <= ROUNDS; ++round) {
                now_and_then_a_pause(random);
                reached[me].store(round, std::memory_order_relaxed);
                barrier.wait();
                // Every other thread has reached this round, and none can
                // leave it before this one comes to the next barrier.
                for (unsigned other = 0; other < THREADS; ++other)
                    early[me] += reached[other].load(std::memory_order_relaxed) != round;
                barrier.wait();
            }
        });
    for (auto &thread : threads)
        thread.join();
    for (unsigned n : early)
        CHECK_EQ(n, 0u);
}

TEST(a_waiter_past_its_spins_sleeps_in_the_kernel_until_raised) {
    end_if_stuck();
    Flag done;
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        waiter_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        done.wait();
        returned.store(true);
    });
    while (!waiter_tid.load())
        std::this_thread::yield();
    // A thread that only spins or yields is always found running.
    char state = '?';
    for (int look = 0; look < 10000 && (state = thread_state(waiter_tid.load())) != 'S'; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHECK_EQ(state, 'S');
    CHECK(!returned.load());
    done.raise();
    waiter.join();
    CHECK(returned.load());
    CHECK(done.raised());
}

TEST(threads_held_to_one_cpu_spend_it_on_their_work_not_on_their_waits) {
    end_if_stuck();
    cpu_set_t all, one;
    CHECK_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &all))
        ++cpu;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    CHECK_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // A pass of rounds, each some work on every thread and a barrier: on
    // one CPU, a thread that waits while another still works keeps that
    // one from its CPU for as long as it spins.
    constexpr unsigned THREADS = 4, ROUNDS = 250;
    constexpr std::chrono::microseconds WORK{200};
    Barrier barrier(THREADS);
    std::vector<std::chrono::nanoseconds> working(THREADS), waiting(THREADS);
    std::vector<std::thread> threads;
    for (unsigned me = 0; me < THREADS; ++me)
        threads.emplace_back([&, me] {
            for (unsigned round = 0; round < ROUNDS; ++round) {
                const auto start = thread_cpu_time();
                while (thread_cpu_time() - start < WORK) {
                }
                const auto arrived = thread_cpu_time();
                barrier.wait();
                working[me] += arrived - start;
                waiting[me] += thread_cpu_time() - arrived;
            }
        });
    for (auto &thread : threads)
        thread.join();
    CHECK_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    std::chrono::nanoseconds worked{0}, waited{0};
    for (unsigned me = 0; me < THREADS; ++me) {
        worked += working[me];
        waited += waiting[me];
    }
    // Waits that sleep take a few microseconds of CPU each; waits that spin
    // while the thread they wait for cannot run take up to their whole
    // spin, several times the work.
    CHECK(waited * 2 < worked);
}
