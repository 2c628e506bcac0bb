// korvo-dealout's run: the division record turned into the core's options,
// and the host's side of the division (its files, messages and random
// generator) that the core calls.
#include <cerrno>
#include <memory>
#include <sys/stat.h>

#include "dealout/input.hpp"
#include "host/args.hpp"
#include "host/errors.hpp"
#include "host/replaced_output.hpp"

namespace korvo::dealout {

using host::checked;
using host::truth;

namespace {

// The host's side of one division of the inputs `inpaths`.
class HostDivision : public corpus::DivisionObserver {
public:
    explicit HostDivision(nb::handle data) : data_(nb::borrow(data)), inpaths_(data.attr("inpaths")) {}

    // The part files per input and the line-number files, in tag order.
    std::vector<std::vector<nb::object>> part_names;
    std::vector<nb::object> id_names;
    nb::object sizes;
    std::vector<corpus::SizeRequest> requests;

    std::vector<corpus::DivisionInput *> begin_scan() override {
        return with_lock([&] {
            bool quiet = host::quiet_status();
            std::vector<corpus::DivisionInput *> opened;
            for (nb::handle path : inpaths_) {
                inputs_.push_back(std::make_unique<HostInput>(path, "loading", inputs_.empty() && !quiet));
                opened.push_back(inputs_.back().get());
            }
            return opened;
        });
    }
    void end_scan() override { first_reads_ = with_lock([&] { return close_inputs(); }); }
    void undecodable(std::uint64_t position, std::size_t, std::string_view line) override {
        with_lock([&] {
            warn(percent("%s (Line %d)", decoding_error(line), position));
            return 0;
        });
    }
    void scanned(const corpus::PositionScan &scan) override {
        with_lock([&] { return warn_uneven(scan); });
    }
    void shuffle(std::span<std::uint32_t> positions) override {
        with_lock([&] { return shuffle_now(positions); });
    }
    bool planned(const corpus::PartPlan &plan, std::uint64_t positions) override {
        return with_lock([&] { return settle_sizes(plan, positions); });
    }
    corpus::DivisionInput &begin_parts(std::size_t input) override {
        return with_lock([&]() -> corpus::DivisionInput & { return open_parts(input); });
    }
    void write_part(std::size_t part, std::string_view lines) override {
        with_lock([&] {
            nb::bytes chunk(lines.data(), lines.size());
            return host::naming_file(output_names_[part], [&] { return outputs_[part].attr("write")(chunk); });
        });
    }
    void end_parts(std::size_t) override { with_lock([&] { return close_parts(); }); }
    io::ProgressHook &begin_ids(std::size_t part) override {
        return with_lock([&]() -> io::ProgressHook & { return open_ids(part); });
    }
    void write_ids(std::size_t part, std::string_view numbers) override {
        with_lock([&] {
            return host::naming_file(id_names[part],
                                     [&] { return ids_.attr("write")(nb::str(numbers.data(), numbers.size())); });
        });
    }
    void end_ids(std::size_t part) override {
        with_lock([&] {
            ids_progress_->finish();
            return host::naming_file(id_names[part], [&] { return nb::object(std::move(ids_)).attr("close")(); });
        });
    }
    void commit() override {
        with_lock([&] {
            io::OutputSet outputs;
            for (auto &output : written_)
                output->commit();
            host::put_in_place(outputs);
            return 0;
        });
    }

private:
    // What each read gave.
    std::vector<io::ReadExtent> close_inputs() {
        std::vector<std::unique_ptr<HostInput>> open = std::move(inputs_);
        inputs_.clear();
        std::vector<io::ReadExtent> reads;
        for (auto &input : open)
            reads.push_back(input->close());
        return reads;
    }

    int warn_uneven(const corpus::PositionScan &scan) {
        for (std::size_t i = 1; i < scan.line_counts.size(); ++i) {
            if (scan.line_counts[i] == scan.line_counts[0])
                continue;
            nb::list counts;
            std::size_t i_path = 0;
            for (nb::handle path : inpaths_)
                counts.append(percent("'%s': %d", path, scan.line_counts[i_path++]));
            warn(percent("inputs have different numbers of lines (%s); lines past the shortest input go to no part",
                         nb::str(", ").attr("join")(counts)));
            break;
        }
        return 0;
    }

