#include "classes/align/passes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "align/allocation.hpp"
#include "align/numeric.hpp"
#include "align/writers.hpp"
#include "host/args.hpp"
#include "host/errors.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"
#include "memory/allocation.hpp"
#include "text/utf8_escape.hpp"
#include "threads/workers.hpp"

namespace korvo::classes::align {

namespace core = korvo::align;

nb::object module_attr(const char *module, const char *name) { return nb::module_::import_(module).attr(name); }

void info(const char *module, nb::handle message) { module_attr(module, "logger").attr("info")(message); }
void info(const char *module, const char *text) { info(module, nb::str(text)); }
void dprint(const char *module, nb::handle value) { module_attr(module, "dprint")(value); }

void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

void no_table() { host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable"); }

void refuse_pickling() { host::raise(PyExc_TypeError, "%s", NO_DEFAULT_REDUCE); }

core::PairsView view_of(const Corpus &c) { return {{c.src.ids, c.src.offsets}, {c.trg.ids, c.trg.offsets}}; }

Vocab &vocab_of(const Model &model) {
    if (model.vocab.is_none()) host::raise(PyExc_TypeError, "the model has no vocabulary");
    return *nb::inst_ptr<Vocab>(model.vocab);
}

nb::object text_or_none(nb::handle value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) host::raise_expected("str", value);
    return nb::borrow(value);
}

void raise_core_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::ZeroDivision &e) {
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const core::NoModelKind &) {
        PyErr_SetNone(PyExc_NotImplementedError);
    } catch (const core::MissingTable &) {
        no_table();
    } catch (const memory::AllocationError &) {
        throw;
    } catch (...) {
        host::set_error_from_current_exception();
    }
    throw nb::python_error();
}

void writing_output(nb::handle path, const std::function<void()> &body) {
    auto to_write = [&](const std::string &what_for) {
        nb::str named = nb::str("{} to write {!r}").format(nb::str(what_for.empty() ? "memory" : what_for.c_str()), path);
        return std::string(named.c_str());
    };
    try {
        body();
    } catch (const memory::AllocationError &e) {
        throw memory::AllocationError(to_write(e.what_for()), e.bytes());
    } catch (const std::bad_alloc &) {
        throw memory::AllocationError(to_write({}), std::nullopt);
    } catch (nb::python_error &e) {
        // The host's own shortage (of a text or a buffer) has no bytes to tell.
        if (!e.matches(PyExc_MemoryError)) throw;
        throw memory::AllocationError(to_write({}), std::nullopt);
    }
}

// ---------------------------------------------------------------- training

void TrainingLog::log(core::LogVoice voice, const std::string &line) {
    nb::gil_scoped_acquire gil;
    info(voice == core::LogVoice::Base ? EMALIGN : module_, line.c_str());
}

std::unique_ptr<core::Progress> TrainingLog::watch(core::PassKind pass) {
    nb::gil_scoped_acquire gil;
    switch (pass) {
    case core::PassKind::Expect:
        return std::make_unique<host::ProgressSink>("processing", host::quiet_status());
    case core::PassKind::Entropy:
        return std::make_unique<host::ProgressSink>("progress", host::quiet_status());
    case core::PassKind::Maximize:
        break;
    }
    return std::make_unique<host::ProgressSink>();
}

void TrainingLog::made(int32_t step) {
    if (iterations_) *iterations_ = step;
}

void TrainingLog::begins(core::ModelKind model) {
    const bool model2 = model == core::ModelKind::Model2;
    if (model2 && model1_done_) *model1_done_ = true;
    if (iterations_) *iterations_ = 0;
    module_ = model2 ? EMALIGN2 : EMALIGN1;
    log(core::LogVoice::Model, "----");
    log(core::LogVoice::Model, model2 ? "start training IBM Model 2" : "start training IBM Model 1");
}

