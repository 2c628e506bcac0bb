#include "threads/workers.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "memory/allocation.hpp"

namespace korvo::threads {

namespace {

// The quota of a cgroup v2 "cpu.max" ("max 100000" or "200000 100000"),
// rounded up to whole CPUs; 0 where there is none.
unsigned cgroup_quota() {
    std::ifstream file("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0;
    if (!(file >> quota >> period) || quota == "max" || period <= 0)
        return 0;
    try {
        const double cpus = std::stod(quota) / period;
        return cpus > 0 ? static_cast<unsigned>(cpus + 0.999) : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

}  // namespace

unsigned usable_cpus() {
    unsigned cpus = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = static_cast<unsigned>(CPU_COUNT(&set));
    if (!cpus)
        cpus = std::max(1u, std::thread::hardware_concurrency());
    if (const unsigned quota = cgroup_quota())
        cpus = std::min(cpus, quota);
    return std::max(1u, cpus);
}

namespace {

// The bytes of a new thread's stack.
std::uint64_t stack_bytes() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    return size;
}

// A thread running `body`. One that cannot be started (its stack cannot be
// had, or the process may start no more threads) is told as the memory it
// is: a loop's threads work together, so the loop cannot go on without it.
std::thread started_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error &) {
        throw memory::AllocationError("a thread's stack", stack_bytes());
    }
}

// Runs `work` on `helpers` other threads and returns when each has returned.
// The threads are kept from one call to the next, so a pass made of many
// short loops does not start and join threads for each. One loop at a time
// has them: a call made while they are busy (from another thread, or from
// within a loop) gets threads of its own, as does a call in a child process
// made by fork, where the kept threads do not exist.
class KeptThreads {
public:
    // Runs `own` on the calling thread meanwhile. False when the threads
    // are not to be had now; the call then makes threads of its own.
    bool run(unsigned helpers, const std::function<void()> &work, const std::function<void()> &own) {
        if (::getpid() != pid_ || !busy_.try_lock())
            return false;
        std::lock_guard<std::mutex> held(busy_, std::adopt_lock);
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (; started_ < helpers; ++started_)
                started_thread([this] { serve(); }).detach();
            work_ = &work;
            helpers_ = helpers;
            tickets_ = helpers;
            finished_ = 0;
            ++round_;
        }
        // All are woken: a thread done with its part of this loop may be the
        // one a single notification reaches.
        wake_.notify_all();
        own();
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [&] { return finished_ == helpers_; });
        work_ = nullptr;
        return true;
    }

private:
    // A thread takes part in a loop when it finds a ticket of it left.
    void serve() {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return round_ != seen && tickets_ > 0; });
            seen = round_;
            --tickets_;
            const std::function<void()> &work = *work_;
            guard.unlock();
            work();
            guard.lock();
            if (++finished_ == helpers_)
                done_.notify_one();
        }
    }

    const pid_t pid_ = ::getpid();
    std::mutex busy_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    unsigned started_ = 0;
    const std::function<void()> *work_ = nullptr;
    unsigned helpers_ = 0;
    unsigned tickets_ = 0;
    unsigned finished_ = 0;
    uint64_t round_ = 0;
};

// Never destroyed: its threads wait for work until the process ends.
KeptThreads &kept_threads() {
    static KeptThreads *kept = new KeptThreads;
    return *kept;
}

}  // namespace

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)> &body) {
    threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1)));
    if (threads == 1) {
        for (std::size_t i = 0; i < count; ++i)
            body(i);
        return;
    }
    std::atomic<std::size_t> next{1};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex lock;
    const auto item = [&](std::size_t i) {
        try {
            body(i);
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock);
            if (!first)
                first = std::current_exception();
            failed = true;
        }
    };
    const std::function<void()> work = [&] {
        for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
            item(i);
    };
    const std::function<void()> own = [&] {
        if (!failed.load(std::memory_order_relaxed))
            item(0);
        work();
    };
    if (!kept_threads().run(threads - 1, work, own)) {
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        try {
            for (unsigned t = 1; t < threads; ++t)
                pool.push_back(started_thread(work));
        } catch (...) {
            // Those started take no more items and are waited for.
            failed = true;
            for (std::thread &thread : pool)
                thread.join();
            throw;
        }
        own();
        for (std::thread &thread : pool)
            thread.join();
    }
    if (first)
        std::rethrow_exception(first);
}

Background::Background(std::function<void()> body)
    : thread_(started_thread([this, body = std::move(body)] {
          try {
              body();
          } catch (...) {
              error_ = std::current_exception();
          }
      })) {}

Background::~Background() {
    if (thread_.joinable())
        thread_.join();
}

void Background::join() {
    if (thread_.joinable())
        thread_.join();
    if (error_)
        std::rethrow_exception(std::exchange(error_, nullptr));
}

}  // namespace korvo::threads
