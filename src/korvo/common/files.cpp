// korvo.common.files: opening files as plain or gzip data, raw sizes and
// positions of open streams, loading and concatenating files in blocks, and
// waiting for paths. This file registers the module; what it registers lives
// in files/ (see files/module.hpp).
#include "files/module.hpp"

#include "host/classes.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
namespace host = korvo::host;
using namespace korvo::files_module;
using host::member;

namespace {

// ---------------------------------------------------------------- entry points

// Host-style functions: one-argument functions take it by position only;
// the others bind their arguments as host-language functions do.

nb::object load_entry(nb::handle source, nb::handle out, bool progress, nb::handle bs) {
    // The last argument of load is fixed here, which leaves the four parameters that LOAD
    // describes.
    return load(source, out, progress, bs, true);
}

// These descriptors are constexpr because register_functions passes them as template arguments.
// Each gives the name and parameters that Python callers see, which may differ from the C++ name,
// as castFile does from cast_file.
constexpr auto CONCAT_INTO = host::documented(
    "concat_into", {"filenames", "target", {"progress", "True"}},
    "concatenate and copy files into target file (expanding for compressed ones)");
constexpr auto CAST_FILE = host::documented(
    "castFile", {"anyFile"},
    "try to convert any argument to file like object\n"
    "    * if given file like object, then return itself\n"
    "    * otherwise (e.g. given file path string), try to open it and return file object").positional_only();
constexpr auto GET_CONTENT_SIZE = host::documented(
    "getContentSize", {"path"}, "get the file content size (expanded size for compressed one)").positional_only();
constexpr auto GET_EXT = host::documented("get_ext", {"filename"}, "get the extension of given file").positional_only();
constexpr auto IS_GZIPPED = host::documented(
    "is_gzipped", {"filename"}, "check whether the given file is compressed by gzip or not").positional_only();
constexpr auto IS_MODE = host::signature("is_mode", {"fobj", "mode"}, "Whether the stream `fobj` was opened in `mode`: \"r\"/\"read\", \"w\"/\"write\", \"b\"/\"binary\" or \"t\"/\"text\", read from its mode text.");
// The block size default is DEFAULT_BUFFER_SIZE, as it is when the module loads.
constexpr auto LOAD = host::documented(
    "load", {"filepath_or_buffer", "out_buffer", {"progress", "True"}, {"bs", "10485760"}},
    "load all the content of given file (expand if compressed)");
// The default bs is 10 * 1024 * 1024 = 10485760 bytes. It is written out as text in LOAD, here and
// in LOAD_TO_TEMP, so a change to DEFAULT_BUFFER_SIZE has to be repeated in all three.
constexpr auto LOAD_TO_BUFFER = host::signature(
    "load_to_buffer", {"filepath_or_buffer", {"progress", "True"}, {"bs", "10485760"}},
    "Loads the whole content of a path or a file object (expanded if compressed) into a new in-memory "
    "byte buffer, positioned at its start.");
constexpr auto LOAD_TO_TEMP = host::signature(
    "load_to_temp", {"filepath_or_buffer", {"progress", "True"}, {"bs", "10485760"}, {"named", "True"}},
    "Loads the whole content of a path or a file object (expanded if compressed) into a new temporary file, "
    "positioned at its start; a named one unless `named` is false.");
constexpr auto SAFE_MAKE_DIRS = host::documented(
    "safeMakeDirs", {"dirpath", "**kwargs"},
    "make directories recursively for given path, don't throw exception if directory exists but if file exists");
// Defaults are given as source text, hence the inner quotes: 'r' is a string, while True or 1
// elsewhere stands bare.
constexpr auto OPEN = host::documented("open", {"filename", {"mode", "'r'"}},
                                       "open the plain/compressed file transparently");
constexpr auto RAWFILE = host::signature("rawfile", {"f"}, "The file that holds the stored bytes of `f`: the compressed file under a gzip stream, the byte file under a text stream, a byte stream itself.").positional_only();
constexpr auto RAWSIZE = host::signature("rawsize", {"f"}, "The size in bytes of the raw file of `f` (the compressed size for gzip data); -1 when it cannot be told.").positional_only();
// For a raw file of 1000 bytes read up to position 400, the result is 600.
constexpr auto RAWREMAIN = host::signature("rawremain", {"f"}, "The bytes of the raw file of `f` after its position: rawsize(f) - rawtell(f).").positional_only();
constexpr auto RAWTELL = host::documented(
    "rawtell", {"fileobj"},
    "get the current position of the opend file, return raw (not expanded) position for compressed")
    .positional_only();
constexpr auto TEST_FILE = host::documented("testFile", {"path"}, "test file existence").positional_only();
// A timeout of 0 means no limit, so with the defaults a path that never appears is waited for
// without end.
constexpr auto WAIT_FILE = host::signature(
    "wait_file", {"filepath", {"interval", "1"}, {"timeout", "0"}, {"delay", "0"}, {"quiet", "False"}},
    "Waits until the path exists, checking every `interval` seconds after an initial `delay`; gives up "
    "after `timeout` seconds (0: never) and then returns False.");
constexpr auto AWAITPATH = host::signature(
    "awaitpath", {"filepaths", {"interval", "1"}, {"timeout", "0"}, {"delay", "0"}, {"quiet", "False"}},
    "Waits, as wait_file does, for each of the paths (one path may be given as a text) in turn.");

// In source order.
void register_functions(nb::module_ &m) {
    // Each line ties a descriptor to its implementation at compile time, so the parameters of the
    // C++ function have to follow the order named in the descriptor.
    host::add_function<CONCAT_INTO, concat_into>(m);
    host::add_function<CAST_FILE, cast_file>(m);
    host::add_function<GET_CONTENT_SIZE, get_content_size>(m);
    host::add_function<GET_EXT, get_ext>(m);
    host::add_function<IS_GZIPPED, is_gzipped>(m);
    host::add_function<IS_MODE, is_mode>(m);
    // Bound to load_entry rather than load, whose extra parameter has no place in LOAD.
    host::add_function<LOAD, load_entry>(m);
    host::add_function<LOAD_TO_BUFFER, load_to_buffer>(m);
    host::add_function<LOAD_TO_TEMP, load_to_temp>(m);
    host::add_function<SAFE_MAKE_DIRS, safe_make_dirs>(m);
    host::add_function<OPEN, open_file>(m);
    host::add_function<RAWFILE, rawfile>(m);
    host::add_function<RAWSIZE, rawsize>(m);
    host::add_function<RAWREMAIN, rawremain>(m);
    host::add_function<RAWTELL, rawtell>(m);
    host::add_function<TEST_FILE, test_file>(m);
    host::add_function<WAIT_FILE, wait_file>(m);
    host::add_function<AWAITPATH, awaitpath>(m);
}

// The byte layer of a standard stream; None when the process has no such
// stream (closed at start) or it was replaced by one without a byte layer.
nb::object byte_layer(nb::handle sys, const char *stream) {
    // The attribute may be missing or hold None, as sys.stdin does in a process started without a
    // console; both end in None here.
    nb::object value = nb::getattr(sys, stream, nb::none());
    if (value.is_none())
        return value;
    // A replacement such as io.StringIO has no buffer attribute, and then the result is None
    // instead of an error.
    return member(value, "buffer").value_or(nb::none());
}

}  // namespace

