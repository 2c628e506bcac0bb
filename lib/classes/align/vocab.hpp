// Vocab: the vocabulary of a sentence-aligned parallel corpus, one
// StringEnumerator per side (the source side starts with the empty word
// NULL, id 0) and the longest sentence lengths loaded. Its operations are
// native only: the models and trainers call them; host code can construct a
// Vocab and nothing more.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>

#include "align/corpus.hpp"
#include "host/api.hpp"
#include "text/interner.hpp"

namespace korvo::classes::align {

namespace nb = nanobind;

class KORVO_API Vocab {
public:
    // Both enumerators None and both lengths 0; the host constructor then
    // calls init().
    Vocab() = default;
    virtual ~Vocab();
    Vocab(const Vocab &) = delete;
    Vocab &operator=(const Vocab &) = delete;

    // New empty enumerators in `src`, then `trg`. A failure is reported as an
    // ignored error and leaves that field and the later one as they were.
    virtual void init();

    // The source words of every source id after the first (NULL is left
    // out) and the target words of all target ids, each side joined by one
    // blank, or by nothing when `character_based`; a tuple of two texts.
    // The ids are host integer sequences.
    virtual nb::tuple ids_pair_to_str_pair(nb::handle src_ids, nb::handle trg_ids, bool character_based);

    // Loads the parallel corpus of two files (paths as texts) into flat id
    // arrays, registering new words and raising the maximum lengths. Shows
    // a "loading" status line on the source file; warns when the files
    // differ in length, and loads as many pairs as the shorter one has.
    virtual korvo::align::Corpus load_sent_pairs(nb::handle src_path, nb::handle trg_path, bool character_based);

    // The words of a side; raises when the enumerator is missing.
    text::Interner &src_words() const;
    text::Interner &trg_words() const;

    int traverse(visitproc visit, void *arg) const;
    void clear();

    nb::object src = nb::none();
    nb::object trg = nb::none();
    std::int32_t max_len_src = 0;
    std::int32_t max_len_trg = 0;
};

// The message of Vocab's refused pickling.
inline constexpr char NO_DEFAULT_REDUCE[] = "no default __reduce__ due to non-trivial __cinit__";

}  // namespace korvo::classes::align
