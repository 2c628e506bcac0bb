// How the threads of one pass wait for one another. What such a thread
// waits for is due within microseconds as a rule, so it spins a while
// first; past that it sleeps in the kernel until woken. Spinning pays only
// while each thread of the pass has a CPU: where they share their CPUs with
// one another or with other work, a spinning waiter takes the CPU of the
// very thread it waits for. A spin that runs its whole time, or whose
// thread is taken off its CPU meanwhile, finds the CPUs shared, and every
// wait of the process then sleeps at once for a while.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvo::threads {

// A count that threads raise and others wait on, below 2^31. Its top bit
// marks that a thread sleeps on it, so that a raise wakes no one (and
// makes no system call) while every waiter still spins.
class Count {
    using Clock = std::chrono::steady_clock;

public:
    explicit Count(uint32_t value = 0) : word_(value) {}
    Count(const Count &) = delete;
    Count &operator=(const Count &) = delete;

    // Sets the count while no thread raises it or waits on it.
    void reset(uint32_t value = 0) { word_.store(value, std::memory_order_relaxed); }

    // The count, with what was written before each raise that it takes in.
    uint32_t value() const { return word_.load(std::memory_order_acquire) & VALUE; }

    // Adds n; what was written before is seen by whoever waits on the
    // count and sees it.
    void raise(uint32_t n = 1) {
        if (word_.fetch_add(n, std::memory_order_acq_rel) & SLEEPING) [[unlikely]]
            wake();
    }

    // Whether a wait found the CPUs shared a short while ago: then every
    // wait of the process sleeps at once.
    static bool cpus_shared() {
        return Clock::now().time_since_epoch().count() < shared_until_.load(std::memory_order_relaxed);
    }

    // Returns once the count is at least `least`.
    void wait_for(uint32_t least) const {
        wait_until([least](uint32_t value) { return value >= least; });
    }

    // Returns once the count is other than `value`.
    void wait_past(uint32_t value) const {
        wait_until([value](uint32_t now) { return now != value; });
    }

private:
    static constexpr uint32_t SLEEPING = uint32_t{1} << 31;
    static constexpr uint32_t VALUE = SLEEPING - 1;

    template <class Ready>
    void wait_until(Ready ready) const {
        if (!spin_until(ready))
            sleep_until(ready);
    }

    // Whether ready() came to hold within SPIN_TIME of spinning; false at
    // once while the CPUs are found shared. The clock is read only once the
    // first look has failed, and then every CLOCK_EVERY spins.
    template <class Ready>
    bool spin_until(Ready &ready) const {
        if (ready(value()))
            return true;
        if (cpus_shared())
            return false;
        Clock::time_point now = Clock::now();
        const Clock::time_point end = now + SPIN_TIME;
        for (unsigned spins = 1;; ++spins) {
            relax();
            if (ready(value()))
                return true;
            if (spins % CLOCK_EVERY == 0) {
                const Clock::time_point before = now;
                now = Clock::now();
                if (now >= end || now - before >= OFF_CPU) {
                    shared_until_.store((now + SHARED_FOR).time_since_epoch().count(), std::memory_order_relaxed);
                    return false;
                }
            }
        }
    }

    template <class Ready>
    void sleep_until(Ready &ready) const {
        for (;;) {
            uint32_t word = word_.load(std::memory_order_acquire);
            if (ready(word & VALUE))
                return;
            // The mark goes on with a compare, so that a raise in between is
            // seen here rather than slept through.
            if (!(word & SLEEPING) &&
                !word_.compare_exchange_weak(word, word | SLEEPING, std::memory_order_acquire))
                continue;
            sleep(word | SLEEPING);
        }
    }

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // Sleeps while the word is `word` (returns at once when it is not),
    // until a wake, or for no reason.
    void sleep(uint32_t word) const;
    // Takes the mark off and wakes every sleeper.
    void wake();

    // Long enough that a thread seldom sleeps while the others of its pass
    // run: a wake costs tens of microseconds, more where the CPU is a
    // virtual one that was halted.
    static constexpr std::chrono::microseconds SPIN_TIME{1000};
    static constexpr unsigned CLOCK_EVERY = 64;
    // A gap between two reads of the clock that CLOCK_EVERY spins do not
    // take: the thread was off its CPU.
    static constexpr std::chrono::microseconds OFF_CPU{50};
    // How long the CPUs count as shared once a spin found them so: long
    // enough that the spins that find it out again (SPIN_TIME at most a
    // thread) take a small part of the CPU, short enough that a pass on
    // CPUs that were freed soon spins again.
    static constexpr std::chrono::milliseconds SHARED_FOR{100};
    // Until when (the clock's ticks) every wait of the process sleeps at once.
    static inline std::atomic<Clock::rep> shared_until_{0};
    mutable std::atomic<uint32_t> word_;
};

// A flag raised once, that threads wait for.
class Flag {
public:
    void lower() { count_.reset(0); }
    void raise() { count_.raise(); }
    bool raised() const { return count_.value() != 0; }
    void wait() const { count_.wait_for(1); }

private:
    Count count_;
};

// Threads that wait until each of them has come.
class Barrier {
public:
    explicit Barrier(unsigned threads) : threads_(threads) {}
    void wait() {
        const uint32_t round = round_.value();
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
            arrived_.store(0, std::memory_order_relaxed);
            round_.raise();
            return;
        }
        round_.wait_past(round);
    }

private:
    const unsigned threads_;
    alignas(64) std::atomic<unsigned> arrived_{0};
    // Past 2^31 rounds the count runs into the mark, which costs one wake
    // that finds no sleeper and changes no round's end.
    alignas(64) Count round_;
};

}  // namespace korvo::threads
