// Dense ids for strings: the first string interned gets 0, each new one the
// next id, and a string interned again keeps its id. The strings are copied
// into large blocks, so an interner of a big vocabulary costs its text plus a
// few words per entry. A lookup of a word of up to eight bytes reads one
// slot of the table and nothing else.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvo::text {

class Interner {
public:
    Interner() = default;
    Interner(const Interner &) = delete;
    Interner &operator=(const Interner &) = delete;

    // The id of `s`, registered with the next id when it is new.
    std::uint32_t intern(std::string_view s);
    // The id of `s`, when registered.
    std::optional<std::uint32_t> find(std::string_view s) const;
    // The string of a registered id.
    std::string_view str(std::uint32_t id) const { return strings_[id]; }
    std::size_t size() const { return strings_.size(); }
    // Forgets every id from `size` on, as if those strings had never been
    // interned (their text stays allocated until the interner goes).
    void truncate(std::size_t size);

private:
    static constexpr std::uint32_t EMPTY = 0xffffffffu;

    // Open addressing with linear probing. A slot holds a string's first
    // eight bytes (zero-padded), its length and its id, so most comparisons
    // are told in the slot itself.
    struct Slot {
        std::uint64_t head;
        std::uint32_t size;
        std::uint32_t id = EMPTY;
    };

    std::size_t slot_of(std::string_view s, std::uint64_t head, std::uint64_t hash) const;
    std::string_view store(std::string_view s);
    static std::size_t slots_for(std::size_t count);
    void grow();
    void rebuild(std::size_t slots);

    std::vector<std::string_view> strings_;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *block_free_ = nullptr;
    std::size_t block_left_ = 0;
};

}  // namespace korvo::text
