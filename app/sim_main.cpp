// siggen-sim: the signal generator's firmware, compiled for the host, on the simulated board, driven
// by a script of steps (scripted runs with files people can open) or interactively in a window.
#include <cstdio>
#include <string>
#include <variant>

#include "app/fail_option.h"
#include "app/front_end.h"
#include "sim/firmware/faults.h"
#include "sim/firmware/host_cpu.h"

int main(int argc, char** argv) {
    using namespace sim::app;
    std::string fail;
    FailRequest request;
    FrontEndProgram p;
    p.name = "siggen-sim";
    p.summary = "The signal generator's firmware on the simulated board, in virtual time.";
    // The failures are made by the host build's platform layer; the chip image has its own.
    p.add_options = [&](CLI::App& app) {
        app.add_option(
            "--fail", fail,
            "make a set-up call of the platform layer fail, to try the firmware's fatal stop: CALL "
            "(its first call) or CALL:N (its Nth), e.g. HAL_DAC_Init or HAL_TIM_Base_Init:4. "
            "CALL is one of " +
                fault_point_list());
    };
    p.check_options = [&]() -> std::optional<std::string> {
        if (fail.empty()) return std::nullopt;
        auto parsed = parse_fail_option(fail);
        if (auto* message = std::get_if<std::string>(&parsed)) return *message;
        request = std::get<FailRequest>(parsed);
        sim::fail_next(request.call.c_str(), request.nth);
        return std::nullopt;
    };
    p.make_cpu = [](const FrontEndRun&) -> sim::CpuBackend& { return sim::host_cpu(); };
    p.report = [&](double) {
        if (!fail.empty() && sim::faults_injected() == 0)
            std::fprintf(stderr, "siggen-sim: --fail %s: the call was not made that often; nothing failed\n",
                         fail.c_str());
    };
    return run_front_end(argc, argv, p);
}
