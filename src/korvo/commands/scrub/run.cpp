// korvo-scrub's run: the options turned into the core's, the files opened
// and put in place, and the host's side of the cleaning (lines the host
// normalises, encodings other than UTF-8, warnings) that the core calls.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "host/errors.hpp"
#include "host/progress_sink.hpp"
#include "host/replaced_output.hpp"
#include "io/content_source.hpp"
#include "io/opened_size.hpp"
#include "scrub/module.hpp"

namespace korvo::scrub {

using host::checked;
using host::truth;

namespace {

// The buffer of each output.
constexpr size_t WRITE_BUFFER = size_t(1) << 20;

struct Run {
    nb::list in_paths, out_paths;
    nb::object min_length, max_length;
    corpus::Rules rules;
    nb::list infiles, outfiles;
    // The outputs, each put in place once the whole run has succeeded.
    std::vector<std::unique_ptr<host::ReplacedOutput>> replaced;
    nb::object reader;
    // reader.read, held here: the core, which holds the sources, lets them
    // go without the interpreter lock.
    nb::object read;
    std::vector<corpus::LineOutput> outputs;  // empty when the host encodes the lines
    std::vector<std::string> encodings;
};

[[noreturn]] void raise_stream_error(const Run &run, const corpus::StreamError &error) {
    host::raise_file_error(error.code().value(), error.output ? run.out_paths[error.index] : run.in_paths[error.index]);
}

// Runs `work` with the interpreter lock released; a failed read or write
// becomes the host's OSError naming the file, broken gzip data the host
// gzip reader's error.
template <class Work>
auto without_lock(const Run &run, Work &&work) {
    try {
        nb::gil_scoped_release release;
        return work();
    } catch (const corpus::StreamError &error) {
        raise_stream_error(run, error);
    } catch (const korvo::io::GzipError &error) {
        host::raise_gzip_error(error);
    }
}

void warn_tuple(nb::python_error &error, std::uint64_t index) {
    log("warning", nb::str("{} (Line {})").attr("format")(nb::str(error.value()), index));
}

// Normalises line j of tuple t through the host. A result that has no UTF-8
// form fails when it is written, so its error waits for the tuple to pass.
void normalize_line(const Run &run, corpus::Batch &batch, size_t t, size_t j, const corpus::EscapeTable *table,
                    std::optional<nb::python_error> &unwritable) {
    std::string_view text = batch.line_text(t, j);
    nb::object line = checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    nb::object result = normalize_text(line, run.rules.escape, table);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(result.ptr(), &size);
    if (!utf8) {
        nb::python_error error;
        if (!error.matches(PyExc_UnicodeEncodeError))
            throw error;
        if (!unwritable)
            unwritable.emplace(std::move(error));
        batch.set_line(t, j, {}, corpus::count_words(code_points(result)));
        return;
    }
    std::string_view clean(utf8, static_cast<size_t>(size));
    batch.set_line(t, j, clean, corpus::count_words(clean));
}

// Finishes a tuple the core left open. An error of the host's Exception
// class drops the tuple with a warning; others (interrupts) end the run.
void resolve(const Run &run, corpus::Batch &batch, size_t t, const corpus::EscapeTable *table) {
    try {
        for (size_t j = 0; j < batch.width; ++j) {
            if (batch.line(t, j).kind != corpus::LineKind::Undecodable)
                continue;
            std::string_view bytes = batch.line_text(t, j);
            checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
            throw std::logic_error("a line taken for undecodable decodes");
        }
        std::optional<nb::python_error> unwritable;
        for (size_t j = 0; j < batch.width; ++j)
            if (batch.line(t, j).kind == corpus::LineKind::NeedsHost)
                normalize_line(run, batch, t, j, table, unwritable);
        const corpus::Verdict verdict =
            run.rules.numeric_bounds
                ? corpus::judge(batch, t, run.rules)
                : corpus::judge(batch, t, run.rules,
                                [&](size_t words) { return within(words, run.min_length, run.max_length); });
        if (verdict == corpus::Verdict::Pass && unwritable)
            throw std::move(*unwritable);
        batch.verdicts[t] = verdict;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
        batch.verdicts[t] = corpus::Verdict::Drop;
        warn_tuple(error, batch.first + t);
    }
}

// Outputs whose text encoding is not UTF-8 get every line encoded by the
// host first, so that a line the encoding cannot hold drops its tuple
// before any of its lines is written, and then written through the file.
void write_through_host(Run &run, const corpus::Batch &batch) {
    for (size_t t = 0; t < batch.size(); ++t) {
        if (batch.verdicts[t] != corpus::Verdict::Pass)
            continue;
        std::vector<nb::object> lines;
        try {
            for (size_t j = 0; j < batch.width; ++j) {
                std::string_view text = batch.line_text(t, j);
                nb::object line =
                    checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
                checked(PyUnicode_AsEncodedString(line.ptr(), run.encodings[j].c_str(), "strict"));
                lines.push_back(checked(PyNumber_Add(line.ptr(), nb::str("\n").ptr())));
            }
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception))
                throw;
            warn_tuple(error, batch.first + t);
            continue;
        }
        for (size_t j = 0; j < batch.width; ++j)
            run.outfiles[j].attr("write")(lines[j]);
    }
}

