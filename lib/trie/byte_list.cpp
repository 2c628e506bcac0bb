/*
 * Keeps strings back to back in `arena_` and finds each through one number, its offset shifted up
 * by 24 bits plus its length. Replacing or removing an element just counts its old bytes as dead;
 * `place_for`, which new strings go through, compacts the arena once over half of it is dead.
 * Offsets can therefore move, and have to be read from `places_` each time.
 */
#include "trie/byte_list.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvo::trie {

// Appends `bytes` to the arena (compacting first when half of it is dead)
// and returns their place. The caller stores the place without failing.
std::uint64_t ByteList::place_for(std::string_view bytes) {
    if (bytes.size() > max_element_length)
        throw std::length_error("byte string is too long for the key list");
    if (bytes.empty())
        return 0;
    if (dead_bytes_ > 4096 && dead_bytes_ * 2 > arena_.size())
        compact();
    if ((arena_.size() + bytes.size()) >> 40)
        throw std::length_error("the key list is too long in total");
    if (arena_.capacity() - arena_.size() < bytes.size())
        arena_.reserve(std::max(arena_.capacity() * 2, arena_.size() + bytes.size()));
    std::uint64_t place = std::uint64_t(arena_.size()) << 24 | bytes.size();
    arena_.append(bytes);
    return place;
}

void ByteList::compact() {
    std::string fresh;
    fresh.reserve(arena_.size() - dead_bytes_);
    for (std::uint64_t &place : places_) {
        std::size_t length = place & max_element_length;
        if (length == 0)
            continue;
        std::uint64_t moved = std::uint64_t(fresh.size()) << 24 | length;
        fresh.append(arena_, place >> 24, length);
        place = moved;
    }
    arena_.swap(fresh);
    dead_bytes_ = 0;
}

void ByteList::set(std::size_t i, std::string_view bytes) {
    // The new place comes first because `place_for` may throw or compact. A compaction still
    // copies the old bytes of element i and zeroes `dead_bytes_`, so they are counted dead after
    // it.
    std::uint64_t place = place_for(bytes);
    dead_bytes_ += places_[i] & max_element_length;
    places_[i] = place;
}

void ByteList::resize_up(std::size_t n) {
    if (n > places_.size()) {
        if (n > places_.capacity())
            places_.reserve(std::max(n, places_.capacity() * 2));
        places_.resize(n, 0);
    }
}

void ByteList::push_back(std::string_view bytes) {
    // Room for the place is made before the arena grows, so the final append cannot fail and leave
    // bytes that no element owns.
    if (places_.size() == places_.capacity())
        places_.reserve(std::max<std::size_t>(8, places_.capacity() * 2));
    places_.push_back(place_for(bytes));
}

void ByteList::pop_back() noexcept {
    dead_bytes_ += places_.back() & max_element_length;
    places_.pop_back();
}

void ByteList::clear() noexcept {
    places_.clear();
    arena_.clear();
    dead_bytes_ = 0;
}

}  // namespace korvo::trie
