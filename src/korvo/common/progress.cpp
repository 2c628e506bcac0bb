// korvo.common.progress: the throttled status line of long reading loops and
// the counting readers that feed it. This file registers the module; what it
// registers lives in progress/ (see progress/module.hpp).
#include "progress/module.hpp"

#include "host/capi.hpp"
#include "host/module.hpp"
#include "host/version.hpp"

namespace nb = nanobind;
namespace host = korvo::host;
namespace pm = korvo::progress_module;
namespace compat_capi = korvo::capi::compat;

namespace {

// Takes the modules the progress functions read at every call, in the order
// the module binds them.
void import_dependencies(nb::module_ &m) {
    // The converters of compat for the host's major version.
    auto *py2_bytes_to_str = host::bind<compat_capi::Conversion>(compat_capi::MODULE, "py2_bytes_to_str",
                                                                 compat_capi::CONVERSION);
    auto *py3_bytes_to_str = host::bind<compat_capi::Conversion>(compat_capi::MODULE, "py3_bytes_to_str",
                                                                 compat_capi::CONVERSION);

    m.attr("Iterable") = nb::module_::import_("collections.abc").attr("Iterable");
    pm::refs.iterable = m.attr("Iterable");
    m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("time") = nb::module_::import_("time");
    m.attr("buildshim") = nb::module_::import_("korvo.backends.buildshim");
    nb::module_ files = nb::module_::import_("korvo.common.files");
    m.attr("files") = files;
    pm::refs.files = files;
    nb::module_ logging = nb::module_::import_("korvo.common.logging");
    m.attr("logging") = logging;
    m.attr("put_color") = nb::module_::import_("korvo.common.colors").attr("put_color");
    pm::refs.put_color = m.attr("put_color");
    pm::refs.get_quiet_status = logging.attr("get_quiet_status");

    m.attr("logger") = logging.attr("getLogger")("korvo.common.progress");
    pm::refs.logger = m.attr("logger");

    m.attr("compat") = nb::module_::import_(compat_capi::MODULE);
    pm::refs.bytes_to_str = host::host_major_version() >= 3 ? py3_bytes_to_str : py2_bytes_to_str;
}

// The stream types whose lines are cut from blocks read ahead.
void note_read_ahead_types() {
    nb::module_ io = nb::module_::import_("io");
    pm::refs.readinto1_types = nb::make_tuple(io.attr("BufferedReader"), io.attr("BufferedRandom"),
                                              io.attr("BytesIO"), nb::module_::import_("gzip").attr("GzipFile"));
    pm::refs.readinto_types = nb::make_tuple(io.attr("FileIO"));
}

}  // namespace

KORVO_MODULE(progress, m) {
    m.doc() = "Utilities for viewing I/O progress";
    pm::refs.empty = nb::str("");
    pm::refs.readline_name.intern("readline");
    pm::refs.rawtell_name.intern("rawtell");
    pm::refs.default_color = nb::str("green");

    pm::publish_table(m);
    pm::register_counter(m);
    pm::register_reader(m);
    pm::register_iterator(m);
    pm::register_unpickle_functions(m);
    import_dependencies(m);
    pm::register_bytes_to_str(m);
    pm::BACK_WHITE = nb::str(korvo::progress::BACK_WHITE).release().ptr();
    note_read_ahead_types();
    pm::declare_reader_generators(m.attr("buildshim"));
    pm::register_view_functions(m);
}
