/*
 * Checks that Sha256 gives the known digests however the bytes are cut into updates, and that its
 * two ways of computing agree. Both tests go through digest_of(), which makes a fresh hash for
 * each call, feeds it piece by piece and reads the digest once at the end.
 */
#include "check.hpp"
#include "corpus/sha256.hpp"

#include <algorithm>
#include <random>
#include <string>

using korvo::corpus::Sha256;

namespace {

std::string digest_of(const std::string &data, std::size_t step, bool cpu_extensions = true) {
    Sha256 hash(cpu_extensions);
    // step has to be above zero or the loop would not advance. Empty data makes no update at all,
    // so its digest comes from an untouched hash.
    for (std::size_t at = 0; at < data.size(); at += step)
        hash.update(data.data() + at, std::min(step, data.size() - at));
    return hash.hexdigest();
}

// The FIPS 180-4 examples, and lengths on each side of the padding's turns.
TEST(known_digests_whatever_the_blocks_fed) {
    struct Case {
        std::string data, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    // A step of 63 shifts against the 64-byte blocks, so updates end at changing places within a
    // block, while 64 ends on each boundary.
    for (const Case &c : cases)
        for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(63), std::size_t(64), std::size_t(1) << 20})
            for (bool cpu_extensions : {true, false})
                CHECK_EQ(digest_of(c.data, step, cpu_extensions), c.digest);
}

// The processor's instructions (where it has them) and the portable rounds
// agree on any bytes.
TEST(both_ways_of_computing_agree_on_random_bytes) {
    std::mt19937 random(7);
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(119), std::size_t(128), std::size_t(4097),
                             std::size_t(3) << 20}) {
        std::string data(size, '\0');
        for (char &c : data)
            c = static_cast<char>(random());
        // Between 1 and 200, so a step can span several blocks and is never zero.
        std::size_t step = 1 + random() % 200;
        CHECK_EQ(digest_of(data, step, true), digest_of(data, step, false));
    }
}

}  // namespace

