/*
 * Splits the lines of inputs read in step into parts, sending lines at the same position to the
 * same part. divide() drives the passes: a scan finds the usable positions, the observer shuffles
 * them, plan_parts() turns the requested sizes into counts, and label_lines() turns the shuffled
 * order into one label per line. The writing passes read only those labels, so lines keep their
 * input order within a part. Opening, writing and committing files is left to the observer.
 */
#include "corpus/division.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace korvo::corpus {

PartPlan plan_parts(std::span<const SizeRequest> requests, std::uint64_t positions) {
    PartPlan plan;
    const double count = static_cast<double>(positions);
    std::size_t shares = 0;
    // Fractions and counts are settled before any share, since a share divides what they leave.
    // With 10 positions and requests 0.25, 3, * and *, the first two settle at 2 and 3, each share
    // gets trunc(5 / 2) = 2, and one position goes to no part.
    for (const SizeRequest &r : requests) {
        if (r.share) {
            ++shares;
            plan.settled.push_back(0.0);
            continue;
        }
        double settled = r.value < 1 ? std::trunc(count * r.value) : r.value;
        plan.settled.push_back(settled);
        plan.total_size = plan.total_size + settled;
    }
    double start = 0.0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        double size = requests[i].share ? std::trunc((count - plan.total_size) / static_cast<double>(shares))
                                        : std::trunc(plan.settled[i]);
        if (size < 0)
            plan.negative_share = true;
        plan.sizes.push_back(size);
        // Keeps `to` from falling below `from`, so a negative size cannot reach the unsigned cast
        // below. With 10 positions and counts of 8 and 5, the second part runs from 8 to 10 and
        // takes 2.
        double from = std::min(start, count), to = std::min(std::max(start + size, from), count);
        plan.taken.push_back(static_cast<std::uint64_t>(to - from));
        start = start + size;
    }
    return plan;
}

template <class Label>
std::vector<Label> label_lines(std::span<const std::uint32_t> shuffled, std::span<const std::uint64_t> taken,
                               std::uint64_t lines) {
    std::vector<Label> labels(lines, no_part<Label>);
    std::size_t at = 0;
    for (std::size_t part = 0; part < taken.size(); ++part) {
        // `at` runs on across the parts, so their stretches do not overlap; its bound matters when
        // the counts add up to more than the positions.
        for (std::uint64_t n = 0; n < taken[part] && at < shuffled.size(); ++n)
            labels[shuffled[at++]] = static_cast<Label>(part);
    }
    return labels;
}

// The template's body is in this source file, so other files can link only against the label types
// instantiated here.
template std::vector<std::uint8_t> label_lines(std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                                               std::uint64_t);
template std::vector<std::uint32_t> label_lines(std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                                                std::uint64_t);

PositionScan scan_inputs(const DivisionOptions &options, DivisionObserver &observer) {
    std::vector<DivisionInput *> inputs = observer.begin_scan();
    std::vector<io::LineSource> readers;
    // The inputs and `in_step` are given pointers into this vector; a reallocation while it fills
    // would leave them dangling.
    readers.reserve(inputs.size());
    for (DivisionInput *input : inputs) {
        readers.emplace_back(input->fill(), options.block);
        input->count_lines_of(&readers.back());
    }
    std::vector<io::LineSource *> in_step;
    for (io::LineSource &reader : readers)
        in_step.push_back(&reader);
    PositionScan scan = scan_positions(in_step, options.ignore_empty,
                                       [&](std::uint64_t position, std::size_t input, std::string_view line) {
                                           observer.undecodable(position, input, line);
                                       });
    observer.end_scan();
    observer.scanned(scan);
    return scan;
}

namespace {

// Copies the lines of one input to the part files of their labels.
template <class Label>
void write_parts(const DivisionOptions &options, std::size_t input, const std::vector<Label> &labels,
                 std::size_t parts, DivisionObserver &observer) {
    DivisionInput &source = observer.begin_parts(input);
    std::vector<std::string> pending(parts);
    auto flush = [&](std::size_t part) {
        observer.write_part(part, pending[part]);
        pending[part].clear();
    };
    io::LineSource lines(source.fill(), options.block);
    source.count_lines_of(&lines);
    std::string_view line;
    for (std::uint64_t k = 0; lines.next(line); ++k) {
        // Lines beyond those labelled are skipped like the ones in no part.
        Label part = k < labels.size() ? labels[k] : no_part<Label>;
        if (part == no_part<Label>)
            continue;
        pending[part].append(line);
        if (pending[part].size() >= options.block)
            flush(part);
    }
    for (std::size_t part = 0; part < pending.size(); ++part)
        if (!pending[part].empty())
            flush(part);
    observer.end_parts(input);
}

// The 1-based numbers of the lines of one part, a line each.
template <class Label>
void write_ids(const DivisionOptions &options, Label part, std::uint64_t size, const std::vector<Label> &labels,
               DivisionObserver &observer) {
    io::ProgressHook &progress = observer.begin_ids(part);
    progress.begin(size);
    std::string text;
    std::uint64_t done = 0;
    auto flush = [&] {
        observer.write_ids(part, text);
        progress.advance(done);
        text.clear();
    };
    char digits[24];
    for (std::uint64_t k = 0; k < labels.size(); ++k) {
        if (labels[k] != part)
            continue;
        // A 64-bit number has at most 20 digits, so it fits, and the byte held back leaves room
        // for the newline.
        char *end = std::to_chars(digits, digits + sizeof digits - 1, k + 1).ptr;
        *end++ = '\n';
        text.append(digits, static_cast<std::size_t>(end - digits));
        ++done;
        if (text.size() >= options.block)
            flush();
    }
    if (!text.empty())
        flush();
    observer.end_ids(part);
}

// The parts as planned, written with labels of type Label.
template <class Label>
void write_division(const DivisionOptions &options, std::vector<std::uint32_t> &positions, const PartPlan &plan,
                    std::uint64_t tuples, DivisionObserver &observer) {
    std::vector<Label> labels = label_lines<Label>(positions, plan.taken, tuples);
    // Swapping with an empty vector frees the memory, which clear() would not; from here on the
    // labels are enough.
    std::vector<std::uint32_t>().swap(positions);
    for (std::size_t input = 0; input < options.inputs; ++input)
        write_parts(options, input, labels, plan.taken.size(), observer);
    if (options.ids)
        for (std::size_t t = 0; t < plan.taken.size(); ++t)
            write_ids(options, static_cast<Label>(t), plan.taken[t], labels, observer);
    observer.commit();
}

}  // namespace

bool divide(const DivisionOptions &options, DivisionObserver &observer) {
    PositionScan scan = scan_inputs(options, observer);
    std::vector<std::uint32_t> positions = scan.valid_positions();
    std::vector<bool>().swap(scan.dropped);
    observer.shuffle(positions);
    PartPlan plan = plan_parts(options.sizes, positions.size());
    if (!observer.planned(plan, positions.size()))
        return false;
    // The largest byte value, 255, marks lines in no part. 254 parts use labels 0 to 253 at one
    // byte a line; from 255 parts on, each label takes four bytes.
    if (plan.taken.size() < no_part<std::uint8_t>)
        write_division<std::uint8_t>(options, positions, plan, scan.tuples, observer);
    else
        write_division<std::uint32_t>(options, positions, plan, scan.tuples, observer);
    return true;
}

}  // namespace korvo::corpus
