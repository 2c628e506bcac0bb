#include "align/huge_pages.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "threads/workers.hpp"

namespace korvo::align {

#if defined(__linux__)
namespace {
// The whole pages [from, to) within [data, data + bytes); empty when to <=
// from.
struct WholePages {
    uintptr_t from, to;
    WholePages(const void *data, std::size_t bytes) {
        const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto first = reinterpret_cast<uintptr_t>(data);
        from = (first + page - 1) / page * page;
        to = (first + bytes) / page * page;
    }
    bool empty() const { return to <= from; }
    // Asks madvise for `advice` over them; a refusal is left unsaid.
    void advise(int advice) const {
        if (!empty()) madvise(reinterpret_cast<void *>(from), to - from, advice);
    }
};
}  // namespace
#endif

void advise_huge_pages(const void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < HUGE_PAGES_FROM) return;
    // A refusal (no such pages here, or a kernel that does not know the
    // request) leaves the table as it is, in small pages.
    WholePages(data, bytes).advise(MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void give_back_pages(void *data, std::size_t bytes) {
#if defined(__linux__)
    // A refusal leaves the memory where it was, unused.
    WholePages(data, bytes).advise(MADV_DONTNEED);
#else
    (void)data;
    (void)bytes;
#endif
}

void populate_pages(void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (bytes < HUGE_PAGES_FROM) return;
    const unsigned threads = threads::usable_cpus();
    if (threads < 2) return;
    const WholePages whole(data, bytes);
    if (whole.empty()) return;
    const uintptr_t from = whole.from, to = whole.to;
    // Pieces of whole large pages, so that each is made by one thread.
    constexpr uintptr_t PIECE = uintptr_t(32) << 20;
    const uintptr_t base = from / PIECE * PIECE;
    const std::size_t pieces = (to - base + PIECE - 1) / PIECE;
    threads::parallel_for(pieces, threads, [&](std::size_t i) {
        const uintptr_t a = std::max(from, base + i * PIECE), b = std::min(to, base + (i + 1) * PIECE);
        // A refusal leaves the pages to be made at their first touch.
        madvise(reinterpret_cast<void *>(a), b - a, MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace korvo::align
