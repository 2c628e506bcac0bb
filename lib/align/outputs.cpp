/*
 * Writes the outputs asked for in a fixed order: translations, alignments, scores, links. Each
 * output opens its sink, takes a progress hook from `files` if there is something to write, and
 * closes the sink at the end. The first two come straight from the tables; scores and links come
 * from results kept earlier where these are whole, and otherwise from a pass over the pairs.
 */
#include "align/outputs.hpp"

#include <new>

#include "threads/workers.hpp"

namespace korvo::align {

namespace {

void write_translations(const TrainingTables &t, const OutputRequest &request, OutputFiles &files,
                        unsigned threads) {
    Sink &sink = files.open(Output::Translations);
    if (t.trans) {
        const TransTable *counts = t.counts && *t.counts ? &**t.counts : nullptr;
        std::unique_ptr<Progress> hook = files.watch(Output::Translations);
        write_trans_table(*t.trans, counts, request.counted, *request.words, request.threshold, request.nbest, sink,
                          *hook, threads);
    } else if (request.words->src_size()) {
        // A missing table is an error only when there are source words; without them the file is
        // opened and closed with nothing written.
        throw MissingTable();
    }
    files.close(Output::Translations);
}

void write_alignments(const TrainingTables &t, const OutputRequest &request, OutputFiles &files) {
    if (!t.align) throw MissingTable();
    Sink &sink = files.open(Output::Alignments);
    const AlignTable *counts = t.align_counts && *t.align_counts ? &**t.align_counts : nullptr;
    std::unique_ptr<Progress> hook = files.watch(Output::Alignments);
    write_align_table(*t.align, counts, request.counted, request.threshold, sink, *hook);
    files.close(Output::Alignments);
}

// The tables a pass over the pairs reads: the model's own kind, and both
// tables for Model 2 or for the links.
void check_pass(const TrainingTables &t, bool links) {
    // Links are decoded from both tables whatever the kind, so only scores need `kind`; Model 1
    // scores do without `align`.
    if (!links && !t.kind) throw NoModelKind();
    if (!t.trans || ((links || t.kind == ModelKind::Model2) && !t.align)) throw MissingTable();
}

}  // namespace

InfiniteScores write_outputs(const TrainingTables &t, const OutputRequest &request, OutputFiles &files) {
    const unsigned threads = request.threads ? request.threads : threads::usable_cpus();
    if (request.translations) write_translations(t, request, files, threads);
    if (request.alignments) write_alignments(t, request, files);
    if (!request.scores && !request.links) return {};
    // Only the two table writers read the counts, so they are released before the pairs are worked
    // on. This empties the caller's own holders, although `t` is const.
    if (t.counts) t.counts->reset();
    if (t.align_counts) t.align_counts->reset();

    const KeptPairs *kept = request.kept && request.kept->whole ? request.kept : nullptr;
    const bool kept_scores = kept && kept->entropies_wanted;
    const DecodedPairs *found = kept && kept->decoded ? &*kept->decoded : nullptr;
    const bool any = t.pairs.size() > 0;
    // Both files need a pass: one pass of Model 2 finds both, given the
    // memory to keep the links; without it, each gets its own.
    std::optional<DecodedPairs> links;
    // With a table missing this is skipped, and `check_pass` throws below.
    if (request.scores && !kept_scores && request.links && !found && any && t.kind == ModelKind::Model2 && t.trans &&
        t.align) {
        try {
            links.emplace(t.pairs);
            // Set only once `emplace` has succeeded, so after a `bad_alloc` both stay empty. The
            // links are filled by the scores branch, which must therefore run before the links
            // branch reads `found`.
            found = &*links;
        } catch (const std::bad_alloc &) {
        }
    }

    InfiniteScores infinite;
    if (request.scores) {
        Sink &sink = files.open(Output::Scores);
        if (kept_scores) {
            infinite = write_scores_kept(kept->entropies, sink, *files.watch(Output::Scores));
        } else if (any) {
            check_pass(t, false);
            std::unique_ptr<Progress> hook = files.watch(Output::Scores);
            infinite = links ? write_scores_keeping_decoded(t.pairs, *t.trans, *t.align, *links, sink, *hook, threads)
                             : write_scores(*t.kind, t.pairs, *t.trans, t.align, sink, *hook, threads);
        }
        files.close(Output::Scores);
    }
    if (request.links) {
        Sink &sink = files.open(Output::Links);
        if (found) {
            write_decoded_kept(t.pairs, *found, sink, *files.watch(Output::Links));
        } else if (any) {
            check_pass(t, true);
            write_decoded(t.pairs, *t.trans, *t.align, sink, *files.watch(Output::Links), threads);
        }
        files.close(Output::Links);
    }
    return infinite;
}

}  // namespace korvo::align
