// An input of korvo-dealout as the host opens it, read by the core in
// blocks.
#pragma once
#include <memory>

#include "dealout/module.hpp"
#include "host/progress_sink.hpp"
#include "io/gzip_stream.hpp"
#include "io/opened_size.hpp"

namespace korvo::dealout {

// One input of a pass, opened with files.open(path, "rb"). A gzip stream of
// the host's own reader, still at its start, is decompressed natively from
// its file's raw bytes; anything else is read through its readinto. Each
// block checks for signals and moves its status line (a counter under
// `header`, against the raw size) when it has one. The raw bytes are read
// up to the size the file had when opened or, given `first`, to the size
// the first read of the input took (io/opened_size.hpp): a file cut while
// it is read fails, naming it.
class HostInput : public corpus::DivisionInput {
public:
    HostInput(nb::handle path, const char *header, bool show, const io::ReadExtent *first = nullptr);
    ~HostInput() override;

    io::BlockSource fill() override;
    void count_lines_of(const io::LineSource *lines) override { lines_ = lines; }

    // Finishes the status line and closes the stream; lets errors through.
    // What the read gave, which must be what `first` gave.
    io::ReadExtent close();

private:
    std::size_t read_block(char *into, std::size_t capacity);

    nb::object path_, stream_, raw_;
    std::unique_ptr<host::ProgressSink> progress_;
    std::unique_ptr<io::GzipStream> gzip_;
    io::OpenedSize sized_;
    const io::ReadExtent *first_ = nullptr;
    const io::LineSource *lines_ = nullptr;
};

// The host's text of a failed strict UTF-8 decoding of `line`.
nb::object decoding_error(std::string_view line);

}  // namespace korvo::dealout
