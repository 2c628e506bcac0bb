#include "io/writeback.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace korvo::io {

namespace {

struct Watched {
    std::string path;
    off_t synced = 0;
    bool ended = false;
};

// Entries are removed by the thread alone, so that it can use them outside
// the lock (a list: adding one moves none).
struct Registry {
    std::mutex lock;
    std::list<Watched> files;
    bool running = false;
};

// Never destroyed: the thread may still run when the process ends.
Registry &registry() {
    static Registry *shared = new Registry;
    return *shared;
}

constexpr auto INTERVAL = std::chrono::milliseconds(25);

// Syncs the file when it has grown since its last sync: a sync flushes the
// disk's cache even with nothing to write. The file is opened only for the
// sync, so that a run that writes as many files as it may open still can.
void sync_grown(Watched &file) {
    struct stat st;
    if (::stat(file.path.c_str(), &st) != 0 || st.st_size == file.synced)
        return;
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::fdatasync(fd) == 0)
        file.synced = st.st_size;
    ::close(fd);
}

void sweep() {
    // Signals go to the run's own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Registry &r = registry();
    std::vector<Watched *> watched;
    std::unique_lock guard(r.lock);
    for (;;) {
        std::erase_if(r.files, [](const Watched &file) { return file.ended; });
        if (r.files.empty()) {
            r.running = false;
            return;
        }
        watched.clear();
        for (Watched &file : r.files)
            watched.push_back(&file);
        guard.unlock();
        for (Watched *file : watched)
            sync_grown(*file);
        std::this_thread::sleep_for(INTERVAL);
        guard.lock();
    }
}

}  // namespace

void start_writeback(const std::string &path) {
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    r.files.push_back(Watched{path});
    if (!r.running) {
        // Without a thread the outputs are still synced, all at the end.
        try {
            std::thread(sweep).detach();
            r.running = true;
        } catch (const std::system_error &) {
            r.files.pop_back();
        }
    }
}

void end_writeback(const std::string &path) {
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    for (Watched &file : r.files)
        if (file.path == path && !file.ended) {
            file.ended = true;
            break;
        }
}

}  // namespace korvo::io