void prepare_outputs(Run &run) {
    bool utf8 = true;
    for (nb::handle f : run.outfiles) {
        nb::object encoding = f.attr("encoding");
        run.encodings.push_back(nb::cast<std::string>(nb::str(encoding)));
        nb::object name = checked(PyObject_CallOneArg(refs.codecs_lookup.ptr(), encoding.ptr())).attr("name");
        utf8 = utf8 && name.equal(nb::str("utf-8"));
    }
    if (!utf8)
        return;
    size_t index = 0;
    for (nb::handle f : run.outfiles)
        run.outputs.emplace_back(nb::cast<int>(f.attr("fileno")()), WRITE_BUFFER, index++);
}

void warn_lines_left(const Run &run, size_t ended_input, std::uint64_t lines, const std::vector<size_t> &left) {
    nb::list names;
    for (size_t j : left)
        names.append(nb::str(run.in_paths[j]));
    log("warning", nb::str("input '{}' ended after {} line{}; lines left in: {}")
                       .attr("format")(run.in_paths[ended_input], lines, lines == 1 ? "" : "s",
                                       nb::str(", ").attr("join")(names)));
}

// The first input is read in blocks through its progress reader, which
// counts them and moves the status line; the others straight from their
// descriptors.
io::BlockSource reader_source(nb::handle read) {
    return [read](char *room, size_t size) -> size_t {
        nb::gil_scoped_acquire acquire;
        // A signal that came since the last check would not interrupt a
        // read that has not started yet.
        host::check_signals();
        nb::object block = read(size);
        if (block.is_none())
            return 0;
        char *data = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(block.ptr(), &data, &length) < 0)
            throw nb::python_error();
        if (static_cast<size_t>(length) > size)
            throw std::length_error("the progress reader returned more bytes than asked for");
        std::memcpy(room, data, static_cast<size_t>(length));
        return static_cast<size_t>(length);
    };
}

// An input read by its content: gzip data is decompressed, whatever the
// file's name; damaged data names the file `path`.
io::BlockSource by_content(io::BlockSource raw, nb::handle path) {
    auto content = std::make_shared<korvo::io::ContentSource>(std::move(raw), host::fs_path(path));
    return [content](char *room, size_t size) { return content->read(room, size); };
}

// The host's side of a cleaning run; every call takes the interpreter lock.
class HostScrub : public corpus::ScrubObserver {
public:
    explicit HostScrub(Run &run) : run_(run) {}

    const corpus::EscapeTable *escape_table() override {
        nb::gil_scoped_acquire lock;
        table_ = current_table();
        return table_.get();
    }
    void resolve(corpus::Batch &batch, size_t t, const corpus::EscapeTable *table) override {
        nb::gil_scoped_acquire lock;
        scrub::resolve(run_, batch, t, table);
    }
    void write(const corpus::Batch &batch) override {
        nb::gil_scoped_acquire lock;
        write_through_host(run_, batch);
    }
    void lines_left(size_t ended_input, std::uint64_t tuples, const std::vector<size_t> &left) override {
        nb::gil_scoped_acquire lock;
        warn_lines_left(run_, ended_input, tuples, left);
    }

private:
    Run &run_;
    std::shared_ptr<const corpus::EscapeTable> table_;
};

