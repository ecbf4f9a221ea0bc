// siggen-emu --gdb in the background and the real gdb-multiarch against it, for the tests that drive
// a debugging session as a firmware engineer would.
#pragma once
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "rsp_client.h"

namespace support {

inline bool have_gdb() {
    return std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0;
}

// The first group of `re`'s first match in `text` ("" when there is none).
inline std::string match(const std::string& text, const std::string& re) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

#ifdef SIGGEN_EMU_BINARY
// siggen-emu in the background, its output in files of `dir`.
struct Emu {
    fs::path err;
    Program program;

    Emu(const std::vector<std::string>& args, const fs::path& dir)
        : err(dir / "emu.stderr.txt"), program(emu_argv(args), dir, "emu") {}
    // Waits until it listens (or ends).
    bool listening() const {
        for (int i = 0; i < 600; ++i) {
            if (read_text(err).find("waiting for a debugger") != std::string::npos) return true;
            siginfo_t info{};
            // Ended? (WNOWAIT: its status stays for wait()).
            if (waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == program.pid())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Exit status, or -1 if it did not exit normally within the time.
    int wait(std::chrono::seconds limit) { return program.wait(limit).status; }
};
#endif

} // namespace support