core::TrainingTables training_tables(Model &model, const Corpus *pairs, Trainer *trainer) {
    core::TrainingTables t;
    if (pairs) t.pairs = view_of(*pairs);
    t.kind = model.kind();
    t.trans = model.trans_dist ? &*model.trans_dist : nullptr;
    t.align = model.align_dist ? &*model.align_dist : nullptr;
    if (trainer) {
        t.counts = &trainer->count_cooc_src2trg;
        t.align_counts = &trainer->count_align_trg2src;
    }
    return t;
}

// ---------------------------------------------------------------- table files

void raise_naming(nb::handle path) {
    try {
        throw;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::handle error = e.value();
        nb::object number = error.attr("errno");
        if (!error.attr("filename").is_none() || number.is_none()) throw;
        nb::handle kind(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())));
        nb::object named = kind(number, error.attr("strerror"), path);
        PyErr_SetObject(kind.ptr(), named.ptr());
        throw nb::python_error();
    }
}

HostFile::HostFile(nb::handle path)
    : out_(module_attr("korvo.common.files", "open"), path, "wt"), path_(nb::borrow(path)) {}

void HostFile::write(std::string_view text) {
    nb::gil_scoped_acquire gil;
    nb::object line =
        host::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
    try {
        out_.file().attr("write")(line);
    } catch (nb::python_error &) {
        raise_naming(path_);
    }
}

void HostFile::commit() {
    try {
        out_.commit();
    } catch (nb::python_error &) {
        raise_naming(path_);
    }
}

namespace {

// The name a gzip header records for a file opened by `where`, as the
// host's gzip writer takes it: the base name, in Latin-1 (none when it is
// not Latin-1 text), without ".gz".
std::string gzip_name(nb::handle where) {
    nb::object path = module_attr("os", "path");
    nb::object base = path.attr("basename")(module_attr("os", "fspath")(where));
    std::string name;
    if (PyBytes_Check(base.ptr())) {
        name.assign(PyBytes_AS_STRING(base.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(base.ptr())));
    } else if (PyObject *latin = PyUnicode_AsLatin1String(base.ptr())) {
        name.assign(PyBytes_AS_STRING(latin), static_cast<std::size_t>(PyBytes_GET_SIZE(latin)));
        Py_DECREF(latin);
    } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        PyErr_Clear();
    } else {
        throw nb::python_error();
    }
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    return name;
}

}  // namespace

TableFile::TableFile(nb::handle path, unsigned threads) : out_(path), path_(nb::borrow(path)) {
    const nb::object &where = out_.where();
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(where.ptr(), &encoded)) throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    PyObject *spelled = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &spelled)) throw nb::python_error();
    name_.assign(PyBytes_AS_STRING(spelled), static_cast<std::size_t>(PyBytes_GET_SIZE(spelled)));
    Py_DECREF(spelled);
    // The decision files.open makes for a file opened to write.
    const bool gzip = module_attr("os", "path").attr("splitext")(where)[1].equal(nb::str(".gz"));
    io::GzipHeader header;
    if (gzip) {
        header.name = gzip_name(where);
        header.mtime = static_cast<uint32_t>(std::time(nullptr));
        // Not the host's level 9: on a table's text level 5 compresses ten
        // times as fast for under 2% more bytes (and level 6, gzip's own
        // default, at half its speed saves another 1% only).
        header.level = 5;
    }
    fd_ = ::open(PyBytes_AS_STRING(encoded), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    if (gzip) {
        try {
            gzip_.emplace([this](std::string_view out) { write_out(out); }, header, threads);
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
}

TableFile::~TableFile() {
    // The writer's own thread may still be writing to the file.
    gzip_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void TableFile::write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), name_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TableFile::write(std::string_view text) {
    if (gzip_)
        gzip_->write(text);
    else
        write_out(text);
}

void TableFile::commit() {
    if (gzip_) unlocked([&] { gzip_->finish(); });
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.ptr());
        throw nb::python_error();
    }
    out_.commit();
}