void process(Run &run) {
    host::ProgressSink signals;
    std::vector<io::BlockSource> sources{by_content(reader_source(run.read), run.in_paths[0])};
    for (size_t j = 1; j < nb::len(run.infiles); ++j) {
        const int fd = nb::cast<int>(run.infiles[j].attr("fileno")());
        io::BlockSource read = corpus::descriptor_source(fd, j, signals);
        // Read up to the size the file had when opened (io/opened_size.hpp).
        auto sized = std::make_shared<io::OpenedSize>(io::regular_size(fd), host::fs_path(run.in_paths[j]));
        sources.push_back(by_content([read = std::move(read), sized, &signals](char *room, size_t size) {
            signals.check();
            return sized->read(room, size, read);
        }, run.in_paths[j]));
    }
    corpus::ScrubOptions options;
    options.rules = run.rules;
    HostScrub observer(run);
    without_lock(run, [&] {
        corpus::scrub_corpus(std::move(sources), options, run.outputs, observer, signals);
    });
    run.outputs.clear();
}

void finish(Run &run) {
    if (run.reader.is_valid())
        run.reader.attr("close")();
    for (nb::handle f : run.infiles)
        f.attr("close")();
    io::OutputSet outputs;
    for (auto &output : run.replaced)
        output->commit();
    host::put_in_place(outputs);
}

// After a failure every file is closed, errors on the way dropped for the
// one that ended the run; the outputs are left where they were.
void abandon(Run &run) noexcept {
    auto quietly = [](nb::handle object) {
        try {
            object.attr("close")();
        } catch (...) {
        }
    };
    if (run.reader.is_valid())
        quietly(run.reader);
    for (nb::handle f : run.infiles)
        quietly(f);
    run.replaced.clear();
}

}  // namespace

void scrub(nb::dict options) {
    using host::get_or_none;
    Run run;
    nb::object paths = get_or_none(options, nb::str("srcFilePaths"));
    nb::object tag = get_or_none(options, nb::str("outTag"));
    run.min_length = get_or_none(options, nb::str("min"));
    run.max_length = get_or_none(options, nb::str("max"));
    nb::object out_dir = get_or_none(options, nb::str("target_directory"));
    run.rules.normalize = truth(get_or_none(options, nb::str("normalize")));
    run.rules.escape = run.rules.normalize && truth(get_or_none(options, nb::str("escape")));
    std::optional<corpus::LengthBound> min = numeric_bound(run.min_length), max = numeric_bound(run.max_length);
    run.rules.numeric_bounds = min && max;
    if (run.rules.numeric_bounds) {
        run.rules.min = *min;
        run.rules.max = *max;
    }
    nb::object ratio = get_or_none(options, nb::str("ratio"));
    if (!ratio.is_none()) {
        run.rules.has_ratio = true;
        run.rules.ratio = PyFloat_AsDouble(ratio.ptr());
        if (run.rules.ratio == -1.0 && PyErr_Occurred())
            throw nb::python_error();
    }

    if (!truth(refs.os_path.attr("isdir")(out_dir))) {
        log("info", percent("Making directory: %s", out_dir));
        // A file (or a link to none) in the folder's place is told as what
        // it is: no folder.
        if (truth(refs.os_path.attr("lexists")(out_dir)))
            host::raise_file_error(ENOTDIR, out_dir);
        refs.os.attr("makedirs")(out_dir);
    }
    run.in_paths = nb::borrow<nb::list>(checked(PySequence_List(paths.ptr())));
    run.out_paths = derive_output_paths(run.in_paths, tag, out_dir);
    refuse_shared_files(run.in_paths, run.out_paths);
    // Every output's place before any input is opened.
    for (nb::handle p : run.out_paths)
        host::check_output_place(p);

    try {
        for (nb::handle p : run.in_paths)
            run.infiles.append(refs.builtin_open(p, "rb"));
        for (nb::handle p : run.out_paths) {
            run.replaced.push_back(std::make_unique<host::ReplacedOutput>(refs.builtin_open, p, "w"));
            run.outfiles.append(run.replaced.back()->file());
        }
        prepare_outputs(run);
        run.reader = module_attr("progress").attr("view")(run.infiles[0], "processing");
        run.read = run.reader.attr("read");
        process(run);
        finish(run);
    } catch (...) {
        abandon(run);
        throw;
    }
}

}  // namespace korvo::scrub
