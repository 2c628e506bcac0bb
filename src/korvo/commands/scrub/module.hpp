// What the files of korvo-scrub share: the module's references and the
// host's side of a line's text (normalising, escaping, counting words).
#pragma once
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corpus/line_text.hpp"
#include "corpus/scrub.hpp"
#include "host/objects.hpp"

namespace korvo::scrub {

namespace nb = nanobind;
namespace corpus = korvo::corpus;

// References taken when the module loads, kept for the life of the process.
struct ModuleRefs {
    host::ModuleRef module;
    host::ModuleRef os, os_path, reduce, builtin_open, codecs_lookup;
    host::ModuleRef unicode_normalize;  // unicodedata.normalize
    host::ModuleRef nfkd, nfc, nfkc;
    host::ModuleRef empty;  // the joiner of escaped characters
    host::ModuleRef replace_map_name, replace_char_name;
    host::ModuleRef replace_char, prefix_function, suffix_function;
};
extern ModuleRefs refs;

nb::object module_attr(const char *name);
void log(const char *level, nb::handle message);
// "%s" % value, as the host formats one value.
nb::object percent(const char *pattern, nb::handle value);
nb::object format(const char *pattern, nb::handle value);

// text.cpp
std::u32string code_points(nb::handle text);
// The escape table as the core may apply it, or nullptr when escaping must
// call `replaceChar` for each character.
std::shared_ptr<const corpus::EscapeTable> current_table();
// normalize() of a line of the host's exact text type; `table` is nullptr
// when escaping goes through replaceChar.
nb::object normalize_text(nb::handle line, bool escape, const corpus::EscapeTable *table);
nb::object normalize(nb::handle line, nb::handle escape);
nb::object replace_char(nb::handle c);
bool within(size_t words, nb::handle min_length, nb::handle max_length);
bool check_length(nb::handle lines, nb::handle min_length, nb::handle max_length);
// A bound the core can compare, when it is a plain number.
std::optional<corpus::LengthBound> numeric_bound(nb::handle value);

// names.cpp
nb::object longest_common_prefix(nb::handle s1, nb::handle s2);
nb::object longest_common_suffix(nb::handle s1, nb::handle s2);
nb::object diff(nb::handle s, nb::handle prefix, nb::handle suffix);
// The output paths of the inputs, logged.
nb::list derive_output_paths(const nb::list &in_paths, nb::handle tag_option, nb::handle out_dir);
// Writing an output that is an input, or that another output also names,
// would destroy data before it is read: refused before any file is opened.
void refuse_shared_files(const nb::list &in_paths, const nb::list &out_paths);

// run.cpp
void scrub(nb::dict options);

}  // namespace korvo::scrub