// Loading runs in three stages: fill refs with the modules and objects needed later, publish the
// same objects as module attributes, then register the functions. An import that fails stops the
// load before any function is published.
KORVO_MODULE(files, m) {
    m.doc() = "Auxiliary functions for file I/O";
    refs.module = m;
    refs.gzip = nb::module_::import_("gzip");
    refs.io = nb::module_::import_("io");
    // Importing a dotted name returns the last module in it, so os needs an import of its own
    // below.
    nb::module_::import_("os.path");
    refs.os = nb::module_::import_("os");
    refs.sys = nb::module_::import_("sys");
    refs.tempfile = nb::module_::import_("tempfile");
    refs.time = nb::module_::import_("time");
    // The import is made for its effect: it loads the submodule and binds it as an attribute of
    // korvo.common, which the next line reads.
    nb::module_::import_("korvo.common.logging");
    nb::object logging = nb::module_::import_("korvo.common").attr("logging");

    // Attributes and refs name the same module objects. Patching a function inside os is seen
    // through both, but rebinding the attribute os of this module leaves refs.os as it was.
    m.attr("gzip") = refs.gzip;
    m.attr("io") = refs.io;
    m.attr("os") = refs.os;
    m.attr("sys") = refs.sys;
    m.attr("tempfile") = refs.tempfile;
    m.attr("time") = refs.time;
    m.attr("logging") = logging;
    m.attr("logger") = logging.attr("getLogger")("korvo.common.files");
    m.attr("DEFAULT_BUFFER_SIZE") = DEFAULT_BUFFER_SIZE;
    // Kept apart from the module's own open, which register_functions adds below; _open gives
    // Python code the same plain function.
    refs.builtin_open = refs.io.attr("open");
    m.attr("_open") = refs.builtin_open;
    // The byte layers are taken once, at load. A later replacement of sys.stdin, sys.stdout or
    // sys.stderr does not change these attributes.
    m.attr("bin_stdin") = byte_layer(refs.sys, "stdin");
    m.attr("bin_stdout") = byte_layer(refs.sys, "stdout");
    m.attr("bin_stderr") = byte_layer(refs.sys, "stderr");
    // IOBase is the common base of the io stream classes, so an isinstance test against file or
    // FileType accepts text and byte streams alike.
    refs.file_type = refs.io.attr("IOBase");
    // Membership in this set is by exact class: a subclass of BytesIO is not in it, although
    // isinstance would accept one.
    nb::set io_classes;
    for (const char *name : {"FileIO", "BytesIO", "StringIO", "BufferedReader", "BufferedWriter", "BufferedRandom",
                             "BufferedRWPair", "TextIOWrapper"})
        io_classes.add(refs.io.attr(name));
    refs.io_classes = io_classes;
    // The attribute names are prepared once at load, so lookups need not build the strings again.
    refs.myfileobj_name.intern("myfileobj");
    refs.buffer_name.intern("buffer");
    refs.tell_name.intern("tell");
    m.attr("file") = refs.file_type;
    m.attr("FileType") = refs.file_type;

    refs.text_wrapper = refs.io.attr("TextIOWrapper");
    refs.one = nb::int_(1);
    refs.zero = nb::int_(0);
    refs.peeked_input = make_peeked_input_class(m);

    // Registered last, so that refs is complete before Python code can call any of the functions.
    register_functions(m);
}

