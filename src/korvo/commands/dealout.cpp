// korvo-dealout: divides line-aligned files at random into named parts, the
// same positions for every file. The passes over the inputs stream them in
// blocks through lib/corpus and keep only the valid positions (4 bytes a
// line) and a part label per line (1 byte); the shuffle continues the host's
// own random generator.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corpus/division.hpp"
#include "corpus/host_random.hpp"
#include "corpus/positions.hpp"
#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/gzip_error.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/replaced_output.hpp"
#include "io/gzip_stream.hpp"
#include "io/line_source.hpp"
#include "io/open_files.hpp"

namespace nb = nanobind;
namespace host = korvo::host;
namespace corpus = korvo::corpus;
using host::checked;
using host::truth;

namespace {

constexpr std::size_t BLOCK = std::size_t(1) << 20;

struct ModuleRefs {
    host::ModuleRef logger, config_type, files, progress, logging, random;
} L;

nb::handle logger() { return L.logger; }
nb::handle files() { return L.files; }
nb::handle progress() { return L.progress; }

// "format" % (args...) with the host's % operator.
template <class... Args>
nb::object percent(const char *format, Args &&...args) {
    nb::object values = nb::make_tuple(std::forward<Args>(args)...);
    return checked(PyUnicode_Format(nb::str(format).ptr(), values.ptr()));
}

void warn(nb::handle message) { logger().attr("warning")(message); }
// A refused run is an error of the command, shown in quiet mode too.
void refuse(nb::handle message) { logger().attr("error")(message); }

Py_ssize_t length_of(nb::handle value) {
    Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

// A host error raised inside a callback of a pass that runs without the
// interpreter lock: the error stays pending in the thread until the pass
// has unwound and the lock is back.
struct HostFailure {};

template <class Body>
auto with_lock(Body &&body) {
    nb::gil_scoped_acquire lock;
    try {
        return body();
    } catch (nb::python_error &error) {
        error.restore();
        throw HostFailure();
    }
}

template <class Body>
auto without_lock(Body &&body) {
    try {
        nb::gil_scoped_release unlocked;
        return body();
    } catch (const HostFailure &) {
        throw nb::python_error();
    }
}

// readinto(buffer) of a host binary stream: how many bytes it gave.
std::size_t read_into(nb::handle stream, void *into, std::size_t capacity) {
    nb::object view = checked(
        PyMemoryView_FromMemory(static_cast<char *>(into), static_cast<Py_ssize_t>(capacity), PyBUF_WRITE));
    nb::object got = stream.attr("readinto")(view);
    view.attr("release")();
    if (got.is_none())
        return 0;
    Py_ssize_t n = PyLong_AsSsize_t(got.ptr());
    if (n < 0 || static_cast<std::size_t>(n) > capacity) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "readinto() gave an invalid byte count");
        throw nb::python_error();
    }
    return static_cast<std::size_t>(n);
}

// One input of a pass, opened with files.open(path, "rb") and read in
// blocks. A gzip stream of the host's own reader, still at its start, is
// decompressed here from its file's raw bytes; anything else is read through
// its readinto. Its status line (a counter under `header`, against the raw
// size) moves with every block.
class Input {
public:
    Input(nb::handle path, const char *header, bool show) {
        stream_ = files().attr("open")(path, "rb");
        nb::object gzip_file = nb::module_::import_("gzip").attr("GzipFile");
        if (stream_.type().is(gzip_file)) {
            nb::object raw = nb::getattr(stream_, "fileobj", nb::none());
            if (!raw.is_none() && stream_.attr("tell")().equal(nb::int_(0)) &&
                raw.attr("tell")().equal(nb::int_(0)))
                raw_ = raw;
        }
        if (show)
            counter_ = progress().attr("SpeedCounter")(header, nb::arg("max_count") = files().attr("rawsize")(stream_));
        nb::object target = raw_.is_valid() ? raw_ : stream_;
        if (raw_.is_valid())
            gzip_ = std::make_unique<korvo::io::GzipStream>([target](unsigned char *into, std::size_t capacity) {
                return with_lock([&] { return read_into(target, into, capacity); });
            });
    }

