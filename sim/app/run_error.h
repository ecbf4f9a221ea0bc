// The error a step of a run raises when it cannot write its file.
#pragma once

#include <stdexcept>

namespace sim::app {

struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace sim::app
