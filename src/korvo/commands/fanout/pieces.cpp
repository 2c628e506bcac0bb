// The pieces: the run's configuration read into the pool of
// corpus::run_pieces, which counts the pieces processed in it.
#include "fanout/module.hpp"

#include "host/args.hpp"

#include <utility>
#include <vector>

namespace korvo::fanout {

namespace {

// The running pipeline of one piece, as the host's pool list holds it.
struct PieceProcess {
    corpus::Pipeline pipeline;

    explicit PieceProcess(corpus::Pipeline started) : pipeline(started) {}
    PieceProcess(PieceProcess &&other) noexcept : pipeline(std::exchange(other.pipeline, corpus::Pipeline{})) {}
    PieceProcess(const PieceProcess &) = delete;
    ~PieceProcess() { corpus::release(pipeline); }
};

pid_t piece_pid(const PieceProcess &process) { return process.pipeline.shell.pid; }

// The pool's host: the cap and the counts are the configuration's, read
// at every use.
class HostPoolObserver : public HostObserver<corpus::PoolObserver> {
public:
    explicit HostPoolObserver(nb::handle conf) : HostObserver(conf) {}

    long cap() override {
        nb::gil_scoped_acquire locked;
        return cap_of(conf_, false);
    }

    corpus::PoolProgress progress() override {
        nb::gil_scoped_acquire locked;
        corpus::PoolProgress counts;
        counts.processed = nb::cast<long>(entry(conf_, "processed"));
        counts.pieces = nb::cast<long>(entry(conf_, "numChunks"));
        return counts;
    }

    void error(const std::string &text) override {
        nb::gil_scoped_acquire locked;
        log("error", text);
    }
};

// An entry of a host pool list is a pair that runWorkers made: the running
// child of a piece and its phase name. Anything else is refused, naming
// what the entry holds.
void check_entry(nb::handle entry, Py_ssize_t index) {
    auto type_name = [](nb::handle value) {
        return text_of(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__"));
    };
    bool pair = (PyTuple_Check(entry.ptr()) || PyList_Check(entry.ptr())) && nb::len(entry) == 2;
    if (pair && nb::isinstance<PieceProcess>(entry[0]) && PyUnicode_Check(nb::object(entry[1]).ptr()))
        return;
    std::string held = pair ? "(" + type_name(entry[0]) + ", " + type_name(entry[1]) + ")" : type_name(entry);
    host::raise(PyExc_TypeError,
                "waitAvailableWorker takes the pool that runWorkers fills, whose entries are (_PieceProcess, phase "
                "name) pairs; entry %zd is %s",
                index, held.c_str());
}

// The children of a host pool list lent to `pool` for one wait; given
// back, those it reaped leave the list and the others return to their
// entries.
class LentChildren {
public:
    LentChildren(nb::handle workers, corpus::PiecePool &pool) : workers_(workers), pool_(pool) {
        try {
            Py_ssize_t count = static_cast<Py_ssize_t>(nb::len(workers));
            for (Py_ssize_t i = 0; i < count; ++i)
                check_entry(nb::object(workers[i]), i);
            for (Py_ssize_t i = 0; i < count; ++i) {
                nb::object pair = workers[i];
                PieceProcess &process = nb::cast<PieceProcess &>(pair[0]);
                std::string phase = text_of(pair[1]);
                lent_.push_back({&process, piece_pid(process)});
                pool.adopt({std::exchange(process.pipeline, corpus::Pipeline{}), std::move(phase)});
            }
        } catch (...) {
            give_back();
            throw;
        }
    }

    void give_back() {
        std::vector<corpus::RunningPiece> left = pool_.release();
        std::size_t kept = 0, at = 0;
        for (auto &[process, pid] : lent_) {
            if (kept < left.size() && left[kept].pipeline.shell.pid == pid) {
                process->pipeline = left[kept++].pipeline;
                ++at;
            } else {
                workers_.attr("pop")(at);
            }
        }
        lent_.clear();
    }

private:
    nb::handle workers_;
    corpus::PiecePool &pool_;
    std::vector<std::pair<PieceProcess *, pid_t>> lent_;
};

}  // namespace

void add_processed(nb::handle conf) {
    set_entry(conf, "processed", nb::int_(nb::cast<long>(entry(conf, "processed")) + 1));
}

void run_pieces(nb::handle conf, corpus::OrderedJoin *join) {
    ConfClaims claims(conf);
    corpus::PoolOptions options;
    options.prefix = split_prefix(conf);
    options.pieces = nb::cast<std::uint64_t>(entry(conf, "numChunks"));
    set_entry(conf, "digits", nb::int_(std::to_string(options.pieces).size()));
    set_entry(conf, "processed", nb::int_(0));
    options.command = text_of(entry(conf, "command"));
    HostPoolObserver observer(conf);
    nb::gil_scoped_release unlocked;
    corpus::run_pieces(options, claims.get(), observer, join);
}

void wait_available_worker(nb::handle conf, nb::handle workers, bool flush) {
    long cap = cap_of(conf, flush);
    if (nb::len(workers) == 0)
        return;
    ConfClaims claims(conf);
    HostPoolObserver observer(conf);
    corpus::PiecePool pool(claims.get(), observer);
    LentChildren lent(workers, pool);
    try {
        nb::gil_scoped_release unlocked;
        pool.wait_available(cap);
    } catch (...) {
        lent.give_back();
        throw;
    }
    lent.give_back();
}

void register_pieces(nb::module_ &m) {
    nb::class_<PieceProcess>(m, "_PieceProcess", "The running pipeline of one piece.")
        .def_prop_ro("pid", &piece_pid, "The process ID of the piece's shell.");
}

}  // namespace korvo::fanout
