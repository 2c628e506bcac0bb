#include "align/corpus_loader.hpp"

#include "io/line_file.hpp"
#include "text/utf8_escape.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace korvo::align {

namespace {

// An array filled one item at a time in fixed blocks, then moved into one
// vector of exactly its size block by block, so loading never holds a
// doubled array as a growing vector would. The blocks are mapped from the
// system directly, so each one's memory goes back as soon as it is copied,
// whatever the allocator's thresholds.
template <class T>
class BlockArray {
public:
    static constexpr std::size_t BLOCK_BYTES = 1 << 22;
    static constexpr std::size_t BLOCK = BLOCK_BYTES / sizeof(T);

    BlockArray() = default;
    BlockArray(const BlockArray &) = delete;
    BlockArray &operator=(const BlockArray &) = delete;
    ~BlockArray() { release(); }

    void push_back(T value) {
        if (used_ == BLOCK || blocks_.empty()) {
            void *block = ::mmap(nullptr, BLOCK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED)
                throw std::bad_alloc();
            blocks_.push_back(static_cast<T *>(block));
            used_ = 0;
        }
        blocks_.back()[used_++] = value;
    }
    std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * BLOCK + used_; }

    std::vector<T> take() {
        std::vector<T> out;
        out.reserve(size());
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const std::size_t n = b + 1 == blocks_.size() ? used_ : BLOCK;
            out.insert(out.end(), blocks_[b], blocks_[b] + n);
            ::munmap(blocks_[b], BLOCK_BYTES);
            blocks_[b] = nullptr;
        }
        blocks_.clear();
        used_ = 0;
        return out;
    }

private:
    void release() {
        for (T *block : blocks_)
            if (block)
                ::munmap(block, BLOCK_BYTES);
        blocks_.clear();
    }

    std::vector<T *> blocks_;
    std::size_t used_ = 0;
};

class SideBuilder {
public:
    SideBuilder(text::Interner &words, const char *side) : words_(words), side_(side) {}

    // Adds one line (its "\n" still on) as the next sentence; returns its
    // length in ids.
    std::size_t add(std::string_view line, bool character_based, bool null_first, std::uint32_t null_id,
                    const std::string &path, std::uint64_t number) {
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (std::memchr(line.data(), '\t', line.size()))
            throw CorpusLineError("line " + std::to_string(number) + " of the " + side_ + " file '" + path +
                                  "' holds a tab character, which " +
                                  (character_based ? "in character mode would be a word"
                                                   : "in word mode would be part of a word") +
                                  " and shift the columns of the tab-separated tables; map tabs to blanks first");
        if (!text::is_utf8(line)) {
            decoded_.clear();
            text::append_utf8_escaped(decoded_, line);
            line = decoded_;
        }
        const std::size_t start = ids_.size();
        if (null_first)
            ids_.push_back(null_id);
        if (character_based) {
            while (!line.empty()) {
                const std::size_t len = text::utf8_sequence_length(line);
                ids_.push_back(words_.intern(line.substr(0, len)));
                line.remove_prefix(len);
            }
        } else {
            for (;;) {
                const std::size_t blank = line.find(' ');
                ids_.push_back(words_.intern(line.substr(0, blank)));
                if (blank == std::string_view::npos)
                    break;
                line.remove_prefix(blank + 1);
            }
        }
        offsets_.push_back(ids_.size());
        return ids_.size() - start;
    }

    CorpusSide take() {
        CorpusSide side;
        side.ids = ids_.take();
        std::vector<std::uint64_t> ends = offsets_.take();
        side.offsets.reserve(ends.size() + 1);
        side.offsets.insert(side.offsets.end(), ends.begin(), ends.end());
        return side;
    }

private:
    text::Interner &words_;
    const char *side_;
    BlockArray<std::uint32_t> ids_;
    BlockArray<std::uint64_t> offsets_;
    std::string decoded_;
};

std::uint64_t count_rest(io::LineFile &file) {
    std::uint64_t n = 0;
    std::string_view line;
    while (file.next_line(line))
        ++n;
    return n;
}

}  // namespace

Corpus load_corpus(const std::string &src_path, const std::string &trg_path, bool character_based,
                   std::uint32_t null_id, const LoadTarget &into, LoadReport &report,
                   const ProgressCallback &progress) {
    io::LineFile src_file(src_path);
    io::LineFile trg_file(trg_path);
    SideBuilder src(into.src, "source"), trg(into.trg, "target");
    report = {};
    auto tell = [&] {
        if (progress)
            progress({report.source_lines, src_file.raw_position(), src_file.raw_size()});
    };
    tell();
    std::string_view src_line, trg_line;
    for (;;) {
        if (!src_file.next_line(src_line)) {
            report.target_lines += count_rest(trg_file);
            break;
        }
        ++report.source_lines;
        if (!trg_file.next_line(trg_line)) {
            report.source_lines += count_rest(src_file);
            break;
        }
        ++report.target_lines;
        const std::size_t ls = src.add(src_line, character_based, true, null_id, src_path, report.source_lines);
        const std::size_t lt = trg.add(trg_line, character_based, false, 0, trg_path, report.target_lines);
        into.max_len_src = std::max<std::int32_t>(into.max_len_src, static_cast<std::int32_t>(ls));
        into.max_len_trg = std::max<std::int32_t>(into.max_len_trg, static_cast<std::int32_t>(lt));
        if (report.source_lines % PROGRESS_EVERY == 0)
            tell();
    }
    tell();
    Corpus corpus;
    corpus.src = src.take();
    corpus.trg = trg.take();
    return corpus;
}

}  // namespace korvo::align