    int shuffle_now(std::span<std::uint32_t> positions) {
        nb::handle logger = refs.logger;
        logger.attr("info")(nb::str("loaded: {} lines").format(positions.size()));
        nb::object seed = data_.attr("seed");
        int seeded = PyObject_RichCompareBool(seed.ptr(), nb::int_(0).ptr(), Py_GE);
        if (seeded < 0)
            throw nb::python_error();
        if (seeded)
            nb::handle(refs.random).attr("seed")(seed);
        logger.attr("info")("randomizing sequence");
        shuffle_positions(positions);
        return 0;
    }

    // The first pass settles each number in the host's list itself.
    bool settle_sizes(const corpus::PartPlan &plan, std::uint64_t positions) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].share)
                continue;
            if (requests[i].value < 1)
                sizes[nb::int_(i)] = checked(PyLong_FromDouble(plan.settled[i]));
            else
                sizes[nb::int_(i)] = nb::float_(plan.settled[i]);
        }
        if (plan.negative_share) {
            refuse(percent(
                "split sizes ask for %s of %d lines, leaving nothing to share for '*' (given split sizes: %s)",
                nb::float_(plan.total_size), positions, sizes));
            return false;
        }
        nb::object tags = data_.attr("tags");
        for (std::size_t i = 0; i < plan.taken.size(); ++i) {
            taken_.append(plan.taken[i]);
            // The parts take their lines in order: those past the input's
            // end are cut short, which the user must hear of.
            if (static_cast<double>(plan.taken[i]) < plan.sizes[i])
                warn(percent("part '%s' asked for %d lines and gets %d: the input ran out",
                             nb::object(tags[nb::int_(i)]), checked(PyLong_FromDouble(plan.sizes[i])),
                             plan.taken[i]));
        }
        return true;
    }

    corpus::DivisionInput &open_parts(std::size_t input) {
        // The second read of the input must give what the first gave.
        inputs_.push_back(
            std::make_unique<HostInput>(inpaths_[nb::int_(input)], "processing", true, &first_reads_.at(input)));
        nb::list name_list, actual_sizes;
        for (const nb::object &name : part_names[input])
            name_list.append(name);
        nb::handle logger = refs.logger;
        logger.attr("info")(percent("writing lines into splitted files: %s", name_list));
        logger.attr("info")(percent("split sizes: %s", taken_));
        output_names_ = part_names[input];
        for (const nb::object &name : part_names[input]) {
            written_.push_back(std::make_unique<host::ReplacedOutput>(nb::handle(refs.files).attr("open"), name, "wb"));
            outputs_.push_back(written_.back()->file());
        }
        return *inputs_.back();
    }

    // The outputs first, in tag order, then the input.
    int close_parts() {
        std::vector<nb::object> outputs = std::move(outputs_);
        outputs_.clear();
        for (std::size_t i = 0; i < outputs.size(); ++i)
            host::naming_file(output_names_[i], [&] { outputs[i].attr("close")(); });
        close_inputs();
        return 0;
    }

    io::ProgressHook &open_ids(std::size_t part) {
        nb::handle name = id_names[part];
        nb::object counter = nb::none();
        if (!host::quiet_status())
            counter = nb::handle(refs.progress)
                          .attr("SpeedCounter")(percent("Writing IDs into '%s'", name),
                                                nb::arg("max_count") = taken_[part]);
        ids_progress_ = std::make_unique<host::ProgressSink>(counter);
        written_.push_back(std::make_unique<host::ReplacedOutput>(nb::handle(refs.files).attr("open"), name, "wt"));
        ids_ = written_.back()->file();
        return *ids_progress_;
    }

    // The sizes as taken, shown with each input's parts.
    nb::list taken_;
    nb::object data_, inpaths_;
    std::vector<std::unique_ptr<HostInput>> inputs_;
    // What the position pass read of each input.
    std::vector<io::ReadExtent> first_reads_;
    // The open parts of the input being divided, and their names.
    std::vector<nb::object> outputs_, output_names_;
    nb::object ids_;
    std::unique_ptr<host::ProgressSink> ids_progress_;
    // Written outputs, waiting to be put in place together once the whole
    // division is written: a failed or interrupted run leaves every old
    // part (or none) and no temporary file.
    std::vector<std::unique_ptr<host::ReplacedOutput>> written_;
};

// The sizes asked for, as the core takes them.
std::vector<corpus::SizeRequest> size_requests(nb::handle sizes) {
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
    return requests;
}

