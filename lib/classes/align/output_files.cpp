// The files of a run of the models and trainers, and the one call of the
// core that writes them (align/outputs.hpp): the tables natively, as one
// gzip member compressed on several threads where the name asks for gzip;
// the scores and links through files.open. Each is written beside its place
// and put there once complete.
#include "classes/align/passes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "align/numeric.hpp"
#include "align/outputs.hpp"
#include "host/errors.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"
#include "host/replaced_output.hpp"
#include "io/gzip_writer.hpp"
#include "memory/allocation.hpp"
#include "text/utf8_escape.hpp"
#include "threads/workers.hpp"

namespace korvo::classes::align {

namespace core = korvo::align;

namespace {

// Raises the host error being handled; an OSError of an errno that names no
// file (a write or a close of a host file object) as one that names `path`,
// so that every write error of an output says which output failed.
[[noreturn]] void raise_naming(nb::handle path) {
    try {
        throw;
    } catch (nb::python_error &e) {
        host::name_file(e, path);
    }
}

// A text file opened through files.open in mode "wt", written beside its
// place and put there only once complete; the core's lines go to its write
// method. Its errors name the output.
class HostFile final : public korvo::align::Sink {
public:
    explicit HostFile(nb::handle path);
    void write(std::string_view text) override;
    void commit();

private:
    host::ReplacedOutput out_;
    nb::object path_;
};

// A table's file (translations or alignments), written natively: as one
// gzip member compressed on several threads when files.open would take its
// name for gzip, else as plain text; beside its place until complete, like
// HostFile.
// The text is what the host's text files would hold (the words are escaped
// as they would be by the writer's Words).
class TableFile final : public korvo::align::Sink {
public:
    TableFile(nb::handle path, unsigned threads);
    ~TableFile();
    TableFile(const TableFile &) = delete;
    TableFile &operator=(const TableFile &) = delete;
    // Runs without the interpreter lock.
    void write(std::string_view text) override;
    void commit();

private:
    void write_out(std::string_view bytes);

    host::ReplacedOutput out_;
    nb::object path_;
    // The output as the caller spelled it, for the errors of the writes.
    std::string name_;
    int fd_ = -1;
    std::optional<io::BlockGzipWriter> gzip_;
};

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
        // Not the host's level 9: on a table's text the higher levels take
        // much longer for few bytes saved, and the tables are large.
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

// The files of a run, each opened when the core comes to it. Its methods
// are called without the interpreter lock.
class RunFiles final : public core::OutputFiles {
public:
    explicit RunFiles(const RunPaths &paths) : paths_(paths) {}

    core::Sink &open(core::Output output) override {
        nb::gil_scoped_acquire gil;
        writing_ = output;
        const nb::object &path = path_of(output);
        switch (output) {
        case core::Output::Translations:
            table_.emplace(path, threads::usable_cpus());
            info(EMALIGN, nb::str("storing translation probabilities into file (threshold={}): {}")
                              .format(nb::str(paths_.threshold), nb::str(path)));
            return *table_;
        case core::Output::Alignments:
            table_.emplace(path, threads::usable_cpus());
            info(EMALIGN, nb::str("storing alignment probabilities into file: {}").format(nb::str(path)));
            return *table_;
        case core::Output::Scores:
            info(EMALIGN,
                 nb::str("calculating and storing alignment scores into file: %s").attr("__mod__")(nb::str(path)));
            break;
        case core::Output::Links:
            info(EMALIGN, nb::str("decoding and storing alignment into file: %s").attr("__mod__")(nb::str(path)));
            break;
        }
        text_.emplace(path);
        return *text_;
    }

    void close(core::Output) override {
        nb::gil_scoped_acquire gil;
        if (table_) {
            table_->commit();
            table_.reset();
        } else {
            text_->commit();
            text_.reset();
        }
        writing_.reset();
    }

    std::unique_ptr<core::Progress> watch(core::Output output) override {
        nb::gil_scoped_acquire gil;
        const bool table = output == core::Output::Translations || output == core::Output::Alignments;
        return std::make_unique<host::ProgressSink>(table ? "storing" : "progress", host::quiet_status());
    }

    // The path of the file being written, or none between files.
    nb::handle writing() const { return writing_ ? nb::handle(path_of(*writing_)) : nb::handle(); }

private:
    const nb::object &path_of(core::Output output) const {
        switch (output) {
        case core::Output::Translations:
            return paths_.translations;
        case core::Output::Alignments:
            return paths_.alignments;
        case core::Output::Scores:
            return paths_.scores;
        case core::Output::Links:
            break;
        }
        return paths_.links;
    }

    const RunPaths &paths_;
    std::optional<core::Output> writing_;
    std::optional<TableFile> table_;
    std::optional<HostFile> text_;
};

// Runs `body`, the writing of `files`: memory it cannot have, the host's or
// the core's, is told as wanted to write the file being written then.
void naming_the_file(const RunFiles &files, const std::function<void()> &body) {
    auto to_write = [&](nb::handle path, const std::string &what_for) {
        nb::str named =
            nb::str("{} to write {!r}").format(nb::str(what_for.empty() ? "memory" : what_for.c_str()), path);
        return std::string(named.c_str());
    };
    try {
        body();
    } catch (const memory::AllocationError &e) {
        if (!files.writing()) throw;
        throw memory::AllocationError(to_write(files.writing(), e.what_for()), e.bytes());
    } catch (const std::bad_alloc &) {
        if (!files.writing()) throw;
        throw memory::AllocationError(to_write(files.writing(), {}), std::nullopt);
    } catch (nb::python_error &e) {
        // The host's own shortage (of a text or a buffer) has no bytes to tell.
        if (!e.matches(PyExc_MemoryError) || !files.writing()) throw;
        throw memory::AllocationError(to_write(files.writing(), {}), std::nullopt);
    }
}

}  // namespace

core::InfiniteScores write_files(Model &model, Trainer *trainer, const Corpus *pairs, const RunPaths &paths,
                                 const core::KeptPairs *kept) {
    const bool tables = paths.translations.is_valid() || paths.alignments.is_valid();
    std::optional<VocabWords> words;
    if (paths.translations.is_valid()) words.emplace(vocab_of(model));
    core::OutputRequest request{.translations = paths.translations.is_valid(),
                                .alignments = paths.alignments.is_valid(),
                                .scores = paths.scores.is_valid(),
                                .links = paths.links.is_valid(),
                                .words = words ? &*words : nullptr,
                                .threshold = tables ? as_threshold(paths.threshold) : 0.0,
                                .nbest = words ? as_nbest(paths.nbest) : std::nullopt,
                                .counted = trainer != nullptr,
                                .kept = kept};
    core::TrainingTables on = training_tables(model, pairs, trainer);
    RunFiles files(paths);
    core::InfiniteScores infinite;
    naming_the_file(files, [&] { unlocked([&] { infinite = core::write_outputs(on, request, files); }); });
    return infinite;
}

}  // namespace korvo::classes::align