    // The line reader's source: a block of decompressed (or plain) bytes.
    korvo::io::LineSource::Fill fill() {
        return [this](char *into, std::size_t capacity) {
            std::size_t got;
            if (gzip_) {
                try {
                    got = gzip_->read(into, capacity);
                } catch (const korvo::io::GzipError &error) {
                    with_lock([&]() -> int { host::raise_gzip_error(error); });
                    throw;
                }
            } else {
                got = with_lock([&] { return read_into(stream_, into, capacity); });
            }
            position_ += got;
            with_lock([&] {
                if (PyErr_CheckSignals() < 0)
                    throw nb::python_error();
                if (counter_.is_valid()) {
                    counter_.attr("set_count")(lines_ ? lines_->lines() : 0);
                    counter_.attr("set_position")(gzip_ ? gzip_->raw_position() : position_, true);
                }
                return 0;
            });
            return got;
        };
    }

    void count_lines_of(const korvo::io::LineSource *lines) { lines_ = lines; }

    // Finishes the status line and closes the stream.
    void close() {
        if (counter_.is_valid()) {
            if (lines_)
                counter_.attr("set_count")(lines_->lines());
            counter_.attr("reset")();
            counter_ = nb::object();
        }
        stream_.attr("close")();
    }
    nb::handle stream() const { return stream_; }

private:
    nb::object stream_, raw_, counter_;
    std::unique_ptr<korvo::io::GzipStream> gzip_;
    std::uint64_t position_ = 0;
    const korvo::io::LineSource *lines_ = nullptr;
};

// The host's text of a failed strict UTF-8 decoding of `line`.
nb::object decoding_error(std::string_view line) {
    PyObject *decoded = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), nullptr);
    if (decoded) {
        Py_DECREF(decoded);
        return nb::str("");
    }
    nb::python_error error;
    return nb::str(error.value());
}

// ---------------------------------------------------------------- check

bool check_config(nb::handle conf) {
    nb::object data = conf.attr("data");
    Py_ssize_t inputs = length_of(data.attr("input"));
    Py_ssize_t tags = length_of(data.attr("tags"));
    data.attr("inpaths") = data.attr("input");
    data.attr("seed") = data.attr("random_seed");
    data.attr("split_sizes") = data.attr("split_sizes");

    nb::object prefixes = data.attr("prefixes"), suffixes = data.attr("suffixes");
    if (!truth(prefixes) && !truth(suffixes)) {
        refuse(nb::str("at least one of prefixes or suffixes should be given"));
        return false;
    }
    struct Side {
        const char *entry;
        const char *message;
    };
    for (Side side : {Side{"prefixes", "Number of prefixes should be same with input files (expected %d, but given %d)"},
                      Side{"suffixes", "Number of suffixes should be same with input files (expected %d, but given %d)"}}) {
        nb::object given = data.attr(side.entry);
        if (!truth(given)) {
            nb::list empty;
            for (Py_ssize_t i = 0; i < inputs; ++i)
                empty.append(nb::str(""));
            data.attr(side.entry) = empty;
        } else if (length_of(given) != inputs) {
            refuse(percent(side.message, inputs, length_of(given)));
            return false;
        }
    }

    nb::object sizes = data.attr("split_sizes");
    if (length_of(sizes) != tags) {
        refuse(percent("Number of split sizes should be same with tags (expected %d, but given %d)", tags,
                       length_of(sizes)));
        return false;
    }
    nb::str share("*");
    for (Py_ssize_t i = 0; i < length_of(sizes); ++i) {
        nb::object size = checked(PySequence_GetItem(sizes.ptr(), i));
        if (size.equal(share))
            continue;
        PyObject *converted = PyNumber_Float(size.ptr());
        if (!converted || PySequence_SetItem(sizes.ptr(), i, converted) < 0) {
            Py_XDECREF(converted);
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                throw nb::python_error();
            PyErr_Clear();
            refuse(percent("string '%s' cannnot be converted to number (given invalid split sizes: %s)", size, sizes));
            return false;
        }
        nb::object value = nb::steal(converted);
        double number = PyFloat_AS_DOUBLE(value.ptr());
        if (number <= 0) {
            refuse(percent("split size should be positive, but given negative: %s (given invalid split sizes: %s)",
                           value, sizes));
            return false;
        }
        if (!std::isfinite(number)) {
            refuse(percent("split size should be finite, but given: %s (given invalid split sizes: %s)", value,
                           sizes));
            return false;
        }
    }
    logger().attr("debug")(conf);
    return true;
}

