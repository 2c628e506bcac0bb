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

nb::object run_pipe_view(nb::handle filepaths, nb::handle mode, nb::handle header, float refresh, nb::handle outfunc) {
    host::require_exact(header, &PyUnicode_Type, "header");
    // A callable receives the blocks in place of the standard output; a true
    // value that cannot take them would lose the data.
    bool to_outfunc = PyCallable_Check(outfunc.ptr());
    if (!to_outfunc && truth(outfunc))
        host::raise(PyExc_TypeError, "outfunc must be callable or None, not %.200s", Py_TYPE(outfunc.ptr())->tp_name);
    if (refresh < 0)
        refresh = DEFAULT_REFRESH_INTERVAL;

    nb::list inputs;
    nb::object paths = PyUnicode_Check(filepaths.ptr()) ? nb::object(nb::make_tuple(filepaths)) : nb::borrow(filepaths);
    try {
        for (nb::handle path : paths)
            inputs.append(files_attr("open")(path, "rb"));
    } catch (...) {
        close_all(inputs);
        throw;
    }
    bool opened = inputs.size() > 0;

    nb::object max_count = nb::int_(-1);
    // The size on disk of each input. While all are known, the position
    // follows the raw position of the input being read, so that a gzip input,
    // which delivers more bytes than it holds on disk, still ends at 100%.
    std::vector<long> sizes;
    if (opened) {
        try {
            nb::object rawsize = files_attr("rawsize");
            nb::object total = nb::int_(0);
            for (nb::handle input : inputs) {
                nb::object size = rawsize(input);
                total = total + size;
                sizes.push_back(PyLong_Check(size.ptr()) ? PyLong_AsLong(size.ptr()) : -1);
                PyErr_Clear();
            }
            max_count = total;
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) {
                close_all(inputs);
                throw;
            }
            refs.logger.attr("debug")(host::exception_object(error));
            max_count = nb::int_(0);
            sizes.clear();
        }
    } else {
        inputs.append(files_attr("bin_stdin"));
    }
    bool raw_positions = !sizes.empty();
    for (long size : sizes)
        raw_positions = raw_positions && size >= 0;

    auto finish = [&] {
        if (opened)
            close_all(inputs);
    };
    try {
        nb::object counter = new_counter(header, max_count, nb::float_(static_cast<double>(refresh)), nb::bool_(false));
        bool count_bytes = nb::str("bytes").equal(mode);
        bool count_lines = !count_bytes && nb::str("lines").equal(mode);
        unsigned long delta = 1;
        long done = 0;  // the sizes of the inputs read to their end
        size_t index = 0;
        for (nb::handle input : inputs) {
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
                counter_set_position(counter, position);
                counter_view(counter);
            }
            if (raw_positions)
                done += sizes[index];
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
