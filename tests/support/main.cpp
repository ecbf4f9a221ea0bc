// The test program's main. A board test boots firmware whose globals exist once per process, so every
// test needs a process of its own: ctest starts one per test. Run directly with a filter that selects
// several tests, the program runs each of them in a child process of its own (itself, with a filter
// naming just that test) and sums up; with one test selected, or listing, it runs as usual.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kAloneVariable = "SIGGEN_TEST_ALONE";

// gtest's filter syntax: positive patterns, then optionally '-' and negative ones, each list separated by
// ':'; '*' matches any text and '?' any one character.
bool matches(const char* pattern, const char* end, const char* name) {
    if (pattern == end) return *name == 0;
    if (*pattern == '*') return matches(pattern + 1, end, name) || (*name && matches(pattern, end, name + 1));
    return *name && (*pattern == '?' || *pattern == *name) && matches(pattern + 1, end, name + 1);
}

bool matches_any(const std::string& patterns, const std::string& name) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t to = std::min(patterns.find(':', from), patterns.size());
        if (matches(patterns.data() + from, patterns.data() + to, name.c_str())) return true;
        if (to == patterns.size()) return false;
        from = to + 1;
    }
}

bool selected(const std::string& filter, const std::string& name) {
    const std::size_t dash = filter.find('-');
    const std::string positive = dash == std::string::npos ? filter : filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
    return matches_any(positive.empty() ? "*" : positive, name) &&
           !(!negative.empty() && matches_any(negative, name));
}

std::vector<std::string> selected_tests() {
    const std::string filter = GTEST_FLAG_GET(filter);
    const bool disabled_too = GTEST_FLAG_GET(also_run_disabled_tests);
    std::vector<std::string> names;
    const testing::UnitTest& u = *testing::UnitTest::GetInstance();
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
        const testing::TestSuite& s = *u.GetTestSuite(i);
        for (int j = 0; j < s.total_test_count(); ++j) {
            const std::string suite = s.name(), test = s.GetTestInfo(j)->name();
            const bool disabled = suite.rfind("DISABLED_", 0) == 0 || test.rfind("DISABLED_", 0) == 0;
            if ((disabled_too || !disabled) && selected(filter, suite + "." + test))
                names.push_back(suite + "." + test);
        }
    }
    return names;
}

// Runs `test` alone in a child process; true when it passed.
bool run_alone(const std::string& test) {
    std::string filter = "--gtest_filter=" + test;
    std::string color = "--gtest_color=" + GTEST_FLAG_GET(color);
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), color.data(),
                    GTEST_FLAG_GET(also_run_disabled_tests) ? disabled.data() : nullptr, nullptr};
    std::vector<std::string> env_text = {std::string(kAloneVariable) + "=1"};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind(std::string(kAloneVariable) + "=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& s : env_text)
        env.push_back(s.data());
    env.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) {
        std::perror("siggen_tests: cannot start a child process");
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (std::getenv(kAloneVariable) || GTEST_FLAG_GET(list_tests) ||
        !GTEST_FLAG_GET(internal_run_death_test).empty())
        return RUN_ALL_TESTS();
    const std::vector<std::string> tests = selected_tests();
    if (tests.size() <= 1) return RUN_ALL_TESTS();

    std::printf("siggen_tests: %zu tests selected; each runs in a process of its own\n", tests.size());
    std::vector<std::string> failed;
    for (const std::string& t : tests)
        if (!run_alone(t)) failed.push_back(t);
    std::printf("\nsiggen_tests: %zu of %zu tests passed, each in a process of its own\n",
                tests.size() - failed.size(), tests.size());
    for (const std::string& t : failed)
        std::printf("  FAILED %s\n", t.c_str());
    return failed.empty() ? 0 : 1;
}