// Host files a pass opened: closed in order by close(), which lets errors
// through, or, when an error is already on its way out, by the destructor,
// which keeps that error and drops any of its own.
struct OpenFiles {
    std::vector<nb::object> items;

    void close() {
        std::vector<nb::object> open = std::move(items);
        items.clear();
        for (nb::object &f : open)
            f.attr("close")();
    }
    ~OpenFiles() {
        for (nb::object &f : items) {
            try {
                f.attr("close")();
            } catch (nb::python_error &) {
            }
        }
    }
};

// ---------------------------------------------------------------- positions

// Opens every input (all before reading any), shows the first one's
// progress under "loading" (not in quiet mode), scans them in step and
// closes them.
corpus::PositionScan scan_inputs(nb::handle conf) {
    nb::object data = conf.attr("data");
    bool quiet = truth(nb::handle(L.logging).attr("get_quiet_status")());
    std::vector<std::unique_ptr<Input>> inputs;
    OpenFiles open;
    for (nb::handle path : data.attr("inpaths")) {
        inputs.push_back(std::make_unique<Input>(path, "loading", inputs.empty() && !quiet));
        open.items.push_back(nb::borrow(inputs.back()->stream()));
    }
    std::vector<korvo::io::LineSource> readers;
    readers.reserve(inputs.size());
    for (auto &input : inputs) {
        readers.emplace_back(input->fill(), BLOCK);
        input->count_lines_of(&readers.back());
    }
    std::vector<korvo::io::LineSource *> in_step;
    for (auto &reader : readers)
        in_step.push_back(&reader);
    bool ignore_empty = truth(data.attr("ignore_empty"));
    corpus::PositionScan scan = without_lock([&] {
        return corpus::scan_positions(in_step, ignore_empty,
                                      [&](std::uint64_t position, std::size_t, std::string_view line) {
                                          with_lock([&] {
                                              warn(percent("%s (Line %d)", decoding_error(line), position));
                                              return 0;
                                          });
                                      });
    });
    open.items.clear();
    for (auto &input : inputs)
        input->close();

    for (std::size_t i = 1; i < scan.line_counts.size(); ++i) {
        if (scan.line_counts[i] == scan.line_counts[0])
            continue;
        nb::list counts;
        std::size_t i_path = 0;
        for (nb::handle path : data.attr("inpaths"))
            counts.append(percent("'%s': %d", path, scan.line_counts[i_path++]));
        warn(percent("inputs have different numbers of lines (%s); lines past the shortest input go to no part",
                     nb::str(", ").attr("join")(counts)));
        break;
    }
    return scan;
}

nb::object get_valid_indices(nb::handle conf) {
    std::vector<std::uint32_t> positions = scan_inputs(conf).valid_positions();
    nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(positions.size())));
    for (std::size_t i = 0; i < positions.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLong(positions[i])).release().ptr());
    return list;
}

// ---------------------------------------------------------------- shuffle

