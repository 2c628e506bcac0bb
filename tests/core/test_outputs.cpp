/*
 * Checks how an output file comes into place, alone or as part of an OutputSet, and how working
 * folders left by ended processes are found and cleared. A ReplacedFile is constructed, written
 * through write_path() and then committed; while an OutputSet is alive the commit only holds the
 * file ready, and put_in_place() does the replacing. The tests compare file contents and mostly
 * the sorted listing of a fresh TempDir too, so a working folder that stays behind fails them as
 * wrong text does. The leftover tests build folder names from the host name, a process ID and a
 * tail, and fork real processes to get IDs that are ended, zombie or running.
 */
#include "check.hpp"
#include "io/descriptor.hpp"
#include "io/file_identity.hpp"
#include "io/leftovers.hpp"
#include "io/replaced_file.hpp"
#include "temp_dir.hpp"

#include <dirent.h>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

using korvo::io::read_whole;
using korvo::io::Leftover;
using korvo::io::OutputSet;
using korvo::io::ReplacedFile;
using korvo_test::TempDir;

namespace {

// Opened without O_CREAT, so this works only because constructing the ReplacedFile has already
// made the file at write_path().
void write(ReplacedFile &file, const std::string &text) {
    korvo::io::Descriptor fd(::open(file.write_path().c_str(), O_WRONLY | O_TRUNC), file.write_path());
    korvo::io::write_all(fd.get(), text.data(), text.size(), file.write_path());
    fd.close();
}

// Sorted because readdir() promises no order and callers compare whole vectors. Names with a
// leading dot are kept, which is how a .korvo- folder left behind shows up.
std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    while (const dirent *entry = ::readdir(dir))
        if (std::string name = entry->d_name; name != "." && name != "..")
            names.push_back(name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string host() {
    // Zero-filled and passed one byte short, so that a name gethostname() has to cut still ends in
    // a zero.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The id of a process that has ended.
long ended_process() {
    // Waiting for the child reaps it, so its ID names no process at all, not even a zombie, unless
    // the system hands it out again.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

TEST(a_set_replaces_its_outputs_only_once_put_in_place) {
    TempDir dir;
    const std::string a = dir.put("a", "old a\n"), b = dir.put("b", "old b\n");
    {
        OutputSet set;
        // The files are never handed to the set: that it is alive when they commit is what holds
        // the replacing back.
        ReplacedFile first(a), second(b);
        write(first, "new a\n");
        write(second, "new b\n");
        first.commit();
        second.commit();
        CHECK_EQ(read_whole(a), std::string("old a\n"));
        set.put_in_place();
    }
    CHECK_EQ(read_whole(a), std::string("new a\n"));
    CHECK_EQ(read_whole(b), std::string("new b\n"));
    CHECK(entries(dir.path) == (std::vector<std::string>{"a", "b"}));
}

TEST(a_set_never_put_in_place_replaces_nothing_and_leaves_no_folder) {
    TempDir dir;
    const std::string a = dir.put("a", "old a\n");
    {
        OutputSet set;
        // No file stood at fresh before, so giving up the set must leave that name absent, not as
        // an empty file.
        ReplacedFile first(a), fresh(dir.path + "/fresh");
        write(first, "new a\n");
        first.commit();
        fresh.commit();
    }
    CHECK_EQ(read_whole(a), std::string("old a\n"));
    CHECK(entries(dir.path) == (std::vector<std::string>{"a"}));
}

TEST(a_failed_rename_puts_back_what_the_set_replaced) {
    TempDir dir;
    const std::string a = dir.put("a", "old a\n");
    const std::string fresh = dir.path + "/fresh", blocked = dir.path + "/blocked";
    OutputSet set;
    // Three cases of undoing: a has old text to restore, fresh must vanish again, and blocked is
    // the one whose rename fails.
    ReplacedFile first(a), second(fresh), third(blocked);
    write(first, "new a\n");
    for (ReplacedFile *file : {&first, &second, &third})
        file->commit();
    // The third output's place is taken by a folder before the set is put.
    ::mkdir(blocked.c_str(), 0700);
    std::string error;
    try {
        set.put_in_place();
    } catch (const std::system_error &e) {
        error = e.what();
    }
    // A find() of 0 means that the message starts with the path of the output that failed.
    CHECK(error.find(blocked) == 0);
    CHECK_EQ(read_whole(a), std::string("old a\n"));
    // The set and its files are still in scope here, so put_in_place() itself must have undone the
    // work, not their destructors.
    CHECK(entries(dir.path) == (std::vector<std::string>{"a", "blocked"}));
}

TEST(a_commit_outside_a_set_is_put_in_place_at_once) {
    TempDir dir;
    const std::string a = dir.put("a", "old\n");
    ReplacedFile file(a);
    write(file, "new\n");
    file.commit();
    CHECK_EQ(read_whole(a), std::string("new\n"));
    CHECK(entries(dir.path) == (std::vector<std::string>{"a"}));
}

TEST(a_dangling_link_is_written_through_and_stays_a_link) {
    TempDir dir;
    const std::string link = dir.path + "/link";
    ::symlink("target", link.c_str());
    // The link's target does not exist yet, so the commit must create it. Renaming over the link
    // instead would make lstat() below report a regular file.
    ReplacedFile file(link);
    write(file, "text\n");
    file.commit();
    struct stat st;
    CHECK(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    CHECK_EQ(read_whole(dir.path + "/target"), std::string("text\n"));

    const std::string astray = dir.path + "/astray";
    ::symlink("missing/target", astray.c_str());
    std::string error;
    try {
        // Here the target's folder is missing too, so the constructor already throws, and it names
        // the target the link resolves to, not the link.
        ReplacedFile nowhere(astray);
    } catch (const std::system_error &e) {
        error = e.what();
    }
    CHECK(error.find(dir.path + "/missing/target") == 0);
}

TEST(leftovers_of_ended_processes_of_this_host_are_cleared_and_told) {
    TempDir dir;
    const long ended = ended_process();
    const std::string dead = ".korvo-" + host() + "-" + std::to_string(ended) + "-abcdef";
    const std::string marked = ".korvo-" + host() + "-" + std::to_string(ended) + "-ghijkl";
    // The parent process stands for an owner that still runs, so its folder must stay.
    const std::string alive = ".korvo-" + host() + "-" + std::to_string(::getppid()) + "-abcdef";
    // An ID says something only on its own host, so this folder stays although the same ID has
    // ended here.
    const std::string foreign = ".korvo-elsewhere.example-" + std::to_string(ended) + "-abcdef";
    for (const std::string &folder : {dead, marked, alive, foreign}) {
        ::mkdir((dir.path + "/" + folder).c_str(), 0700);
        dir.put(folder + "/out.txt", "partial");
    }
    // Each line of korvo-outputs comes back as one entry of Leftover::outputs. The folder without
    // that file is cleared as well, with an empty list.
    dir.put(marked + "/korvo-outputs", "/x/out.en\n/x/out.ja\n");

    // Constructing the ReplacedFile does the clearing. It is never committed, so out.txt does not
    // appear in the listing at the end.
    std::vector<Leftover> cleared = ReplacedFile(dir.path + "/out.txt").cleared();
    std::sort(cleared.begin(), cleared.end(), [](auto &l, auto &r) { return l.folder < r.folder; });
    CHECK_EQ(cleared.size(), 2u);
    if (cleared.size() == 2) {
        CHECK_EQ(cleared[0].folder, dir.path + "/" + dead);
        CHECK_EQ(cleared[0].pid, ended);
        CHECK(cleared[0].outputs.empty());
        CHECK_EQ(cleared[1].folder, dir.path + "/" + marked);
        CHECK(cleared[1].outputs == (std::vector<std::string>{"/x/out.en", "/x/out.ja"}));
    }
    // Which of the two names comes first depends on this host's name, so the expected list is
    // sorted as entries() sorts.
    std::vector<std::string> kept{foreign, alive};
    std::sort(kept.begin(), kept.end());
    CHECK(entries(dir.path) == kept);
}

namespace {

// A child of this process that waits (or, `ended`, a zombie until the end).
struct Child {
    pid_t pid;
    explicit Child(bool ended) {
        pid = ::fork();
        if (pid == 0) {
            if (!ended)
                ::pause();
            ::_exit(0);
        }
        // The command name in /proc stat stands in parentheses and may hold some itself, so the
        // last ')' is sought: in "12 (a) b) Z 1" two places after it is the Z.
        auto state = [&] {
            const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
            return stat[stat.rfind(')') + 2];
        };
        // The child may still be on its way to its end when fork() returns, so its ID is handed
        // out only once it is a zombie. It is not reaped here, which would free the ID.
        while (ended && state() != 'Z')
            ::usleep(1000);
    }
    // A signal does nothing to a zombie, and waitpid() reaps either kind, so no child outlives the
    // test.
    ~Child() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST(a_leftover_whose_process_id_is_a_zombie_or_taken_again_is_cleared_at_once) {
    TempDir dir;
    Child zombie(true), later(false), maker(false);
    auto folder_of = [&](const Child &child, const char *tail) {
        const std::string folder = ".korvo-" + host() + "-" + std::to_string(child.pid) + "-" + tail;
        ::mkdir((dir.path + "/" + folder).c_str(), 0700);
        dir.put(folder + "/out.txt", "partial");
        return folder;
    };
    const std::string of_zombie = folder_of(zombie, "abcdef");
    // Made an hour before the process that has its ID now started.
    const std::string taken_again = folder_of(later, "ghijkl");
    // The times are set after out.txt is put, because adding a file moves the folder's
    // modification time forward again.
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, (dir.path + "/" + taken_again).c_str(), times, 0);
    // This folder is made after its process started and keeps its fresh time, so it must stay.
    const std::string of_running = folder_of(maker, "mnopqr");

    std::vector<std::string> cleared;
    for (const Leftover &leftover : korvo::io::clear_leftovers(dir.path + "/"))
        cleared.push_back(leftover.folder);
    std::sort(cleared.begin(), cleared.end());
    CHECK(cleared == (std::vector<std::string>{dir.path + "/" + of_zombie, dir.path + "/" + taken_again}));
    CHECK(entries(dir.path) == (std::vector<std::string>{of_running}));
}

TEST(a_folder_holding_more_than_a_killed_run_leaves_stays) {
    TempDir dir;
    const std::string folder = ".korvo-" + host() + "-" + std::to_string(ended_process()) + "-abcdef";
    ::mkdir((dir.path + "/" + folder).c_str(), 0700);
    ::mkdir((dir.path + "/" + folder + "/inner").c_str(), 0700);
    // The owner has ended, so the inner folder alone keeps this one from being cleared, and it
    // must not be reported as cleared either.
    CHECK(korvo::io::clear_leftovers(dir.path + "/").empty());
    CHECK(entries(dir.path) == (std::vector<std::string>{folder}));
}

TEST(one_file_is_one_identity_by_any_spelling) {
    TempDir dir;
    using korvo::io::file_identity;
    const std::string a = dir.put("a", "text\n");
    ::mkdir((dir.path + "/sub").c_str(), 0700);
    ::link(a.c_str(), (dir.path + "/hard").c_str());
    CHECK(file_identity(a) == file_identity(dir.path + "/sub/../a"));
    CHECK(file_identity(a) == file_identity(dir.path + "/hard"));
    // One side exists and the other does not, and the comparison must still give an answer instead
    // of throwing.
    CHECK(!(file_identity(a) == file_identity(dir.path + "/new")));
    // Files not made yet: a dangling link is the file it will write.
    ::symlink("new", (dir.path + "/dangling").c_str());
    CHECK(file_identity(dir.path + "/dangling") == file_identity(dir.path + "/sub/../new"));
    // An identity that only said "not there" would make these two equal.
    CHECK(!(file_identity(dir.path + "/new") == file_identity(dir.path + "/other")));
}
