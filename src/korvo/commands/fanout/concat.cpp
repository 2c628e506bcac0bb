// The concatenation: the run's configuration read into
// corpus::run_concat_phase, which counts the pieces found in it.
#include "fanout/module.hpp"

namespace korvo::fanout {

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

// The concatenation's host: the owner's counts are the configuration's.
class HostConcatObserver : public HostObserver<corpus::ConcatPhaseObserver> {
public:
    explicit HostConcatObserver(nb::handle conf) : HostObserver(conf) {}

    void owned(const corpus::ConcatOptions &options) override {
        nb::gil_scoped_acquire locked;
        set_entry(conf_, "digits", nb::int_(std::to_string(options.pieces).size()));
        set_entry(conf_, "processed", nb::int_(0));
    }
};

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
    corpus::ConcatPhaseOptions options;
    options.concat = concat_options(conf);
    options.run_finished = finished_run;
    HostConcatObserver observer(conf);
    corpus::ConcatPhaseEnd end =
        unlocked_phase([&] { return corpus::run_concat_phase(options, claims.get(), observer, std::move(joined)); });
    return end == corpus::ConcatPhaseEnd::owned ? nb::none() : nb::bool_(true);
}

}  // namespace korvo::fanout
