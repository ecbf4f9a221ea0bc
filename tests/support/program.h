// Running the built programs (siggen-sim, siggen-emu) as a user would, each in a process of its own,
// and reading back what they wrote.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

struct Result {
    int status = -1; // exit status, or -1 if the program did not exit normally
    std::string out, err;
};

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

// A program started with `args`, its stdout and stderr going to files in `work`; `env` is put before
// the command ("env -u WAYLAND_DISPLAY DISPLAY=:5"); `tag` names the output files when several run in
// one directory. The shell that starts it is replaced by the program, so pid() is the program's.
class Program {
  public:
    Program(const std::string& program, const std::vector<std::string>& args, const fs::path& work,
            const std::string& env = "", const std::string& tag = "run")
        : out_(work / (tag + ".stdout.txt")), err_(work / (tag + ".stderr.txt")) {
        std::string cmd = "exec " + env + " " + shell_quote(program);
        for (const std::string& a : args)
            cmd.append(" ").append(shell_quote(a));
        cmd.append(" >").append(shell_quote(out_.string()));
        cmd.append(" 2>").append(shell_quote(err_.string()));
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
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
    void signal(int sig) const { kill(pid_, sig); }
    // Waits for the program to end; its exit status and what it printed.
    Result wait() {
        Result r;
        int raw = 0;
        if (pid_ > 0 && waitpid(pid_, &raw, 0) == pid_ && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
        done_ = true;
        r.out = read_text(out_);
        r.err = read_text(err_);
        return r;
    }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool done_ = false;
};

// Runs a program to its end (see Program).
inline Result run_program(const std::string& program, const std::vector<std::string>& args,
                          const fs::path& work, const std::string& env = "", const std::string& tag = "run") {
    return Program(program, args, work, env, tag).wait();
}

#ifdef SIGGEN_SIM_BINARY
inline Result run_sim(const std::vector<std::string>& args, const fs::path& work,
                      const std::string& env = "") {
    return run_program(SIGGEN_SIM_BINARY, args, work, env, "siggen-sim");
}
#endif

} // namespace support
