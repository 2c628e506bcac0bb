// The concatenation: the piece outputs joined in order into the output by
// the invocation that claims it, on a thread that may start while the
// pieces still run; the others wait for it.
#include "fanout/module.hpp"

#include <stdexcept>
#include <vector>

namespace korvo::fanout {

using namespace nb::literals;
using host::truth;

namespace {

// Whether a speed counter's line reaches a terminal (it draws on standard
// error or output only when one of them is one).
bool status_line_visible() {
    nb::object sys = nb::module_::import_("sys");
    for (const char *name : {"stderr", "stdout"}) {
        nb::object stream = nb::getattr(sys, name, nb::none());
        if (!stream.is_none() && nb::hasattr(stream, "isatty") && truth(stream.attr("isatty")()))
            return true;
    }
    return false;
}

}  // namespace

Joined::Joined(nb::handle conf, const std::string &out_path)
    : output(out_path), join(output.fd.get(), out_path, piece_outputs(conf), tmpdir(conf) + "/report.concat.begin",
                             // Lines are counted only for a status line that can be seen.
                             status_line_visible()) {}

std::vector<std::string> Joined::piece_outputs(nb::handle conf) {
    std::string prefix = split_prefix(conf);
    std::uint64_t pieces = nb::cast<std::uint64_t>(entry(conf, "numChunks"));
    std::vector<std::string> outputs;
    for (std::uint64_t n = 1; n <= pieces; ++n)
        outputs.push_back(prefix + "." + piece_number(n, pieces) + ".out");
    return outputs;
}

// Starts joining the pieces while they still run, when the output is a file
// written beside and renamed into place: nothing of it shows before the
// concatenation is ours and complete. None where that cannot be.
std::unique_ptr<Joined> early_join(nb::handle conf) {
    std::string out_path = text_of(entry(conf, "outPath"));
    if (!corpus::JoinedOutput::renamed_into_place(out_path))
        return nullptr;
    try {
        return std::make_unique<Joined>(conf, out_path);
    } catch (const std::exception &) {
        // The concatenation meets the same problem and reports it.
        return nullptr;
    }
}

nb::object concat_pieces(nb::handle conf, std::unique_ptr<Joined> joined) {
    ConfClaims claims(conf);
    if (joined)
        joined->join.claim();
    if (!claims.claim("concat")) {
        joined.reset();
        claims.wait_done("concat");
        if (corpus::path_exists(claims->failed_path("concat")))
            throw std::runtime_error("the concatenation in " + claims->dir() + " failed: see " +
                                     claims->failed_path("concat"));
        log("info", "Finalizing (concatenation) process is running: " + claims->charge("concat"));
        return nb::bool_(true);
    }
    try {
        std::string prefix = split_prefix(conf);
        std::uint64_t pieces = nb::cast<std::uint64_t>(entry(conf, "numChunks"));
        nb::object lines = entry(conf, "lineCount");
        std::string out_path = text_of(entry(conf, "outPath"));
        set_entry(conf, "digits", nb::int_(std::to_string(pieces).size()));
        set_entry(conf, "processed", nb::int_(0));
        nb::object counter = attr("progress").attr("SpeedCounter")("header"_a = "concat", "max_count"_a = lines);
        std::string problems;
        for (std::uint64_t n = 1; n <= pieces; ++n) {
            std::string number = piece_number(n, pieces), phase = "cmd." + number;
            std::string out = prefix + "." + number + ".out";
            claims.wait_done(phase);
            if (corpus::path_exists(claims->failed_path(phase)))
                problems += "piece " + number + " failed: " + corpus::read_whole(claims->failed_path(phase)) + "\n";
            else if (!corpus::path_exists(out))
                problems += "piece " + number + " has no output: " + out + "\n";
            else
                add_processed(conf);
        }
        if (!problems.empty()) {
            joined.reset();
            corpus::create_exclusive(claims->failed_path("concat"), problems);
            throw std::runtime_error("the output " + out_path + " was left untouched:\n" + problems +
                                     "(the working directory " + claims->dir() + " keeps every piece)");
        }
        log("info", "Concatenating: \"" + prefix + ".*\" -> \"" + out_path + "\"");
        if (!joined)
            joined = std::make_unique<Joined>(conf, out_path);
        host::ProgressSink sink(counter);
        {
            nb::gil_scoped_release released;
            joined->join.finish([&](std::uint64_t, std::uint64_t lines) { sink.advance(lines); });
        }
        joined->output.commit();
        joined.reset();
        sink.finish();
        claims->mark_done("concat");
        return nb::none();
    } catch (...) {
        joined.reset();
        if (!corpus::path_exists(claims->failed_path("concat")))
            claims->withdraw("concat");
        throw;
    }
}

}  // namespace korvo::fanout
