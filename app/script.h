// The step language of scripted runs: `--do 'wait 1s; press R'` on the command line, or a script file
// with one step per line.
//
//   wait D              let virtual time run for D
//   press KEY [D]       hold KEY for D (default 100ms), then release it; the step takes D
//   down KEY            press KEY and keep it held
//   up KEY              release KEY
//   screenshot F.png    the panel glass as a PNG
//   snapshot F.json     settings, measurements and panel state as JSON
//   capture D F         record the outputs for D into F (.vcd, .csv or .png scope picture)
//   uart F              from now on, write the bytes USART1 sends into F (to the end of the run)
//
// KEY is MENU1, MENU2, R, EN or L (any case). D is a decimal number, optionally with an exponent, and
// a unit: us, ms or s ("800us", "250ms", "1.5s", "1e3s", "2.5e-3s"). File names are relative paths
// below the output directory. A script file may start with a UTF-8 byte-order mark.
#pragma once
#include "sim/board/key.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/time.h"

namespace sim::app {

using Key = sim::Key;

constexpr Tick kDefaultPressTicks = 100 * 48'000; // 100 ms

// "MENU1", "MENU2", "R", "EN" or "L".
std::string_view key_name(Key key);
// Case-insensitive; nothing for any other text.
std::optional<Key> parse_key(std::string_view text);

// A decimal number, optionally with an exponent, and a unit (us, ms or s, any case), without spaces:
// "250ms", "1.5s", "800us", "1e3s", "2.5E-3s". The conversion is exact decimal arithmetic; a value
// between two ticks is rounded to the nearer one (halves up). Nothing for a negative or malformed
// number (a second decimal point, a comma, hexadecimal, an exponent without digits, more than 18
// decimals or 24 digits), a missing or unknown unit, a duration that does not fit a Tick, or one
// that is not zero but rounds to zero ticks. `why`, when given, receives the reason.
std::optional<Tick> parse_duration(std::string_view text);
std::optional<Tick> parse_duration(std::string_view text, std::string* why);

// The reason `path` is not acceptable as an output file name, or nothing if it is: it must be a
// non-empty relative path (no leading '/', no '\\', no ".." component, no control characters) naming
// a file, not a directory.
std::optional<std::string> check_output_path(std::string_view path);

struct Step {
    enum class Kind : uint8_t { Wait, Press, Down, Up, Screenshot, Snapshot, Capture, Uart };
    Kind kind = Kind::Wait;
    Tick duration = 0;    // Wait, Press, Capture
    Key key = Key::MENU1; // Press, Down, Up
    std::string file;     // Screenshot, Snapshot, Capture, Uart (relative to the output directory)
    int line = 0;         // file line number, or step number in the ';' form
    bool operator==(const Step&) const = default;
};

enum class CaptureFormat : uint8_t { Vcd, Csv, Png };
// The format a capture file name asks for (by its extension, any case); nothing if none matches.
std::optional<CaptureFormat> capture_format(std::string_view file);

// A step that cannot be parsed. what() and `message` read "line 3: press: unknown key ..." (or
// "step 3: ..." in the ';' form); `detail` is the same without the position.
struct ScriptError : std::runtime_error {
    ScriptError(int line_number, bool step_form, const std::string& what_is_wrong);
    int line;
    std::string message;
    std::string detail;
};

// The largest script file read (a script of a million steps is about 16 MB; no user writes that).
constexpr std::size_t kMaxScriptBytes = std::size_t{4} << 20;

// Reads a script file into `text`: it must be a regular file (not a device or a FIFO) of at most
// kMaxScriptBytes. Returns the reason it cannot be used ("not a regular file", "larger than the limit
// of 4 MiB", or the system's error), or nothing. Never blocks on a FIFO.
std::optional<std::string> read_script_file(const std::string& path, std::string& text);

// semicolons: the command-line form, steps separated by ';', numbered from 1 in the order written.
// Otherwise one step per line, numbered by line. In both forms '#' starts a comment that runs to the
// end of the step, and empty steps are skipped. Throws ScriptError at the first bad step.
std::vector<Step> parse_steps(std::string_view text, bool semicolons);

} // namespace sim::app