// random.shuffle(positions) of the host's module-level generator. When that
// is the host's own Mersenne Twister, its state is read, continued here and
// written back; any other generator is asked through a host list.
void shuffle_positions(std::vector<std::uint32_t> &positions) {
    nb::handle random = L.random;
    nb::object shuffle = random.attr("shuffle");
    nb::object random_type = random.attr("Random");
    nb::object owner = nb::getattr(shuffle, "__self__", nb::none());
    bool own_generator = !owner.is_none() && owner.type().is(random_type) &&
                         owner.type().attr("shuffle").is(random_type.attr("shuffle"));
    nb::object state = own_generator ? random.attr("getstate")() : nb::object();
    nb::object internal = state.is_valid() && PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 3
                              ? nb::borrow(PyTuple_GET_ITEM(state.ptr(), 1))
                              : nb::object();
    if (internal.is_valid() && nb::borrow(PyTuple_GET_ITEM(state.ptr(), 0)).equal(nb::int_(3)) &&
        PyTuple_Check(internal.ptr()) && PyTuple_GET_SIZE(internal.ptr()) == corpus::HostRandom::WORDS + 1) {
        std::array<std::uint32_t, corpus::HostRandom::WORDS> words;
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(PyTuple_GET_ITEM(internal.ptr(), i)));
        std::size_t index = PyLong_AsSize_t(PyTuple_GET_ITEM(internal.ptr(), corpus::HostRandom::WORDS));
        if (PyErr_Occurred())
            throw nb::python_error();
        corpus::HostRandom generator(words, index);
        without_lock([&] {
            generator.shuffle(std::span<std::uint32_t>(positions));
            return 0;
        });
        nb::object after = checked(PyTuple_New(corpus::HostRandom::WORDS + 1));
        for (std::size_t i = 0; i < words.size(); ++i)
            PyTuple_SET_ITEM(after.ptr(), i, checked(PyLong_FromUnsignedLong(generator.state()[i])).release().ptr());
        PyTuple_SET_ITEM(after.ptr(), corpus::HostRandom::WORDS,
                         checked(PyLong_FromSize_t(generator.index())).release().ptr());
        random.attr("setstate")(
            nb::make_tuple(nb::borrow(PyTuple_GET_ITEM(state.ptr(), 0)), after, nb::borrow(PyTuple_GET_ITEM(state.ptr(), 2))));
        return;
    }
    nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(positions.size())));
    for (std::size_t i = 0; i < positions.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLong(positions[i])).release().ptr());
    shuffle(list);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        unsigned long value = PyLong_AsUnsignedLong(PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)));
        if (PyErr_Occurred())
            throw nb::python_error();
        positions[i] = static_cast<std::uint32_t>(value);
    }
}

// ---------------------------------------------------------------- names

// prefix + tag + "." + suffix, or prefix + tag for an empty suffix.
nb::object part_name(nb::handle prefix, nb::handle tag, nb::handle suffix) {
    nb::object name = nb::str(prefix) + nb::str(tag);
    return truth(suffix) ? nb::object(name + nb::str(".") + nb::str(suffix)) : name;
}

nb::object ids_name(nb::handle last_prefix, nb::handle tag, nb::handle ids) {
    nb::object name = nb::str(tag) + nb::str(".") + nb::str(ids);
    return truth(last_prefix) ? nb::object(nb::str(last_prefix) + name) : name;
}

// Refuses (one error line) output names that are one file twice, or an input.
bool distinct_outputs(nb::handle inputs, const std::vector<nb::object> &outputs) {
    nb::object os = nb::module_::import_("os");
    nb::object realpath = os.attr("path").attr("realpath");
    auto identity = [&](nb::handle path) -> nb::object {
        try {
            nb::object st = os.attr("stat")(path);
            return nb::make_tuple(st.attr("st_dev"), st.attr("st_ino"));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_OSError))
                throw;
            return nb::none();
        }
    };
    struct Seen {
        nb::object name, real, id;
    };
    std::vector<Seen> inputs_seen, outputs_seen;
    for (nb::handle path : inputs)
        inputs_seen.push_back({nb::borrow(path), realpath(path), identity(path)});
    auto same = [](const Seen &a, const Seen &b) {
        return a.real.equal(b.real) || (!a.id.is_none() && a.id.equal(b.id));
    };
    for (const nb::object &name : outputs) {
        Seen current{name, realpath(name), identity(name)};
        for (const Seen &input : inputs_seen) {
            if (same(current, input)) {
                refuse(percent("output file '%s' is the input file '%s'", name, input.name));
                return false;
            }
        }
        for (const Seen &earlier : outputs_seen) {
            if (same(current, earlier)) {
                refuse(percent("output files '%s' and '%s' are the same file", earlier.name, name));
                return false;
            }
        }
        outputs_seen.push_back(std::move(current));
    }
    return true;
}

