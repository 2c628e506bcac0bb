// Tables that the passes read and write at random places are far larger
// than what the processor's address cache can map in small pages, so almost
// every access there first walks the page tables. Backed by 2 MiB pages
// (transparent huge pages, where the kernel offers them on request), the
// same memory is mapped by a few hundred entries and the walks go away. The
// request changes nothing but speed: where it is refused, or on a system
// without it, the pages stay small.
#pragma once
#include <cstddef>
#include <vector>

namespace korvo::align {

// Below this size a table stays in small pages: it is mapped cheaply anyway,
// and a large page could hold more memory than the table needs.
inline constexpr std::size_t HUGE_PAGES_FROM = std::size_t(16) << 20;

// Asks for [data, data + bytes) to be backed by large pages from the next
// touch on.
void advise_huge_pages(const void *data, std::size_t bytes);

// Has the pages of [data, data + bytes) made ready for writing now, in
// pieces on every CPU the process may use: the first touch of a large table
// otherwise makes one thread wait for the kernel to clear each of its pages
// while the others have nothing to do. Where the kernel does not offer it,
// the pages are made at their first touch.
void populate_pages(void *data, std::size_t bytes);

// Gives the whole pages within [data, data + bytes) back to the system,
// which supplies them afresh, cleared, if they are touched again.
void give_back_pages(void *data, std::size_t bytes);

// Gives `v`, while it is still empty, room for `n` elements backed by large
// pages, made ready on every CPU, so that filling it touches them as large
// pages already there.
template <class T>
void reserve_huge_pages(std::vector<T> &v, std::size_t n) {
    if (n * sizeof(T) < HUGE_PAGES_FROM || !v.empty()) return;
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
    populate_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace korvo::align