// Drops the dot a suffix starts with.
void trim_suffixes(nb::handle suffixes) {
    for (Py_ssize_t i = 0; i < length_of(suffixes); ++i) {
        nb::object suffix = checked(PySequence_GetItem(suffixes.ptr(), i));
        if (truth(suffix.attr("startswith")(".")))
            suffixes[nb::int_(i)] = checked(PySequence_GetSlice(suffix.ptr(), 1, PY_SSIZE_T_MAX));
    }
}

// What an existing path that is neither a regular file nor a folder is, in
// words; empty for anything else.
const char *special_kind(nb::handle path) {
    struct stat st;
    if (::stat(host::fs_path(path).c_str(), &st) != 0)
        return "";
    if (S_ISFIFO(st.st_mode))
        return "a pipe or FIFO";
    if (S_ISCHR(st.st_mode))
        return "a character device";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return "";
}

// A directory given as an input is refused as the host refuses opening one.
// The inputs are read twice, to count their lines and then to divide them:
// a stream, which gives its lines once, is refused as what it is.
void check_inputs(nb::handle inpaths) {
    nb::object is_directory = nb::module_::import_("os").attr("path").attr("isdir");
    for (nb::handle path : inpaths) {
        if (truth(is_directory(path)))
            host::raise_file_error(EISDIR, path);
        if (const char *kind = special_kind(path); *kind)
            host::raise(PyExc_OSError,
                        "input '%S' is %s, not a regular file: dealout reads each input twice, to count its lines "
                        "and then to divide them",
                        path.ptr(), kind);
        nb::handle(refs.files).attr("testFile")(path);
    }
}

// The names of every output, in the order they are written; false after an
// error line when they cannot be written.
bool name_outputs(HostDivision &division, nb::handle data) {
    nb::object inpaths = data.attr("inpaths"), prefixes = data.attr("prefixes"), suffixes = data.attr("suffixes");
    nb::object tags = data.attr("tags");
    std::vector<nb::object> every_name;
    for (Py_ssize_t i = 0; i < length_of(inpaths); ++i) {
        nb::object prefix = prefixes[nb::int_(i)], suffix = suffixes[nb::int_(i)];
        std::vector<nb::object> names;
        for (nb::handle tag : tags) {
            names.push_back(part_name(prefix, tag, suffix));
            every_name.push_back(names.back());
        }
        division.part_names.push_back(std::move(names));
    }
    nb::object ids = data.attr("ids");
    if (truth(ids)) {
        nb::object last_prefix = prefixes[nb::int_(length_of(prefixes) - 1)];
        for (nb::handle tag : tags) {
            division.id_names.push_back(ids_name(last_prefix, tag, ids));
            every_name.push_back(division.id_names.back());
        }
    }
    return room_for_files(length_of(inpaths), length_of(tags)) && distinct_outputs(inpaths, every_name);
}

}  // namespace

nb::object get_valid_indices(nb::handle conf) {
    nb::object data = conf.attr("data");
    corpus::DivisionOptions options;
    options.inputs = static_cast<std::size_t>(length_of(data.attr("inpaths")));
    options.ignore_empty = truth(data.attr("ignore_empty"));
    HostDivision division(data);
    std::vector<std::uint32_t> positions =
        without_lock([&] { return corpus::scan_inputs(options, division).valid_positions(); });
    nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(positions.size())));
    for (std::size_t i = 0; i < positions.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        checked(PyLong_FromUnsignedLong(positions[i])).release().ptr());
    return list;
}

bool run_division(nb::handle conf, nb::handle others) {
    nb::object record = checked(PyObject_Call(refs.config_type.ptr(), nb::make_tuple(conf).ptr(), others.ptr()));
    if (!check_config(record))
        return false;
    nb::object data = record.attr("data");
    trim_suffixes(data.attr("suffixes"));
    HostDivision division(data);
    if (!name_outputs(division, data))
        return false;
    // Every output's place before any input is opened.
    for (const std::vector<nb::object> &names : division.part_names)
        for (const nb::object &name : names)
            host::check_output_place(name);
    for (const nb::object &name : division.id_names)
        host::check_output_place(name);
    check_inputs(data.attr("inpaths"));
    corpus::DivisionOptions options;
    options.inputs = division.part_names.size();
    options.ignore_empty = truth(data.attr("ignore_empty"));
    division.sizes = data.attr("split_sizes");
    division.requests = options.sizes = size_requests(division.sizes);
    options.ids = !division.id_names.empty();
    nb::handle(refs.logger).attr("info")("building sequence");
    return without_lock([&] { return corpus::divide(options, division); });
}

}  // namespace korvo::dealout