// ---------------------------------------------------------------- writing

// Written outputs, closed and waiting to be put in place together once the
// whole division is written: a failed or interrupted run leaves every old
// part (or none) and no temporary file.
using Written = std::vector<std::unique_ptr<host::ReplacedOutput>>;

void put_in_place(Written &written) {
    for (auto &output : written)
        output->commit();
}

// What opens a part file: files.open, except that a gzip part is given its
// own name for its header (gzip keeps the name it was opened under), not
// that of the temporary file it is written to.
nb::object part_opener(nb::handle name) {
    nb::object extension = nb::module_::import_("os").attr("path").attr("splitext")(name)[1];
    if (!extension.equal(nb::str(".gz")))
        return files().attr("open");
    return nb::cpp_function([final_name = nb::borrow(name)](nb::handle where, nb::handle mode) {
        nb::object raw = nb::module_::import_("builtins").attr("open")(where, mode);
        try {
            nb::object packed = nb::module_::import_("gzip").attr("GzipFile")(
                nb::arg("filename") = final_name, nb::arg("mode") = mode, nb::arg("fileobj") = raw);
            // Closed together, as when gzip opens the file itself.
            packed.attr("myfileobj") = raw;
            return packed;
        } catch (nb::python_error &) {
            raw.attr("close")();
            throw;
        }
    });
}

// Copies the lines of one input to the part files of their labels.
template <class Label>
void write_parts(nb::handle path, const std::vector<nb::object> &names, nb::handle actual_sizes,
                 const std::vector<Label> &labels, Written &written) {
    Input input(path, "processing", true);
    OpenFiles open;
    open.items.push_back(nb::borrow(input.stream()));
    nb::list name_list;
    for (const nb::object &name : names)
        name_list.append(name);
    logger().attr("info")(percent("writing lines into splitted files: %s", name_list));
    logger().attr("info")(percent("split sizes: %s", actual_sizes));
    std::vector<nb::object> outputs;
    for (const nb::object &name : names) {
        written.push_back(std::make_unique<host::ReplacedOutput>(part_opener(name), name, "wb"));
        outputs.push_back(written.back()->file());
    }

    std::vector<std::string> pending(outputs.size());
    auto flush = [&](std::size_t part) {
        with_lock([&] {
            outputs[part].attr("write")(nb::bytes(pending[part].data(), pending[part].size()));
            return 0;
        });
        pending[part].clear();
    };
    korvo::io::LineSource lines(input.fill(), BLOCK);
    input.count_lines_of(&lines);
    without_lock([&] {
        std::string_view line;
        for (std::uint64_t k = 0; lines.next(line); ++k) {
            Label part = k < labels.size() ? labels[k] : corpus::no_part<Label>;
            if (part == corpus::no_part<Label>)
                continue;
            pending[part].append(line);
            if (pending[part].size() >= BLOCK)
                flush(part);
        }
        for (std::size_t part = 0; part < pending.size(); ++part)
            if (!pending[part].empty())
                flush(part);
        return 0;
    });
    // The outputs first, in tag order, then the input.
    for (nb::object &output : outputs)
        output.attr("close")();
    open.items.clear();
    input.close();
}

