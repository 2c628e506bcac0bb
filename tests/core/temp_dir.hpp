// A temporary folder for a core test, removed with its content at the end.
#pragma once
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "io/descriptor.hpp"

namespace korvo_test {

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/korvo-core-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Writes `content` into the new file `name` of the folder; its path.
    std::string put(const std::string &name, const std::string &content) {
        std::string file = path + "/" + name;
        korvo::io::Descriptor fd = korvo::io::create_nofollow(file);
        korvo::io::write_all(fd.get(), content.data(), content.size(), file);
        fd.close();
        return file;
    }
};

}  // namespace korvo_test
