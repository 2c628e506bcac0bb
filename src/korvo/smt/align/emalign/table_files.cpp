// The saved table files the score command reads: block by block into the
// core's readers, with a status line and warnings of skipped lines.
#include "emalign/commands.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"
#include "io/line_source.hpp"
#include "memory/allocation.hpp"

namespace korvo::smt::emalign {

using namespace nb::literals;
namespace core = korvo::align;

namespace {

// The status line of a table being read: lines against the file's size on
// disk, nothing in quiet mode; either way it stops on an interrupt.
host::ProgressSink reading_line(const io::LineSource &file) {
    if (host::quiet_status()) return host::ProgressSink(nb::none());
    nb::object counter = nb::module_::import_("korvo.common.progress").attr("SpeedCounter")("max_count"_a = file.raw_size());
    return host::ProgressSink(counter);
}

// Warns of each line the reader skipped for its number of fields.
template <class Reader>
void warn_skipped(nb::handle path, Reader &reader) {
    if (reader.skipped.empty()) return;
    nb::object warning = logger().attr("warning");
    for (const core::SkippedLine &skipped : reader.skipped)
        warning(nb::str("{}, line {}: skipped, a line of {} fields where {} are expected")
                    .format(path, skipped.line, skipped.fields, Reader::FIELDS));
    reader.skipped.clear();
}

// Moves the status line to `lines` read, at the file's raw position.
void show(host::ProgressSink &line, const io::LineSource &file, std::uint64_t lines) {
    if (!line.counter().is_valid())
        line.advance(lines);
    else
        line.advance_at(lines, file.raw_position());
}

// Fails the reading of a table file that is not empty but has no line of
// the table's number of fields: it is no such table (a corpus given in its
// place, say), and scoring with the uniform start would hide it.
template <class Reader>
[[noreturn]] void refuse_unusable(nb::handle path, const char *table, std::uint64_t lines) {
    host::raise_gzip_damage(path);
    nb::str why = lines == 1 ? nb::str("its one line does not have {} fields").format(Reader::FIELDS)
                             : nb::str("none of its {} lines has {} fields").format(lines, Reader::FIELDS);
    PyErr_SetObject(PyExc_ValueError, nb::str("{!r} is no {}: {}").format(path, table, why).ptr());
    throw nb::python_error();
}

// The table is read through the library's line source, gzip data by its
// content, a pipe or FIFO as well as a file; its reader cuts the lines.
template <class Reader>
void read_blocks(nb::handle path, const char *table, Reader &reader) {
    // Memory the reader cannot have is told as the table's.
    const std::string what = std::string("the ") + table;
    // The skipped lines are told once the file has shown a line it can use:
    // one with none fails with one line, not a warning per line.
    std::uint64_t warned = 0;
    auto warn = [&] {
        if (reader.lines() == warned + reader.skipped.size()) return;
        warned += reader.skipped.size();
        warn_skipped(path, reader);
    };
    host::ProgressSink signals;
    std::string name = host::fs_path(path);
    std::optional<io::LineSource> file;
    {
        nb::gil_scoped_release unlocked;
        file.emplace(std::move(name), io::LineSource::BLOCK, &signals);
    }
    host::ProgressSink line = reading_line(*file);
    for (bool more = true; more;) {
        try {
            nb::gil_scoped_release unlocked;
            std::string_view block;
            more = file->next_block(block);
            memory::allocating_for(what, [&] { more ? reader.feed(block) : reader.finish(); });
        } catch (const core::TableLineError &e) {
            raise_line_error(path, e);
        }
        if (!more && reader.lines() > 0 && reader.lines() == warned + reader.skipped.size())
            refuse_unusable<Reader>(path, table, reader.lines());
        warn();
        show(line, *file, reader.lines());
    }
}

}  // namespace

void raise_line_error(nb::handle path, const core::TableLineError &e) {
    host::raise_gzip_damage(path);
    nb::object what = host::checked(PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())),
                                                         "backslashreplace"));
    PyErr_SetObject(PyExc_ValueError, (nb::str("{}, {}").format(path, what)).ptr());
    throw nb::python_error();
}

void read_table(nb::handle path, core::TransTableReader &reader) { read_blocks(path, "translation table", reader); }
void read_table(nb::handle path, core::AlignTableReader &reader) { read_blocks(path, "alignment table", reader); }

}  // namespace korvo::smt::emalign
