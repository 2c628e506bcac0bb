#include "text/interner.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace korvo::text {

namespace {

constexpr std::size_t BLOCK_SIZE = 1 << 16;
constexpr std::size_t FIRST_SLOTS = 1 << 10;

std::uint64_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

std::size_t Interner::slot_of(std::string_view s, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t id = slots_[i];
        if (id == EMPTY || (hashes_[id] == hash && strings_[id] == s))
            return i;
    }
}

std::optional<std::uint32_t> Interner::find(std::string_view s) const {
    if (slots_.empty())
        return std::nullopt;
    const std::uint32_t id = slots_[slot_of(s, hash_of(s))];
    if (id == EMPTY)
        return std::nullopt;
    return id;
}

std::uint32_t Interner::intern(std::string_view s) {
    if ((strings_.size() + 1) * 2 > slots_.size())
        grow();
    const std::uint64_t hash = hash_of(s);
    const std::size_t slot = slot_of(s, hash);
    if (slots_[slot] != EMPTY)
        return slots_[slot];
    if (strings_.size() >= EMPTY)
        throw std::length_error("more distinct strings than 32-bit ids");
    const auto id = static_cast<std::uint32_t>(strings_.size());
    strings_.push_back(store(s));
    hashes_.push_back(hash);
    slots_[slot] = id;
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

void Interner::grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? FIRST_SLOTS : old.size() * 2, EMPTY);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t id = 0; id < strings_.size(); ++id) {
        std::size_t i = hashes_[id] & mask;
        while (slots_[i] != EMPTY)
            i = (i + 1) & mask;
        slots_[i] = id;
    }
}

}  // namespace korvo::text
