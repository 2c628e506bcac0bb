// Yes/no prompts: a question on the standard error stream, the reply read
// from the standard input. The streams are looked up on `sys` at every call,
// and the functions reach one another through the module's attributes, so a
// host program can put its own streams or functions in their place.
#include <nanobind/nanobind.h>

#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"

#include <type_traits>

namespace nb = nanobind;
using korvo::host::equals;
using korvo::host::checked;
using korvo::host::truth;

// Set by get_answer when its read hit the end of the standard input.
// ask_continue clears it before each answer it asks for: at the end of the
// input no further reply can come, so asking again would never end.
static thread_local bool input_ended = false;

// `text % value`, as the host's % operator formats it.
static nb::object percent(const char *text, nb::handle value) {
    return checked(PyUnicode_Format(nb::str(text).ptr(), value.ptr()));
}

static nb::object yes_no_string(nb::handle default_) {
    if (equals(default_, "yes"))
        return nb::str("[Y/n]");
    if (equals(default_, "no"))
        return nb::str("[y/N]");
    return nb::str("[y/n]");
}

static nb::object answer(nb::handle module, nb::handle default_) {
    nb::object line = module.attr("sys").attr("stdin").attr("readline")();
    input_ended = !truth(line);
    nb::object reply = line.attr("strip")().attr("lower")();
    nb::object chosen = truth(reply) ? reply : nb::borrow(default_);
    if (equals(chosen, "yes") || equals(chosen, "y"))
        return nb::bool_(true);
    if (equals(chosen, "no") || equals(chosen, "n"))
        return nb::bool_(false);
    return nb::none();
}

static nb::object ask(nb::handle module, nb::handle default_) {
    nb::object hint = module.attr("get_yes_no_string")(default_);
    nb::object question = percent("Do you want to continue? %s: ", hint);
    nb::object reply;
    do {
        module.attr("sys").attr("stderr").attr("write")(question);
        module.attr("sys").attr("stderr").attr("flush")();
        input_ended = false;
        reply = module.attr("get_answer")(default_);
    } while (reply.is_none() && !input_ended);
    if (reply.is_none() || !truth(reply))
        module.attr("sys").attr("exit")(1);
    return nb::none();
}

static nb::object ask_if_exist(nb::handle module, nb::handle filepath, nb::handle default_) {
    if (!truth(module.attr("os").attr("path").attr("exists")(filepath)))
        return nb::none();
    module.attr("sys").attr("stderr").attr("write")(percent("\"%s\" is found. ", filepath));
    return module.attr("ask_continue")(default_);
}

namespace host = korvo::host;

constexpr std::tuple DIALOG_FUNCTIONS{
    host::def<yes_no_string>(
        host::signature("get_yes_no_string", {{"default", "None"}},
                        "The answer hint: '[Y/n]' for the default 'yes', '[y/N]' for 'no', '[y/n]' otherwise.")),
    host::def<answer>(
        host::signature("get_answer", {{"default", "None"}},
                        "Reads one reply from sys.stdin: True for yes/y, False for no/n, None otherwise;\n"
                        "an empty reply gives `default`.")),
    host::def<ask>(host::signature("ask_continue", {{"default", "None"}},
                                   "Asks on sys.stderr until the reply is yes or no; exits with status 1 on no,\n"
                                   "and at the end of the input when `default` does not decide.")),
    host::def<ask_if_exist>(host::signature("ask_continue_if_exist", {"filepath", {"default", "None"}},
                                            "Asks as ask_continue does, but only when `filepath` exists.")),
};

KORVO_MODULE(dialog, m) {
    m.doc() = "Yes/no prompts on the standard error stream, answered on the standard input";
    m.attr("os") = nb::module_::import_("os");
    m.attr("sys") = nb::module_::import_("sys");
    host::add_functions<DIALOG_FUNCTIONS>(m);
}
