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

// The concatenation's settings from `conf`, read once.
corpus::ConcatOptions concat_options(nb::handle conf) {
    corpus::ConcatOptions options;
    options.out_path = text_of(entry(conf, "outPath"));
    options.prefix = split_prefix(conf);
    options.pieces = nb::cast<std::uint64_t>(entry(conf, "numChunks"));
    options.lines = nb::cast<std::uint64_t>(entry(conf, "lineCount"));
    options.count_lines = status_line_visible();
    return options;
}

std::unique_ptr<corpus::JoinedPieces> early_join(nb::handle conf) {
    return corpus::early_join(concat_options(conf), tmpdir(conf));
}

nb::object concat_pieces(nb::handle conf, std::unique_ptr<corpus::JoinedPieces> joined, bool finished_run) {
    ConfClaims claims(conf);
    if (joined)
        joined->join.claim();
    if (!claims.claim("concat")) {
        joined.reset();
        claims.wait_done("concat");
        if (corpus::path_exists(claims->failed_path("concat")))
            throw std::runtime_error("the concatenation in " + claims->dir() + " failed: see " +
                                     claims->failed_path("concat"));
        std::string owner = claims->claimant("concat");
        if (finished_run || claims->charge_ended("concat"))
            log("info", "Finalizing (concatenation) was finished by: " + owner);
        else
            log("info", "Finalizing (concatenation) process is running: " + owner);
        // Standard output, or an output file removed since, holds nothing of
        // the run found finished: its pieces' outputs are joined again.
        if (finished_run && !corpus::output_file_exists(text_of(entry(conf, "outPath")))) {
            corpus::ConcatOptions options = concat_options(conf);
            HostPhaseObserver observer;
            nb::gil_scoped_release released;
            corpus::write_output_again(options, claims.get(), observer);
        }
        return nb::bool_(true);
    }
    corpus::ConcatOptions options;
    try {
        options = concat_options(conf);
        set_entry(conf, "digits", nb::int_(std::to_string(options.pieces).size()));
        set_entry(conf, "processed", nb::int_(0));
    } catch (...) {
        joined.reset();
        claims->withdraw("concat");
        throw;
    }
    HostPhaseObserver observer(conf);
    {
        nb::gil_scoped_release released;
        corpus::concat_pieces(options, claims.get(), observer, std::move(joined));
    }
    return nb::none();
}

}  // namespace korvo::fanout