namespace {

// The words as a host text file would hold them: HostFile decodes the bytes
// with "surrogateescape" and the file encodes with "backslashreplace", so a
// byte that is not part of UTF-8 text becomes the six characters \udcXX.
class VocabWords final : public core::Words {
public:
    explicit VocabWords(Vocab &vocab)
        : src_(vocab.src_words()), trg_(vocab.trg_words()), src_escaped_(escaped(src_)),
          trg_escaped_(escaped(trg_)) {}
    uint32_t src_size() const override { return static_cast<uint32_t>(src_.size()); }
    std::string_view src(uint32_t id) const override { return word(src_, src_escaped_, id); }
    std::string_view trg(uint32_t id) const override {
        if (id >= trg_.size()) core::throw_index(id, 1, static_cast<long long>(trg_.size()));
        return word(trg_, trg_escaped_, id);
    }

private:
    using Escaped = std::unordered_map<uint32_t, std::string>;

    static Escaped escaped(const text::Interner &words) {
        Escaped out;
        for (uint32_t id = 0; id < words.size(); ++id) {
            std::string_view rest = words.str(id);
            if (text::is_utf8(rest)) continue;
            std::string &text = out[id];
            while (!rest.empty()) {
                std::size_t n = text::utf8_sequence_length(rest);
                if (n) {
                    text += rest.substr(0, n);
                } else {
                    static constexpr char HEX[] = "0123456789abcdef";
                    const auto byte = static_cast<unsigned char>(rest[0]);
                    text += "\\udc";
                    text += HEX[byte >> 4];
                    text += HEX[byte & 15];
                    n = 1;
                }
                rest.remove_prefix(n);
            }
        }
        return out;
    }
    static std::string_view word(const text::Interner &words, const Escaped &escaped, uint32_t id) {
        if (!escaped.empty())
            if (auto found = escaped.find(id); found != escaped.end()) return found->second;
        return words.str(id);
    }

    text::Interner &src_;
    text::Interner &trg_;
    Escaped src_escaped_, trg_escaped_;
};

double as_threshold(nb::handle threshold) {
    double value = PyFloat_AsDouble(threshold.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

std::optional<int64_t> as_nbest(nb::handle nbest) {
    if (nbest.is_none()) return std::nullopt;
    nb::object index = host::checked(PyNumber_Index(nbest.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return std::nullopt;
    if (overflow < 0) return std::numeric_limits<int64_t>::min();
    return value;
}

void write_translations_to(Model &model, const TransTable *counts, bool counted, nb::handle out_path,
                           nb::handle threshold, nb::handle nbest) {
    Vocab &vocab = vocab_of(model);
    VocabWords words(vocab);
    const unsigned threads = threads::usable_cpus();
    TableFile file(out_path, threads);
    info(EMALIGN, nb::str("storing translation probabilities into file (threshold={}): {}")
                      .format(nb::str(threshold), nb::str(out_path)));
    double limit = as_threshold(threshold);
    std::optional<int64_t> keep = as_nbest(nbest);
    if (model.trans_dist) {
        host::ProgressSink line("storing", host::quiet_status());
        unlocked([&] {
            core::write_trans_table(*model.trans_dist, counts, counted, words, limit, keep, file, line, threads);
        });
    } else if (words.src_size()) {
        no_table();
    }
    file.commit();
}

void write_alignments_to(Model &model, const AlignTable *counts, bool counted, nb::handle out_path,
                         nb::handle threshold) {
    if (!model.align_dist) no_table();
    TableFile file(out_path, threads::usable_cpus());
    info(EMALIGN, nb::str("storing alignment probabilities into file: {}").format(nb::str(out_path)));
    double limit = as_threshold(threshold);
    host::ProgressSink line("storing", host::quiet_status());
    unlocked([&] { core::write_align_table(*model.align_dist, counts, counted, limit, file, line); });
    file.commit();
}

}  // namespace

void write_translations(Model &model, const TransTable *counts, bool counted, nb::handle out_path,
                        nb::handle threshold, nb::handle nbest) {
    writing_output(out_path, [&] { write_translations_to(model, counts, counted, out_path, threshold, nbest); });
}

void write_alignments(Model &model, const AlignTable *counts, bool counted, nb::handle out_path,
                      nb::handle threshold) {
    writing_output(out_path, [&] { write_alignments_to(model, counts, counted, out_path, threshold); });
}

}  // namespace korvo::classes::align
