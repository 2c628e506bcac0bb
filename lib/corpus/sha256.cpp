/*
 * Computes a SHA-256 digest over data given in pieces of any size. update() gathers bytes into
 * 64-byte blocks, keeping an unfinished block in `pending_`, and compress() folds whole blocks
 * into the eight state words, by SHA instructions where allowed and present, otherwise in portable
 * code with the same result. hexdigest() pads through update() and prints the state; this alters
 * the object, so it comes last and once.
 */
#include "corpus/sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace korvo::corpus {

namespace {

constexpr std::uint32_t ROUND[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be 1 to 31, since a shift by 32 is undefined; the calls here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_portable(std::uint32_t *state, const unsigned char *block) {
    std::uint32_t w[64];
    // Words are big-endian and built byte by byte, so host byte order and alignment do not matter:
    // 61 62 63 80 becomes 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
               std::uint32_t(block[4 * i + 2]) << 8 | std::uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUND[i] + w[i];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable takes its neighbour's value before that neighbour is
        // overwritten, and `e` needs the old `d`.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#if defined(__x86_64__)
bool cpu_has_sha() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

// The rounds in the SHA extensions: the state is kept as ABEF and CDGH
// halves, and each instruction does two rounds; the message schedule of
// group g + 1 is made while group g runs.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::uint32_t *state, const unsigned char *data,
                                                                 std::size_t blocks) {
    const __m128i BIG_ENDIAN_WORDS = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Loaded low to high, the state is a b c d and e f g h. The shuffles give b a d c and h g f e,
    // from which state0 takes f e b a and state1 h g d c, the order the round instruction expects.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        __m128i abef = state0, cdgh = state1;
        __m128i msgs[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            // `msgs` is a ring: slot g % 4 holds words 4g to 4g + 3 while group g runs, the first
            // 16 coming from the data.
            if (g < 4)
                msgs[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), BIG_ENDIAN_WORDS);
            __m128i msg = _mm_add_epi32(msgs[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i *>(ROUND + 4 * g)));
            // This uses the low two words of `msg`; the 0x0E shuffle below brings the high two
            // down for the next two rounds.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (g >= 3 && g <= 14) {
                __m128i &next = msgs[(g + 1) % 4];
                // The shifted pair supplies the words seven places back: at g = 3, words 9 to 12
                // for the new words 16 to 19. The msg2 step then adds the part that depends on the
                // words two back.
                next = _mm_add_epi32(next, _mm_alignr_epi8(msgs[g % 4], msgs[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, msgs[g % 4]);
            }
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
            // Prepares the previous group's slot for group g + 3. It must follow the step above,
            // which still needs that slot's unmodified words.
            if (g >= 1 && g <= 12)
                msgs[(g + 3) % 4] = _mm_sha256msg1_epu32(msgs[(g + 3) % 4], msgs[g % 4]);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(tmp, state1, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(state1, tmp, 8));
}
#else
bool cpu_has_sha() { return false; }
void compress_sha_ni(std::uint32_t *, const unsigned char *, std::size_t) {}
#endif

}  // namespace

Sha256::Sha256(bool cpu_extensions)
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
    static const bool has_sha = cpu_has_sha();
    accelerated_ = cpu_extensions && has_sha;
}

void Sha256::compress(const unsigned char *data, std::size_t blocks) {
    if (accelerated_)
        return compress_sha_ni(state_.data(), data, blocks);
    for (; blocks > 0; --blocks, data += 64)
        compress_portable(state_.data(), data);
}

void Sha256::update(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    total_ += size;
    if (pending_size_ > 0) {
        // With 60 bytes pending and 10 given, 4 complete the block, and the other 6 become the new
        // pending bytes.
        std::size_t take = std::min(size, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, bytes, take);
        pending_size_ += take;
        bytes += take;
        size -= take;
        if (pending_size_ < pending_.size())
            return;
        compress(pending_.data(), 1);
        pending_size_ = 0;
    }
    compress(bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    std::memcpy(pending_.data(), bytes, size);
    pending_size_ = size;
}

std::string Sha256::hexdigest() {
    // The length is taken before update() adds the padding to total_.
    std::uint64_t bits = total_ * 8;
    unsigned char tail[72] = {0x80};
    // Padding and the 8 length bytes must end on a block boundary: 3 pending bytes take 53 + 8 to
    // reach 64, while 60 take 60 + 8 to reach 128. With 56 pending the tail is at its largest, 72
    // bytes.
    std::size_t padding = (pending_size_ < 56 ? 56 : 120) - pending_size_;
    for (int i = 0; i < 8; ++i)
        tail[padding + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(tail, padding + 8);
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (std::uint32_t word : state_)
        for (int shift = 28; shift >= 0; shift -= 4)
            text += HEX[(word >> shift) & 0xf];
    return text;
}

}  // namespace korvo::corpus
