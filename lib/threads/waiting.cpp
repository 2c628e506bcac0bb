#include "threads/waiting.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace korvo::threads {

namespace {

long futex(std::atomic<uint32_t> &word, int op, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr,
                     0);
}

}  // namespace

void Count::sleep(uint32_t word) const {
    // EAGAIN (the word changed) and EINTR both send the caller to look again.
    futex(word_, FUTEX_WAIT, word);
}

void Count::wake() {
    word_.fetch_and(VALUE, std::memory_order_relaxed);
    futex(word_, FUTEX_WAKE, INT_MAX);
}

}  // namespace korvo::threads
