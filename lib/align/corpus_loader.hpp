// Loading a sentence-aligned parallel corpus from its source and target
// files: line k of one file pairs with line k of the other, each line is
// split into words (or characters) and every word gets its side's dense id.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "align/corpus.hpp"
#include "io/progress_hook.hpp"
#include "text/interner.hpp"

namespace korvo::align {

// The text of the empty source word, registered before any corpus word.
inline constexpr char NULL_SYMBOL[] = "__NULL__";

// A line the tables could not write back: the tables separate their columns
// by tabs, so a word may not hold one.
struct CorpusLineError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};


struct LoadTarget {
    text::Interner &src;
    text::Interner &trg;
    // Raised, never lowered, as pairs are loaded: the longest source
    // sentence with its NULL and the longest target sentence.
    std::int32_t &max_len_src;
    std::int32_t &max_len_trg;
};

struct LoadReport {
    std::uint64_t source_lines = 0;
    std::uint64_t target_lines = 0;
};

// Reads both files (plain or gzip, by content) in parallel until either ends;
// decodes each line as UTF-8 with backslash escapes for invalid bytes, drops
// its "\n" and a "\r" before it, and splits it at single blanks (an empty line is one empty word)
// or, with `character_based`, into its characters. Each source sentence
// starts with `null_id`. A line holding a tab throws CorpusLineError naming
// the file, the line and the mode. When one file ends first, the other is
// read on to its end, so the report gives both line counts.
//
// The two files are read at once, the target on a second thread; the
// outcome is that of reading them pair by pair (source line, target line,
// then adding each): the same ids, the first error in that order, and on an
// error only the pairs before it registered and counted in the maxima. The
// progress hook is called on the calling thread: `begin` with the source
// file's size on disk (0 when it has none, as a pipe) once both files are
// open, `advance_at` with the source lines read and the bytes taken from
// the source file every few thousand lines, at the end, and while a pipe or
// FIFO keeps the load waiting. It may throw to abandon the load.
Corpus load_corpus(const std::string &src_path, const std::string &trg_path, bool character_based,
                   std::uint32_t null_id, const LoadTarget &into, LoadReport &report,
                   io::ProgressHook &progress);

// How often the load reports its progress, in line pairs.
inline constexpr std::uint64_t PROGRESS_EVERY = 8192;

}  // namespace korvo::align
