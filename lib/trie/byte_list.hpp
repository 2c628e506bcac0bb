// A list of byte strings in one arena: constant-time read and replacement of
// any element, growth and shrinking at the end. Each element costs 8 bytes
// beside its bytes; the bytes of replaced elements are reclaimed by copying
// the live ones into a fresh arena once they make up half of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::trie {

class ByteList {
public:
    static constexpr std::size_t max_element_length = (std::size_t{1} << 24) - 1;

    std::size_t size() const noexcept { return places_.size(); }
    std::string_view operator[](std::size_t i) const noexcept {
        std::uint64_t place = places_[i];
        return std::string_view(arena_).substr(place >> 24, place & max_element_length);
    }
    // Replaces element i (i < size()). Throws std::length_error for bytes
    // longer than max_element_length; the list is unchanged on any error.
    void set(std::size_t i, std::string_view bytes);
    // Grows the list with empty elements to `n` elements.
    void resize_up(std::size_t n);
    void push_back(std::string_view bytes);
    void pop_back() noexcept;
    void clear() noexcept;

private:
    std::uint64_t place_for(std::string_view bytes);
    void compact();

    std::vector<std::uint64_t> places_;  // offset << 24 | length
    std::string arena_;
    std::size_t dead_bytes_ = 0;
};

}  // namespace korvo::trie
