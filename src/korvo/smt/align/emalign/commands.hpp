// What the parts of the train and score commands of emalign share: the
// module logger and the outcome of a run that a front end watches.
#pragma once
#include <nanobind/nanobind.h>

#include "align/saved_tables.hpp"
#include "emalign/module.hpp"

namespace korvo::smt::emalign {

// emalign, its logger, and a line of it at info level.
nb::object emalign();
nb::object logger();
void info(nb::handle message);
void info(const char *text);

// What a front end needs to know of its engine's run beyond the result:
// whether a failure was logged and the run went on, and whether it was
// interrupted. A front end watches while it runs its engine; an engine
// called by a host program directly has nobody watching.
struct RunOutcome {
    bool failed = false;
    bool interrupted = false;
};

// Marks the watched run, if any, failed or interrupted by `error`.
void note(nb::python_error &error);

// Watches `outcome` while it lives.
class Watch {
public:
    explicit Watch(RunOutcome &outcome);
    ~Watch();
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

private:
    RunOutcome *previous_;
};

// The text of a failure as a command's log gives it in one line: the
// error's kind and message.
nb::str failure_text(nb::python_error &e);

// Logs a failure of the training, loading or writing steps and lets the
// command go on; errors outside the host's ordinary class pass. A front end
// watching reads one line ("interrupted", or the failure's text); a host
// program calling an engine itself gets the traceback too.
void log_step_failure(nb::python_error &e);

// A line error of a table file as the host's value error, naming the file;
// a gzip file damaged further on raises that damage instead.
[[noreturn]] void raise_line_error(nb::handle path, const korvo::align::TableLineError &e);

// Reads a table file through files.open in mode "rb" (plain, or gzip by
// content) block by block into `reader`, closing the file on every way out.
// A file that is not empty but has no line of the table's number of fields
// fails with a ValueError naming it.
void read_table(nb::handle path, korvo::align::TransTableReader &reader);
void read_table(nb::handle path, korvo::align::AlignTableReader &reader);

// The four functions of the engines: the configuration checks and the
// train and score engines.
void register_engines(nb::module_ &emalign);

}  // namespace korvo::smt::emalign
