/*
 * Loads two parallel text files into arrays of word ids and turns id sequences back into text,
 * through one word table per side kept as a host object. A load fetches both tables and encodes
 * both paths while it holds the host lock, releases the lock for the reading, and has it again
 * before it translates an error or logs a warning. Progress calls made during the reading take the
 * lock for themselves where they build the status line. init() has to come first, because a side
 * that is still None is refused with a TypeError.
 */
#include "classes/align/vocab.hpp"

#include "align/corpus_loader.hpp"
#include "capi/emalign.hpp"
#include "classes/vocab/string_enumerator.hpp"
#include "host/args.hpp"
#include "host/errors.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"
#include "host/unraisable.hpp"
#include "io/line_source.hpp"

#include <cerrno>
#include <optional>
#include <string>

namespace korvo::classes::align {

namespace {

using korvo::classes::vocab::new_string_enumerator;
using korvo::classes::vocab::word_at;
using korvo::classes::vocab::words_of;

nb::object module_logger() { return nb::module_::import_(capi::emalign::MODULE).attr("logger"); }

text::Interner &side_words(const nb::object &side, const char *name) {
    // A side is None before init() and again after clear(), so both accessors come through this
    // check before words_of sees the object.
    if (side.is_none())
        host::raise(PyExc_TypeError, "Vocab has no %s enumerator", name);
    return words_of(side);
}

// The path as the file system takes it. The source goes where a counting
// reader's source would, so only a text is a path there; the target takes
// what opening a file takes.
std::string source_path(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()))
        host::raise(PyExc_TypeError, "FileReader() expected iterable str or file type, but given %s found",
                    Py_TYPE(path.ptr())->tp_name);
    nb::object encoded = host::checked(PyUnicode_EncodeFSDefault(path.ptr()));
    return {PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))};
}

// Leaves in `as_given` the str or bytes that a path-like object stands for, so that a later error
// names the path itself.
std::string target_path(nb::handle path, nb::object &as_given) {
    as_given = host::checked(PyOS_FSPath(path.ptr()));
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(as_given.ptr(), &bytes))
        throw nb::python_error();
    // The converter hands over a new reference. It is released when this function leaves, after
    // the returned string has copied the bytes.
    nb::object encoded = nb::steal(bytes);
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

nb::object text_of(const std::string &what) {
    // Decodes with the file system's codec, the counterpart of the encoding in source_path and
    // target_path, so a path quoted in the message reads as it was given.
    return host::checked(PyUnicode_DecodeFSDefaultAndSize(what.data(), static_cast<Py_ssize_t>(what.size())));
}

// The counting status line of the load: the source file's lines against its
// size on disk, as a counting reader of that file shows them, made once both
// files are open.
class LoadingLine final : public io::ProgressHook {
public:
    void begin(std::uint64_t size) override {
        // The load runs with the lock released, so it is taken back before any host object is
        // touched.
        nb::gil_scoped_acquire gil;
        host::check_signals();
        sink_.emplace(nb::module_::import_("korvo.common.progress")
                          .attr("SpeedCounter")(nb::arg("header") = "loading", nb::arg("max_count") = size));
    }
    void advance_at(std::uint64_t lines, std::uint64_t position) override {
        // Before begin() there is no counter to move, but an interrupt must still be noticed.
        if (sink_)
            sink_->advance_at(lines, position);
        else
            signals_.check();
    }
    // Wipes the line; called with the lock held.
    void close() {
        // A load that fails before begin() has no line to wipe.
        if (sink_)
            sink_->finish();
    }

private:
    host::ProgressSink signals_;
    std::optional<host::ProgressSink> sink_;
};

[[noreturn]] void raise_file_error(const io::FileError &e, nb::handle filename) {
    // The host call below reads errno, which may have changed since the failure. The code also
    // selects the subclass: ENOENT becomes FileNotFoundError.
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

}  // namespace

Vocab::~Vocab() = default;

