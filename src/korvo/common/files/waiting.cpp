// Waiting for paths to appear.
#include "files/module.hpp"


namespace korvo::files_module {


// Polls os.path.exists until a path appears or a time limit passes. wait_file handles one path and
// tells by its result whether it appeared; awaitpath runs it over several paths in turn and drops
// the results.
nb::object path_exists(nb::handle path) { return refs.os.attr("path").attr("exists")(path); }

bool wait_file(nb::handle filepath, nb::handle interval_arg, nb::handle timeout, nb::handle delay, bool quiet) {
    nb::object interval = nb::borrow(interval_arg);
    // A negative interval becomes one second; zero stays and polls without a pause.
    if (compare(interval, refs.zero, Py_LT))
        interval = nb::borrow(refs.one);
    nb::object time = nb::borrow(refs.time);
    if (compare(delay, refs.zero, Py_GT))
        time.attr("sleep")(delay);
    if (!truth(path_exists(filepath)) && !quiet)
        logger().attr("info")("waiting for file: %s", filepath);
    // Taken after the initial delay, which therefore does not count towards the timeout.
    nb::object start = time.attr("time")();
    while (!truth(path_exists(filepath))) {
        // A signal that came between two sleeps interrupts neither.
        host::check_signals();
        time.attr("sleep")(interval);
        nb::object elapsed = checked(PyNumber_Subtract(time.attr("time")().ptr(), start.ptr()));
        // A timeout of zero or less sets no limit. The test follows a sleep: with interval 5 and
        // timeout 12 it gives up after about 15 seconds.
        if (compare(timeout, refs.zero, Py_GT) && compare(elapsed, timeout, Py_GT)) {
            if (!quiet) {
                nb::object message = checked(PyUnicode_FromFormat("waiting file (%S) was timed out (%S seconds)",
                                                                  filepath.ptr(), timeout.ptr()));
                logger().attr("error")(message);
            }
            return false;
        }
    }
    if (!quiet)
        logger().attr("info")("file exists: %s", filepath);
    return true;
}

void awaitpath(nb::handle filepaths, nb::handle interval, nb::handle timeout, nb::handle delay, bool quiet) {
    nb::object paths = nb::borrow(filepaths);
    // Iterating a string would yield its characters as paths.
    if (PyUnicode_Check(filepaths.ptr()))
        paths = nb::make_tuple(filepaths);
    // The paths share no clock: the delay and the timeout start afresh for every one.
    for (nb::handle path : paths)
        wait_file(path, interval, timeout, delay, quiet);
}

}  // namespace korvo::files_module
