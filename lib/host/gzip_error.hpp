// A failure of the core's gzip reader raised as the host's gzip reader
// raises it.
#pragma once
#include "host/api.hpp"
#include "io/gzip_stream.hpp"

namespace korvo::host {

// Sets gzip.BadGzipFile, EOFError or zlib.error with the failure's text and
// throws it as the pending host error.
[[noreturn]] KORVO_API void raise_gzip_error(const io::GzipError &error);

}  // namespace korvo::host
