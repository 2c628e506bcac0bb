// Work spread over threads: how many CPUs the process may use, a loop over
// items on several threads, and one function run on a thread of its own.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

namespace korvo::threads {

// The CPUs this process may run on: its affinity mask (so that taskset
// holds), capped by a container's CPU quota where one is set; at least 1.
unsigned usable_cpus();

// Calls body(i) for every i in [0, count) on up to `threads` threads, the
// caller's own among them, each taking the next item as it is free; the
// caller's takes item 0 first, so that a body can tell the caller's thread
// by its item, whatever the others have taken before it comes. Once a
// call throws, no new item is started; the first exception is rethrown when
// every thread has stopped. The threads are kept for the calls that follow.
// A thread that cannot be started throws memory::AllocationError for its
// stack, before any item is started.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)> &body);

// A function run on a thread of its own, from construction on. join() waits
// for it and rethrows what it threw; destruction waits for it. A thread that
// cannot be started throws memory::AllocationError for its stack.
class Background {
public:
    explicit Background(std::function<void()> body);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    void join();

private:
    std::exception_ptr error_;  // before thread_: set by the thread
    std::thread thread_;
};

}  // namespace korvo::threads