// One line-number file: the 1-based numbers of the part's lines.
template <class Label>
void write_ids(nb::handle name, Label part, std::uint64_t size, const std::vector<Label> &labels,
               Written &written) {
    nb::object header = percent("Writing IDs into '%s'", name);
    nb::object counter;
    if (!truth(nb::handle(L.logging).attr("get_quiet_status")()))
        counter = progress().attr("SpeedCounter")(header, nb::arg("max_count") = size);
    written.push_back(std::make_unique<host::ReplacedOutput>(files().attr("open"), name, "wt"));
    nb::object out = written.back()->file();
    std::string text;
    std::uint64_t count = 0;
    auto flush = [&] {
        with_lock([&] {
            out.attr("write")(nb::str(text.data(), text.size()));
            if (counter.is_valid())
                counter.attr("add")(count, true);
            return 0;
        });
        text.clear();
        count = 0;
    };
    without_lock([&] {
        char digits[24];
        for (std::uint64_t k = 0; k < labels.size(); ++k) {
            if (labels[k] != part)
                continue;
            int n = std::snprintf(digits, sizeof digits, "%llu\n", static_cast<unsigned long long>(k + 1));
            text.append(digits, static_cast<std::size_t>(n));
            ++count;
            if (text.size() >= BLOCK)
                flush();
        }
        if (!text.empty())
            flush();
        return 0;
    });
    if (counter.is_valid())
        counter.attr("reset")();
    out.attr("close")();
}

// The parts as planned, written with labels of type Label, and put in
// place once all of them are complete.
template <class Label>
void write_division(nb::handle inpaths, const std::vector<std::vector<nb::object>> &part_names,
                    const std::vector<nb::object> &id_names, std::vector<std::uint32_t> &positions,
                    const corpus::PartPlan &plan, std::uint64_t tuples) {
    std::vector<Label> labels = corpus::label_lines<Label>(positions, plan.taken, tuples);
    std::vector<std::uint32_t>().swap(positions);
    nb::list actual_sizes;
    for (std::uint64_t taken : plan.taken)
        actual_sizes.append(taken);

    Written written;
    std::size_t i = 0;
    for (nb::handle path : inpaths)
        write_parts(path, part_names[i++], actual_sizes, labels, written);
    for (std::size_t t = 0; t < id_names.size(); ++t)
        write_ids(id_names[t], static_cast<Label>(t), plan.taken[t], labels, written);
    put_in_place(written);
}

// ---------------------------------------------------------------- engine

// The position pass keeps every input open at once, the writing one input
// and its parts (and, for a moment, the temporary file being made): the
// process's limit on open files is raised for them when it must be, and a
// run it cannot hold is refused before anything is read or written.
bool room_for_files(Py_ssize_t inputs, Py_ssize_t tags) {
    constexpr std::uint64_t SPARE = 16;
    const std::uint64_t at_once = static_cast<std::uint64_t>(std::max(inputs, tags + 2));
    korvo::io::OpenFileRoom room = korvo::io::make_room_for_files(at_once + SPARE);
    if (room.fits)
        return true;
    refuse(percent("%d tags for %d inputs need %d open files at once, more than the limit of %d open files",
                   tags, inputs, room.needed, room.limit));
    return false;
}

