// Running the built programs (siggen-sim, siggen-emu) as a user would, each in a process of its own,
// and reading back what they wrote.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace support {

namespace fs = std::filesystem;

struct Result {
    int status = -1; // exit status, or -1 if the program did not exit normally (killed, timed out)
    int signal = 0;  // the signal that ended it
    bool timed_out = false;
    double wall_s = 0;   // from start to end
    long max_rss_kb = 0; // the program's peak resident memory
    std::string out, err;
};

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `s` as one word of a shell command line.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// An empty directory of the test's own.
inline fs::path fresh_dir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() / ("siggen-test-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A program started as `argv` (argv[0] its path; no shell), its stdout and stderr going to files in
// `work`, named after `tag` when several run in one directory. with_env() puts environment changes
// before it; the env program replaces itself with the program, so pid() is the program's.
class Program {
  public:
    Program(const std::vector<std::string>& argv, const fs::path& work, const std::string& tag = "run")
        : out_(work / (tag + ".stdout.txt")), err_(work / (tag + ".stderr.txt")) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        start_ = std::chrono::steady_clock::now();
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
            pid_ = -1;
        }
    }
    ~Program() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Waits for the program to end (killing it after `timeout`); its exit status and what it printed.
    Result wait(std::chrono::seconds timeout = std::chrono::seconds(300)) {
        Result r;
        if (pid_ <= 0 || done_) return r;
        int raw = 0;
        rusage ru{};
        for (;;) {
            if (wait4(pid_, &raw, WNOHANG, &ru) == pid_) break;
            if (std::chrono::steady_clock::now() - start_ > timeout) {
                kill(pid_, SIGKILL);
                wait4(pid_, &raw, 0, &ru);
                r.timed_out = true;
                break;
            }
            usleep(5'000);
        }
        done_ = true;
        r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        r.max_rss_kb = ru.ru_maxrss;
        if (WIFEXITED(raw) && !r.timed_out) r.status = WEXITSTATUS(raw);
        if (WIFSIGNALED(raw)) r.signal = WTERMSIG(raw);
        r.out = read_text(out_);
        r.err = read_text(err_);
        return r;
    }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool done_ = false;
    std::chrono::steady_clock::time_point start_;
};

// Runs a program to its end (see Program).
inline Result run_program(const std::vector<std::string>& argv, const fs::path& work,
                          std::chrono::seconds timeout = std::chrono::seconds(300),
                          const std::string& tag = "run") {
    return Program(argv, work, tag).wait(timeout);
}

// argv run with changes to the environment: "NAME=value" sets, "-u NAME" pairs unset (env(1)).
inline std::vector<std::string> with_env(const std::vector<std::string>& env,
                                         const std::vector<std::string>& argv) {
    std::vector<std::string> all = {"/usr/bin/env"};
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

#ifdef SIGGEN_EMU_BINARY
// siggen-emu's command line with `args`.
inline std::vector<std::string> emu_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SIGGEN_EMU_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
#endif

#ifdef SIGGEN_SIM_BINARY
// siggen-sim with `args`, with `env` changes as with_env() takes them.
inline Result run_sim(const std::vector<std::string>& args, const fs::path& work,
                      const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {SIGGEN_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(env.empty() ? argv : with_env(env, argv), work, std::chrono::seconds(300),
                       "siggen-sim");
}
#endif

} // namespace support