void Vocab::init() {
    host::run_reporting("korvo.smt.align.emalign.Vocab.init", [&] {
        src = new_string_enumerator();
        trg = new_string_enumerator();
    });
}

text::Interner &Vocab::src_words() const { return side_words(src, "source"); }
text::Interner &Vocab::trg_words() const { return side_words(trg, "target"); }

nb::tuple Vocab::ids_pair_to_str_pair(nb::handle src_ids, nb::handle trg_ids, bool character_based) {
    const std::string_view separator = character_based ? "" : " ";
    auto join = [&](nb::handle ids, const text::Interner &words, bool skip_first) {
        std::string out;
        bool first = true;
        for (nb::handle id : ids) {
            // The first source id is dropped by position, whatever its value. Source ids 0, 5, 7
            // give the words of 5 and 7 with one separator between them; a source of one id or
            // none gives an empty text.
            if (skip_first) {
                skip_first = false;
                continue;
            }
            if (!first)
                out += separator;
            first = false;
            out += word_at(words, host::as_long(id));
        }
        return nb::str(out.data(), out.size());
    };
    nb::str source = join(src_ids, src_words(), true);
    nb::str target = join(trg_ids, trg_words(), false);
    return nb::make_tuple(source, target);
}

korvo::align::Corpus Vocab::load_sent_pairs(nb::handle src_path, nb::handle trg_path, bool character_based) {
    nb::object logger = module_logger();
    logger.attr("info")(nb::str("loading files: {} {}").format(src_path, trg_path));
    text::Interner &source_words = src_words();
    // Interned before any word of the files, so in a new source table the empty word gets id 0.
    const std::uint32_t null_id = source_words.intern(korvo::align::NULL_SYMBOL);
    text::Interner &target_words = trg_words();
    const std::string source = source_path(src_path);
    nb::object target_given;
    const std::string target = target_path(trg_path, target_given);

    LoadingLine line;
    korvo::align::LoadReport report;
    korvo::align::Corpus corpus;
    try {
        // Declared inside the try block so that unwinding takes the lock back before the handler
        // runs; the handler uses host objects from its first statement.
        nb::gil_scoped_release unlocked;
        corpus = korvo::align::load_corpus(
            source, target, character_based, null_id, {source_words, target_words, max_len_src, max_len_trg},
            report, line);
    } catch (...) {
        // The status line goes whatever failed; an error of its own yields
        // to the one that stopped the load.
        line.close();
        try {
            // Throws the same exception again to sort it by type. One that matches no handler
            // here, such as a host interrupt, leaves unchanged.
            throw;
        } catch (const io::FileError &e) {
            // The failing file is found by comparing paths; if both sides name the same path, the
            // source is blamed.
            raise_file_error(e, e.path == source ? src_path : target_given);
        } catch (const io::GzipError &e) {
            host::raise_gzip_error(e, e.path == source ? src_path : target_given);
        } catch (const korvo::align::CorpusLineError &e) {
            PyErr_SetObject(PyExc_ValueError, text_of(e.what()).ptr());
            throw nb::python_error();
        }
    }
    // Wiped before the warning, so that the log text does not land on the status line.
    line.close();
    if (report.source_lines != report.target_lines)
        logger.attr("warning")(
            nb::str("the source file {} has {:,d} lines and the target file {} has {:,d}: "
                    "only the first {:,d} line pairs are loaded")
                .format(src_path, report.source_lines, trg_path, report.target_lines,
                        std::min(report.source_lines, report.target_lines)));
    return corpus;
}

int Vocab::traverse(visitproc visit, void *arg) const {
    // Py_VISIT returns from this function at once when `visit` gives a non-zero result.
    Py_VISIT(src.ptr());
    Py_VISIT(trg.ptr());
    return 0;
}

void Vocab::clear() {
    // The old enumerators are held until the function ends, so whatever their release runs finds
    // both fields already None.
    nb::object old_src = std::move(src), old_trg = std::move(trg);
    src = nb::none();
    trg = nb::none();
}

}  // namespace korvo::classes::align