bool run_division(nb::handle conf, nb::handle others) {
    nb::object record = checked(PyObject_Call(L.config_type.ptr(), nb::make_tuple(conf).ptr(), others.ptr()));
    if (!check_config(record))
        return false;
    nb::object data = record.attr("data");
    nb::object inpaths = data.attr("inpaths"), prefixes = data.attr("prefixes"), suffixes = data.attr("suffixes");
    nb::object tags = data.attr("tags"), sizes = data.attr("split_sizes");

    for (Py_ssize_t i = 0; i < length_of(suffixes); ++i) {
        nb::object suffix = checked(PySequence_GetItem(suffixes.ptr(), i));
        if (truth(suffix.attr("startswith")(".")))
            suffixes[nb::int_(i)] = checked(PySequence_GetSlice(suffix.ptr(), 1, PY_SSIZE_T_MAX));
    }
    nb::object is_directory = nb::module_::import_("os").attr("path").attr("isdir");
    for (nb::handle path : inpaths) {
        if (truth(is_directory(path))) {
            errno = EISDIR;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw nb::python_error();
        }
        files().attr("testFile")(path);
    }

    std::vector<std::vector<nb::object>> part_names;
    std::vector<nb::object> every_name;
    for (Py_ssize_t i = 0; i < length_of(inpaths); ++i) {
        nb::object prefix = prefixes[nb::int_(i)], suffix = suffixes[nb::int_(i)];
        std::vector<nb::object> names;
        for (nb::handle tag : tags) {
            names.push_back(part_name(prefix, tag, suffix));
            every_name.push_back(names.back());
        }
        part_names.push_back(std::move(names));
    }
    nb::object ids = data.attr("ids");
    bool with_ids = truth(ids);
    std::vector<nb::object> id_names;
    if (with_ids) {
        nb::object last_prefix = prefixes[nb::int_(length_of(prefixes) - 1)];
        for (nb::handle tag : tags) {
            id_names.push_back(ids_name(last_prefix, tag, ids));
            every_name.push_back(id_names.back());
        }
    }
    if (!room_for_files(length_of(inpaths), length_of(tags)))
        return false;
    if (!distinct_outputs(inpaths, every_name))
        return false;

    logger().attr("info")("building sequence");
    corpus::PositionScan scan = scan_inputs(record);
    std::vector<std::uint32_t> positions = scan.valid_positions();
    std::vector<bool>().swap(scan.dropped);
    logger().attr("info")(nb::str("loaded: {} lines").format(positions.size()));
    nb::object seed = data.attr("seed");
    int seeded = PyObject_RichCompareBool(seed.ptr(), nb::int_(0).ptr(), Py_GE);
    if (seeded < 0)
        throw nb::python_error();
    if (seeded)
        nb::handle(L.random).attr("seed")(seed);
    logger().attr("info")("randomizing sequence");
    shuffle_positions(positions);

    // Sizes: the first pass settles each number in the list itself.
    std::vector<corpus::SizeRequest> requests;
    nb::str share("*");
    for (Py_ssize_t i = 0; i < length_of(sizes); ++i) {
        nb::object size = checked(PySequence_GetItem(sizes.ptr(), i));
        if (size.equal(share))
            requests.push_back({true, 0.0});
        else
            requests.push_back({false, PyFloat_AsDouble(size.ptr())});
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    corpus::PartPlan plan = corpus::plan_parts(requests, positions.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].share)
            continue;
        if (requests[i].value < 1)
            sizes[nb::int_(i)] = checked(PyLong_FromDouble(plan.settled[i]));
        else
            sizes[nb::int_(i)] = nb::float_(plan.settled[i]);
    }
    if (plan.negative_share) {
        refuse(percent("split sizes ask for %s of %d lines, leaving nothing to share for '*' (given split sizes: %s)",
                       nb::float_(plan.total_size), positions.size(), sizes));
        return false;
    }
    if (plan.taken.size() < corpus::no_part<std::uint8_t>)
        write_division<std::uint8_t>(inpaths, part_names, id_names, positions, plan, scan.tuples);
    else
        write_division<std::uint32_t>(inpaths, part_names, id_names, positions, plan, scan.tuples);
    return true;
}

// ---------------------------------------------------------------- command

