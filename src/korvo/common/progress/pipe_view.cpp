// pipe_view: copies files, or the standard input, to the standard output (or
// a callable) with a status line.
#include "progress/module.hpp"

#include "host/handled.hpp"

#include <cstring>
#include <vector>

namespace korvo::progress_module {

Py_ssize_t newline_count(nb::handle block) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(block.ptr(), &data, &size) < 0)
        throw nb::python_error();
    Py_ssize_t count = 0;
    for (const char *p = data, *end = data + size; (p = static_cast<const char *>(memchr(p, '\n', end - p))); ++p)
        ++count;
    return count;
}

void close_all(nb::handle inputs) {
    for (nb::handle input : inputs) {
        PyObject *closed = PyObject_CallMethod(input.ptr(), "close", nullptr);
        Py_XDECREF(closed);
        PyErr_Clear();
    }
}

namespace {

// The inputs of one run and what is known of their sizes.
struct PipeInputs {
    nb::list files;
    bool opened = false;  // opened by the run, which closes them at its end
    nb::object max_count = nb::int_(-1);
    // The size on disk of each input. While all are known, the position
    // follows the raw position of the input being read, so that a gzip input,
    // which delivers more bytes than it holds on disk, still ends at 100%.
    std::vector<long> sizes;

    bool all_sizes_known() const {
        bool known = !sizes.empty();
        for (long size : sizes)
            known = known && size >= 0;
        return known;
    }
};

nb::list open_inputs(nb::handle filepaths) {
    nb::list inputs;
    nb::object paths = PyUnicode_Check(filepaths.ptr()) ? nb::object(nb::make_tuple(filepaths)) : nb::borrow(filepaths);
    try {
        for (nb::handle path : paths)
            inputs.append(files_attr("open")(path, "rb"));
    } catch (...) {
        close_all(inputs);
        throw;
    }
    return inputs;
}

// The sizes on disk of opened inputs, and their total as the counter's end;
// an input whose size cannot be asked for leaves the end at 0.
void measure(PipeInputs &in) {
    try {
        nb::object rawsize = files_attr("rawsize");
        nb::object total = nb::int_(0);
        for (nb::handle input : in.files) {
            nb::object size = rawsize(input);
            total = total + size;
            in.sizes.push_back(PyLong_Check(size.ptr()) ? PyLong_AsLong(size.ptr()) : -1);
            PyErr_Clear();
        }
        in.max_count = total;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) {
            close_all(in.files);
            throw;
        }
        refs.logger.attr("debug")(host::exception_object(error));
        in.max_count = nb::int_(0);
        in.sizes.clear();
    }
}

// The named files, or the standard input when no file is named.
PipeInputs pipe_inputs(nb::handle filepaths) {
    PipeInputs in;
    in.files = open_inputs(filepaths);
    in.opened = in.files.size() > 0;
    if (in.opened)
        measure(in);
    else
        in.files.append(files_attr("bin_stdin"));
    return in;
}

// The copying of one run: where the blocks go and how the counter moves.
struct PipeCopy {
    nb::object counter;
    nb::handle outfunc;
    bool to_outfunc;
    bool count_bytes, count_lines;
    bool raw_positions;
    unsigned long delta = 1;
    long done = 0;  // the sizes of the inputs read to their end

    // Copies one input to its end.
    void copy(nb::handle input) {
        for (;;) {
            nb::object block = input.attr("read")(DEFAULT_BUFFER_SIZE);
            Py_ssize_t length = host::length(block);
            if (count_bytes)
                delta = static_cast<unsigned long>(length);
            else if (count_lines)
                delta = static_cast<unsigned long>(newline_count(block));
            if (length == 0)
                break;
            if (to_outfunc)
                nb::borrow(outfunc)(block);
            else
                files_attr("bin_stdout").attr("write")(block);
            counter_add(counter, delta);
            counter_set_position(counter, position_after(input, length));
            counter_view(counter);
        }
    }

    unsigned long position_after(nb::handle input, Py_ssize_t length) {
        unsigned long position =
            static_cast<unsigned long>(counter_of(counter).tally.pos) + static_cast<unsigned long>(length);
        if (raw_positions) {
            try {
                position = static_cast<unsigned long>(done + to_long(files_attr("rawtell")(input)));
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_Exception))
                    throw;
                raw_positions = false;
            }
        }
        return position;
    }
};

}  // namespace

nb::object run_pipe_view(nb::handle filepaths, nb::handle mode, nb::handle header, float refresh, nb::handle outfunc) {
    host::require_exact(header, &PyUnicode_Type, "header");
    // A callable receives the blocks in place of the standard output; a true
    // value that cannot take them would lose the data.
    bool to_outfunc = PyCallable_Check(outfunc.ptr());
    if (!to_outfunc && truth(outfunc))
        host::raise(PyExc_TypeError, "outfunc must be callable or None, not %.200s", Py_TYPE(outfunc.ptr())->tp_name);
    if (refresh < 0)
        refresh = DEFAULT_REFRESH_INTERVAL;

    PipeInputs in = pipe_inputs(filepaths);
    bool raw_positions = in.all_sizes_known();
    auto finish = [&] {
        if (in.opened)
            close_all(in.files);
    };
    try {
        nb::object counter =
            new_counter(header, in.max_count, nb::float_(static_cast<double>(refresh)), nb::bool_(false));
        bool count_bytes = nb::str("bytes").equal(mode);
        bool count_lines = !count_bytes && nb::str("lines").equal(mode);
        PipeCopy pipe{counter, outfunc, to_outfunc, count_bytes, count_lines, raw_positions};
        size_t index = 0;
        for (nb::handle input : in.files) {
            pipe.copy(input);
            if (pipe.raw_positions)
                pipe.done += in.sizes[index];
            ++index;
        }
        counter_reset(counter);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return nb::none();
}

}  // namespace korvo::progress_module
