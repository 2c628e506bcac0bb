// Memory that cannot be had, told in the user's terms: what it was for and
// the bytes asked for, the one line a user needs to see how far the data is
// from fitting.
#pragma once
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace korvo::memory {

class AllocationError : public std::bad_alloc {
public:
    // `what_for` is a noun phrase ("the translation table"), empty until a
    // caller that knows names it; `bytes` is empty when nobody recorded them.
    AllocationError(std::string what_for, std::optional<std::uint64_t> bytes)
        : what_for_(std::move(what_for)), bytes_(bytes) {
        message_ = "cannot allocate " + (what_for_.empty() ? std::string("memory") : what_for_);
        if (bytes_)
            message_ += ": " + std::to_string(*bytes_) + " bytes";
    }
    const std::string &what_for() const noexcept { return what_for_; }
    const std::optional<std::uint64_t> &bytes() const noexcept { return bytes_; }
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string what_for_;
    std::optional<std::uint64_t> bytes_;
    std::string message_;
};

// Runs `body`; an allocation it could not make is told as being for
// `what_for`, unless a step within named it already (the innermost name is
// the most exact). Its bytes stay; a bare std::bad_alloc has none to tell.
template <class Body>
decltype(auto) allocating_for(const std::string &what_for, Body &&body) {
    try {
        return body();
    } catch (const AllocationError &error) {
        if (!error.what_for().empty())
            throw;
        throw AllocationError(what_for, error.bytes());
    } catch (const std::bad_alloc &) {
        throw AllocationError(what_for, std::nullopt);
    }
}

}  // namespace korvo::memory
