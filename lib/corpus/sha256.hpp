// SHA-256 (FIPS 180-4) of a stream of bytes fed in blocks of any size: it
// names the bytes of a buffered input, which cannot be identified by a
// file's size and modification time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvo::corpus {

class Sha256 {
public:
    // With `cpu_extensions`, the processor's SHA instructions do the rounds
    // where it has them (several times faster); the result is the same.
    explicit Sha256(bool cpu_extensions = true);
    void update(const void *data, std::size_t size);
    // The digest as 64 lowercase hexadecimal digits; the hash takes no more
    // bytes after it.
    std::string hexdigest();

private:
    // The rounds over `blocks` blocks of 64 bytes.
    void compress(const unsigned char *data, std::size_t blocks);

    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
    bool accelerated_;
};

}  // namespace korvo::corpus