bool run_command() {
    nb::object parser = nb::module_::import_("argparse").attr("ArgumentParser")();
    nb::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    auto add = [&](auto &&...args) { parser.attr("add_argument")(std::forward<decltype(args)>(args)...); };
    add("-I", "--input", nb::arg("nargs") = "+", nb::arg("required") = true, nb::arg("type") = str_type,
        nb::arg("help") = "input files");
    add("-P", "--prefixes", nb::arg("nargs") = "+", nb::arg("type") = str_type, nb::arg("default") = nb::list(),
        nb::arg("help") = "prefixes of splitted files (should be same number with INPUT)");
    add("-S", "--suffixes", nb::arg("nargs") = "+", nb::arg("type") = str_type, nb::arg("default") = nb::list(),
        nb::arg("help") = "suffixes of splittted files (should be same number with INPUT)");
    add("-T", "--tags", nb::arg("nargs") = "+", nb::arg("required") = true, nb::arg("type") = str_type,
        nb::arg("help") = "base names of splitted files (comma separated list)");
    add("-s", "--split-sizes", nb::arg("nargs") = "+", nb::arg("required") = true, nb::arg("type") = str_type,
        nb::arg("help") = "number of lines in splitted files (should be same number with TAGS)");
    add("-E", "--ignore-empty", nb::arg("action") = "store_true", nb::arg("help") = "preventing empty lines to output");
    add("-q", "--quiet", nb::arg("action") = "store_true", nb::arg("help") = "not showing staging log");
    add("-D", "--debug", nb::arg("action") = "store_true", nb::arg("help") = "verbose mode (including debug info)");
    add("-R", "--random-seed", nb::arg("type") = nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
        nb::arg("default") = -1, nb::arg("help") = "random seed");
    add("--ids", nb::arg("nargs") = "?", nb::arg("const") = "ids", nb::arg("default") = 0,
        nb::arg("metavar") = "SUFFIX", nb::arg("type") = str_type,
        nb::arg("help") = "write original line numbers for each tags");
    nb::object options = parser.attr("parse_args")(host::process_arguments());

    nb::object conf = nb::handle(L.config_type)();
    conf.attr("update")(options.attr("__dict__"));
    return host::logging_failures(logger(), [&] {
        bool divided = false;
        host::with_logging_switches(logger(), truth(options.attr("debug")), truth(options.attr("quiet")), [&] {
            logger().attr("debug")(conf);
            divided = run_division(conf, nb::dict());
        });
        return divided;
    });
}

bool dealout_entry(nb::handle conf, nb::handle others) { return run_division(conf, others); }

nb::object dealout_main() { return host::command_exit(run_command); }

constexpr auto GET_VALID_INDICES = host::signature(
    "get_valid_indices", {"conf"},
    "The 0-based positions of the line tuples of conf.data.inpaths, read in\n"
    "step, that may be divided: all of them, or with conf.data.ignore_empty\n"
    "those where no input has an empty line.");
constexpr auto DEALOUT = host::signature(
    "dealout", {"conf", "**others"},
    "Divides the inputs at random into the named parts of Config(conf, **others);\n"
    "True when done, False when the configuration was refused (after an error line).");
constexpr auto CHECK_CONFIG = host::signature(
    "check_config", {"conf"},
    "Validates and completes the division record `conf`; False after one\n"
    "error line when it is refused.");
constexpr auto MAIN = host::signature(
    "main", "Runs the command on the process arguments; exits with status 1 when the configuration is refused\n"
    "or the division fails, 130 when it is interrupted.");

}  // namespace

KORVO_MODULE(dealout, m) {
    m.attr("argparse") = nb::module_::import_("argparse");
    nb::object random = nb::module_::import_("random");
    m.attr("random") = random;
    nb::object common = nb::module_::import_("korvo.common");
    for (const char *name : {"compat", "files", "environ", "logging", "numbers", "progress"})
        m.attr(name) = nb::module_::import_((std::string("korvo.common.") + name).c_str());
    nb::object config_type = nb::module_::import_("korvo.common.config").attr("Config");
    m.attr("Config") = config_type;
    nb::object logger = m.attr("logging").attr("getColorLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    L.logger = logger;
    L.config_type = config_type;
    L.files = nb::object(m.attr("files"));
    L.progress = nb::object(m.attr("progress"));
    L.logging = nb::object(m.attr("logging"));
    L.random = random;
    host::add_function<GET_VALID_INDICES, get_valid_indices>(m);
    host::add_function<DEALOUT, dealout_entry>(m);
    host::add_function<CHECK_CONFIG, check_config>(m);
    host::add_function<MAIN, dealout_main>(m);
}
