// A minimal harness for the C++ core tests: each tests/core/test_<area>.cpp is
// one program built against the interpreter-free sources of lib/ and run by
// tests/test_core.py. TEST(name) registers a case; CHECK and CHECK_EQ record a
// failure with its place and go on; the program's exit status is the number of
// failed cases (capped), so one run shows every failure.
#pragma once
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvo_test {

struct Case {
    const char *name;
    std::function<void()> body;
};

inline std::vector<Case> &cases() {
    static std::vector<Case> all;
    return all;
}

inline bool &case_failed() {
    static bool failed = false;
    return failed;
}

inline void fail(const char *file, int line, const std::string &what) {
    std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
    case_failed() = true;
}

template <class A, class B>
void check_eq(const A &a, const B &b, const char *as, const char *bs, const char *file, int line) {
    if (!(a == b)) {
        std::ostringstream out;
        out << "CHECK_EQ(" << as << ", " << bs << ") failed: " << a << " != " << b;
        fail(file, line, out.str());
    }
}

struct Register {
    Register(const char *name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

// The message of the error `work` throws, or "" when it throws none.
inline std::string error_of(const std::function<void()> &work) {
    try {
        work();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

}  // namespace korvo_test

#define KORVO_TEST_CAT2(a, b) a##b
#define KORVO_TEST_CAT(a, b) KORVO_TEST_CAT2(a, b)
#define TEST(name)                                                                  \
    static void name();                                                             \
    static korvo_test::Register KORVO_TEST_CAT(register_, name)(#name, &name);     \
    static void name()
#define CHECK(cond) \
    ((cond) ? void() : korvo_test::fail(__FILE__, __LINE__, "CHECK(" #cond ") failed"))
#define CHECK_EQ(a, b) korvo_test::check_eq((a), (b), #a, #b, __FILE__, __LINE__)
#define CHECK_NEAR(a, b, tol)                                                                   \
    (std::fabs(double(a) - double(b)) <= (tol)                                                  \
         ? void()                                                                               \
         : korvo_test::fail(__FILE__, __LINE__,                                                 \
                            "CHECK_NEAR(" #a ", " #b ") failed: " + std::to_string(double(a)) + \
                                " vs " + std::to_string(double(b))))
// Passes when `expr` throws an exception of type `type`.
#define CHECK_THROWS(type, expr)                                                        \
    do {                                                                                \
        bool thrown_ = false;                                                           \
        try {                                                                           \
            expr;                                                                       \
        } catch (const type &) {                                                        \
            thrown_ = true;                                                             \
        } catch (...) {                                                                 \
        }                                                                               \
        if (!thrown_) korvo_test::fail(__FILE__, __LINE__, "CHECK_THROWS(" #type ", " #expr ")"); \
    } while (0)

int main() {
    int failed = 0;
    for (auto &c : korvo_test::cases()) {
        korvo_test::case_failed() = false;
        try {
            c.body();
        } catch (const std::exception &e) {
            korvo_test::fail(c.name, 0, std::string("uncaught exception: ") + e.what());
        }
        if (korvo_test::case_failed()) {
            std::fprintf(stderr, "FAILED %s\n", c.name);
            ++failed;
        }
    }
    std::printf("%zu cases, %d failed\n", korvo_test::cases().size(), failed);
    return failed > 100 ? 100 : failed;
}
