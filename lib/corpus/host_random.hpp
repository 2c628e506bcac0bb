// The host interpreter's module-level random generator, continued in C++:
// the Mersenne Twister with the host's state layout (624 words and the read
// index) and the host's getrandbits, rejection sampling and shuffle, so that
// a shuffle here draws the same numbers and leaves the same state as the
// host's own random.shuffle would.
#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace korvo::corpus {

class HostRandom {
public:
    static constexpr std::size_t WORDS = 624;

    // `index` is the host state's last element, at most WORDS.
    HostRandom(const std::array<std::uint32_t, WORDS> &state, std::size_t index);

    std::uint32_t next_word();
    // k random bits, 1 <= k <= 64, as getrandbits(k) assembles them.
    std::uint64_t bits(unsigned k);
    // Uniform in [0, n), n >= 1, as _randbelow_with_getrandbits draws it.
    std::uint64_t below(std::uint64_t n);
    // random.shuffle: for i from the end down to 1, swap item i with a
    // uniform item j in [0, i].
    void shuffle(std::span<std::uint32_t> items);

    const std::array<std::uint32_t, WORDS> &state() const { return state_; }
    std::size_t index() const { return index_; }

private:
    void twist();

    std::array<std::uint32_t, WORDS> state_;
    std::size_t index_;
};

}  // namespace korvo::corpus
