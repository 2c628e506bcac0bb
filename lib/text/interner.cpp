#include "text/interner.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace korvo::text {

namespace {

constexpr std::size_t BLOCK_SIZE = 1 << 16;
constexpr std::size_t FIRST_SLOTS = 1 << 10;

std::uint64_t head_of(std::string_view s) {
    std::uint64_t head = 0;
    if (!s.empty())
        std::memcpy(&head, s.data(), s.size() < 8 ? s.size() : 8);
    return head;
}

// Short strings are hashed from their head alone, with a multiplicative
// mix; longer ones by the library's string hash.
std::uint64_t hash_of(std::string_view s, std::uint64_t head) {
    if (s.size() > 8)
        return std::hash<std::string_view>{}(s);
    std::uint64_t h = (head ^ (s.size() << 59)) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 29);
}

}  // namespace

std::size_t Interner::slot_of(std::string_view s, std::uint64_t head, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        if (slot.id == EMPTY)
            return i;
        if (slot.head == head && slot.size == s.size() &&
            (s.size() <= 8 || std::memcmp(strings_[slot.id].data() + 8, s.data() + 8, s.size() - 8) == 0))
            return i;
    }
}

std::optional<std::uint32_t> Interner::find(std::string_view s) const {
    if (slots_.empty())
        return std::nullopt;
    const std::uint64_t head = head_of(s);
    const Slot &slot = slots_[slot_of(s, head, hash_of(s, head))];
    if (slot.id == EMPTY)
        return std::nullopt;
    return slot.id;
}

std::uint32_t Interner::intern(std::string_view s) {
    if ((strings_.size() + 1) * 2 > slots_.size())
        grow();
    const std::uint64_t head = head_of(s);
    Slot &slot = slots_[slot_of(s, head, hash_of(s, head))];
    if (slot.id != EMPTY)
        return slot.id;
    if (strings_.size() >= EMPTY || s.size() > 0xffffffffu)
        throw std::length_error("more distinct strings than 32-bit ids");
    const auto id = static_cast<std::uint32_t>(strings_.size());
    strings_.push_back(store(s));
    slot = {head, static_cast<std::uint32_t>(s.size()), id};
    return id;
}

std::string_view Interner::store(std::string_view s) {
    if (s.empty())
        return {};
    if (s.size() > block_left_) {
        // A string longer than a block gets a block of its own; the current
        // block stays open for the shorter ones that follow.
        const std::size_t size = s.size() > BLOCK_SIZE / 4 ? s.size() : BLOCK_SIZE;
        blocks_.push_back(std::make_unique<char[]>(size));
        char *block = blocks_.back().get();
        if (size != BLOCK_SIZE) {
            std::memcpy(block, s.data(), s.size());
            return {block, s.size()};
        }
        block_free_ = block;
        block_left_ = size;
    }
    char *at = block_free_;
    std::memcpy(at, s.data(), s.size());
    block_free_ += s.size();
    block_left_ -= s.size();
    return {at, s.size()};
}

// The slots for `count` strings: a power of two, at least twice as many.
std::size_t Interner::slots_for(std::size_t count) {
    std::size_t slots = FIRST_SLOTS;
    while (slots < count * 2)
        slots *= 2;
    return slots;
}

void Interner::truncate(std::size_t size) {
    if (size >= strings_.size())
        return;
    strings_.resize(size);
    rebuild(std::max(slots_.size(), slots_for(size)));
}

// Sized by the strings rather than by the slots there are: a growth that
// failed for want of memory left none.
void Interner::grow() { rebuild(slots_for(strings_.size() + 1)); }

void Interner::rebuild(std::size_t size) {
    // The old slots go first, so that a growth never holds both tables; when
    // the new ones cannot be had the interner is left without slots, which
    // the next growth or truncation makes afresh.
    std::vector<Slot>().swap(slots_);
    slots_.resize(size);
    const std::size_t mask = size - 1;
    for (std::uint32_t id = 0; id < strings_.size(); ++id) {
        const std::string_view s = strings_[id];
        const std::uint64_t head = head_of(s);
        std::size_t i = hash_of(s, head) & mask;
        while (slots_[i].id != EMPTY)
            i = (i + 1) & mask;
        slots_[i] = {head, static_cast<std::uint32_t>(s.size()), id};
    }
}

}  // namespace korvo::text
