/*
 * Names temporary output folders after their host and process, and removes those whose process has
 * ended. folder_template writes the name and owner_of reads it back, so both must agree on the
 * prefix, the spelling of the host and the length of the random tail. clear_leftovers gathers
 * candidates in one pass over the directory, then hands them to remove_folder, which reads the
 * mark before deleting it. write_mark and read_lines share the mark's format of one output per
 * line.
 */
#include "io/leftovers.hpp"

#include "io/descriptor.hpp"
#include "io/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

namespace korvo::io {

namespace {

constexpr char PREFIX[] = ".korvo-";
// Must equal the number of X in folder_template, since owner_of finds the last dash by counting
// back from the end.
constexpr std::size_t RANDOM_PART = 6;

std::string host_name() {
    // A folder name cannot hold a slash; a host name never should.
    std::string host = node_name();
    if (host.empty())
        return "localhost";
    for (char &c : host)
        if (c == '/')
            c = '_';
    return host;
}

// The process that made a folder named `entry`, when this host made it.
long owner_of(const std::string &entry, const std::string &host) {
    const std::string head = PREFIX + host + "-";
    // The shortest name that fits has one digit, a dash and the random part after the head; 0
    // means the folder is not this host's.
    if (entry.size() < head.size() + 1 + 1 + RANDOM_PART || entry.compare(0, head.size(), head) != 0)
        return 0;
    const std::size_t dash = entry.size() - RANDOM_PART - 1;
    if (entry[dash] != '-')
        return 0;
    long pid = 0;
    // For host "node7", ".korvo-node7-4321-a1B2c3" has its head end at 13 and its dash at 17,
    // which gives 4321. For host "node", a folder of host "node-7" leaves "7-4321" here, and the
    // inner dash rejects it.
    for (std::size_t i = head.size(); i < dash; ++i) {
        if (entry[i] < '0' || entry[i] > '9' || pid > 1'000'000'000)
            return 0;
        pid = pid * 10 + (entry[i] - '0');
    }
    return dash > head.size() ? pid : 0;
}

// One '~' is enough to differ: for an output "korvo-outputs" the mark becomes "korvo-outputs~".
std::string unlike(const std::string &name, std::string wanted) {
    while (wanted == name)
        wanted += '~';
    return wanted;
}

// "korvo-outputs" with any number of '~' after it (mark_name).
bool is_mark(const std::string &name) {
    constexpr std::string_view MARK = "korvo-outputs";
    return name.compare(0, MARK.size(), MARK) == 0 &&
           name.find_first_not_of('~', MARK.size()) == std::string::npos;
}

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Removes `folder` and the files in it; false (and the folder kept) when it
// holds anything else or more than a killed run would have left.
bool remove_folder(const std::string &folder, std::vector<std::string> &outputs) {
    std::unique_ptr<DIR, decltype(&::closedir)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        return false;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // lstat does not follow links, so a symbolic link is refused like a subfolder. A fourth
        // entry is refused too, and all this happens before the first unlink, so a refused folder
        // keeps its files.
        if (::lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || names.size() == 3)
            return false;
        names.push_back(name);
    }
    // An output named like the mark makes the mark the longer name.
    std::string mark;
    for (const std::string &name : names)
        if (is_mark(name) && name.size() > mark.size())
            mark = name;
    // Read now because the mark is deleted below. A lone file of that name may be the output
    // itself, so it is not read as a list.
    if (!mark.empty() && names.size() > 1)
        outputs = read_lines(folder + "/" + mark);
    for (const std::string &name : names)
        ::unlink((folder + "/" + name).c_str());
    // Failed unlinks need no check of their own: rmdir fails on a folder that still holds
    // something.
    return ::rmdir(folder.c_str()) == 0;
}

}  // namespace

std::string folder_template(const std::string &directory) {
    return directory + PREFIX + host_name() + "-" + std::to_string(::getpid()) + "-XXXXXX";
}

std::vector<Leftover> clear_leftovers(const std::string &directory) {
    std::vector<Leftover> cleared;
    // Only opendir needs the "."; the paths built below keep the caller's prefix, even when empty.
    const std::string where = directory.empty() ? "." : directory;
    std::unique_ptr<DIR, decltype(&::closedir)> dir(::opendir(where.c_str()), &::closedir);
    if (!dir)
        return cleared;
    const std::string host = host_name();
    // Folders are collected first and removed after the scan, so that readdir does not walk a
    // directory that is changing.
    std::vector<std::pair<std::string, long>> found;
    while (const dirent *entry = ::readdir(dir.get())) {
        const long pid = owner_of(entry->d_name, host);
        if (pid > 0 && ended_since(static_cast<pid_t>(pid), directory + entry->d_name))
            found.emplace_back(directory + entry->d_name, pid);
    }
    for (auto &[folder, pid] : found) {
        Leftover leftover{folder, pid, {}};
        if (remove_folder(folder, leftover.outputs))
            cleared.push_back(std::move(leftover));
    }
    return cleared;
}

std::string mark_name(const std::string &name) { return unlike(name, "korvo-outputs"); }
std::string saved_name(const std::string &name) { return unlike(name, "korvo-previous"); }

void write_mark(const std::string &folder, const std::string &name, const std::vector<std::string> &outputs) {
    const std::string path = folder + "/" + mark_name(name);
    std::string text;
    for (const std::string &output : outputs)
        text += output + "\n";
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), path);
    Descriptor mark(fd, path);
    write_all(mark.get(), text.data(), text.size(), path);
}

}  // namespace korvo::io
