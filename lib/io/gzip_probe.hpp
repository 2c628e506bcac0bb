// Decides whether a byte stream is gzip data by its first two bytes.
//
// A stream that starts with the gzip magic is gzip data, whatever follows:
// a damaged or cut member then fails where it is read, as any bad gzip
// does, rather than reading as text. Empty input is gzip data with no
// members. Anything else is not gzip data.
#pragma once
#include <cstddef>

namespace korvo::io {

class GzipProbe {
public:
    enum class Verdict { Undecided, Gzip, NotGzip };

    // Takes the next bytes of the stream. Once a verdict is reached, later
    // calls return it without looking at their bytes.
    Verdict feed(const unsigned char *data, std::size_t size);
    // The stream has ended.
    Verdict finish();

    Verdict verdict() const { return verdict_; }
    // How many more bytes the probe wants before it decides on its own.
    std::size_t wanted() const;

private:
    Verdict verdict_ = Verdict::Undecided;
    std::size_t seen_ = 0;
};

}  // namespace korvo::io
