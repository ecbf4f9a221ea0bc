#include "app/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "app/quote.h"
#include "sim/board/board_facts.h"

namespace sim::app {

namespace {

constexpr std::string_view kKeyList = "MENU1, MENU2, R, EN or L";
constexpr std::string_view kStepList = "wait, press, down, up, screenshot, snapshot, capture or uart";

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i]))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i]))
            ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

// The user's text in a message: quoted, escaped and cut to a readable length.
std::string quoted(std::string_view s) {
    return quote_input(s);
}

// The last path component is longer than the extension, so "x/.png" has no name.
bool has_stem(std::string_view file, std::string_view ext) {
    const std::size_t slash = file.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
    return base.size() > ext.size();
}

struct StepParser {
    int line;
    bool step_form;
    std::string verb; // lower case, for the messages
    std::vector<std::string_view> args;

    [[noreturn]] void fail(const std::string& what) const {
        throw ScriptError(line, step_form, verb + ": " + what);
    }

    void expect_count(std::size_t min, std::size_t max, const char* usage) const {
        if (args.size() < min) fail(std::string("expected ") + usage);
        if (args.size() > max) fail("unexpected " + quoted(args[max]) + " (expected " + usage + ")");
    }

    Key key(std::size_t i) const {
        const auto k = parse_key(args[i]);
        if (!k) fail("unknown key " + quoted(args[i]) + " (expected " + std::string(kKeyList) + ")");
        return *k;
    }

    Tick duration(std::size_t i, bool positive) const {
        std::string why;
        const auto d = parse_duration(args[i], &why);
        if (!d) fail("bad duration " + quoted(args[i]) + " (" + why + ")");
        if (positive && *d == 0) fail("the duration must be longer than 0 (" + quoted(args[i]) + ")");
        return *d;
    }

    std::string file(std::size_t i, std::initializer_list<std::string_view> exts) const {
        const std::string_view f = args[i];
        if (const auto bad = check_output_path(f)) fail("file " + quoted(f) + ": " + *bad);
        if (exts.size() == 0) return std::string(f); // any name
        for (const std::string_view ext : exts)
            if (iends_with(f, ext)) {
                if (!has_stem(f, ext)) fail("file " + quoted(f) + " needs a name before " + std::string(ext));
                return std::string(f);
            }
        std::string list;
        std::size_t n = 0;
        for (const std::string_view ext : exts) {
            if (n > 0) list += (n + 1 == exts.size()) ? " or " : ", ";
            list += ext;
            ++n;
        }
        fail("file " + quoted(f) + " must end in " + list);
    }

    Step parse() const {
        Step s;
        s.line = line;
        if (iequals(verb, "wait")) {
            expect_count(1, 1, "a duration, e.g. \"wait 250ms\"");
            s.kind = Step::Kind::Wait;
            s.duration = duration(0, false);
        } else if (iequals(verb, "press")) {
            expect_count(1, 2, "a key and an optional duration, e.g. \"press R\" or \"press R 2s\"");
            s.kind = Step::Kind::Press;
            s.key = key(0);
            s.duration = args.size() > 1 ? duration(1, true) : kDefaultPressTicks;
        } else if (iequals(verb, "down") || iequals(verb, "up")) {
            expect_count(1, 1, "a key (MENU1, MENU2, R, EN or L)");
            s.kind = iequals(verb, "down") ? Step::Kind::Down : Step::Kind::Up;
            s.key = key(0);
        } else if (iequals(verb, "screenshot")) {
            expect_count(1, 1, "a file name ending in .png");
            s.kind = Step::Kind::Screenshot;
            s.file = file(0, {".png"});
        } else if (iequals(verb, "snapshot")) {
            expect_count(1, 1, "a file name ending in .json");
            s.kind = Step::Kind::Snapshot;
            s.file = file(0, {".json"});
        } else if (iequals(verb, "capture")) {
            expect_count(2, 2, "a duration and a file name, e.g. \"capture 20ms wave.vcd\"");
            s.kind = Step::Kind::Capture;
            s.duration = duration(0, true);
            s.file = file(1, {".vcd", ".csv", ".png"});
        } else if (iequals(verb, "uart")) {
            expect_count(1, 1, "a file name, e.g. \"uart console.txt\"");
            s.kind = Step::Kind::Uart;
            s.file = file(0, {});
        } else {
            throw ScriptError(line, step_form,
                              "unknown step " + quoted(verb) + " (expected " + std::string(kStepList) + ")");
        }
        return s;
    }
};

void parse_one(std::string_view text, int number, bool step_form, std::vector<Step>& out) {
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    auto words = split_words(text);
    if (words.empty()) return;
    std::string verb(words[0]);
    for (char& c : verb)
        c = lower(c);
    StepParser p{number, step_form, std::move(verb), {words.begin() + 1, words.end()}};
    out.push_back(p.parse());
}

} // namespace

std::string_view key_name(Key key) {
    return facts::key(key).name;
}

std::optional<Key> parse_key(std::string_view text) {
    for (const facts::KeyWiring& k : facts::kKeys)
        if (iequals(text, k.name)) return k.key;
    return std::nullopt;
}

std::optional<Tick> parse_duration(std::string_view text) {
    return parse_duration(text, nullptr);
}

std::optional<Tick> parse_duration(std::string_view text, std::string* why) {
    using U128 = unsigned __int128;
    const auto reject = [why](std::string reason) -> std::optional<Tick> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    constexpr std::string_view kExamples = "e.g. 250ms, 1.5s, 800us or 1e3s";
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty()) return reject("empty");
    if (text[0] == '-') return reject("negative durations are not allowed");
    if (text[0] == '+') return reject("a sign is not allowed before the number");
    if (!is_digit(text[0])) return reject("expected a number, " + std::string(kExamples));

    // The number: digits, optionally a point and digits, optionally an exponent. Its value is
    // mantissa * 10^exponent, exactly.
    constexpr int kMaxDigits = 24, kMaxDecimals = 18;
    std::size_t i = 0;
    U128 mantissa = 0;
    int digits = 0;   // significant digits in the mantissa
    int exponent = 0; // decimal exponent of the mantissa's last digit
    const auto take = [&](char c) {
        if (digits > 0 || c != '0') ++digits;
        mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    };
    while (i < text.size() && is_digit(text[i])) {
        take(text[i++]);
        if (digits > kMaxDigits)
            return reject("too many digits (at most " + std::to_string(kMaxDigits) + ")");
    }
    if (i < text.size() && text[i] == '.') {
        const std::size_t start = ++i;
        while (i < text.size() && is_digit(text[i])) {
            if (i - start == kMaxDecimals) return reject("more than 18 decimals");
            take(text[i++]);
            --exponent;
            if (digits > kMaxDigits)
                return reject("too many digits (at most " + std::to_string(kMaxDigits) + ")");
        }
        if (i == start) return reject("expected digits after the decimal point");
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E') && i + 1 < text.size() &&
        (is_digit(text[i + 1]) ||
         ((text[i + 1] == '-' || text[i + 1] == '+') && i + 2 < text.size() && is_digit(text[i + 2])))) {
        ++i;
        const bool negative = text[i] == '-';
        if (text[i] == '-' || text[i] == '+') ++i;
        int e = 0;
        while (i < text.size() && is_digit(text[i])) {
            e = e * 10 + (text[i++] - '0');
            if (e > 99) return reject("the exponent is out of range");
        }
        exponent += negative ? -e : e;
    }

    // The unit.
    const std::string_view number = text.substr(0, i), unit = text.substr(i);
    Tick per_unit = 0;
    if (iequals(unit, "us"))
        per_unit = 48;
    else if (iequals(unit, "ms"))
        per_unit = 48'000;
    else if (iequals(unit, "s"))
        per_unit = kTicksPerSecond;
    if (per_unit == 0) {
        const std::string n = quoted(number);
        if (unit.empty()) return reject("missing unit after " + n + ": us, ms or s");
        switch (unit[0]) {
        case '.':
            return reject("the number " + quoted(text.substr(0, text.find_first_not_of("0123456789.eE+-"))) +
                          " has more than one decimal point");
        case ',':
            return reject("a comma is not a decimal point; write " +
                          printable(std::string(number) + "." + std::string(unit.substr(1))));
        case 'x':
        case 'X':
            if (number == "0")
                return reject("hexadecimal numbers are not allowed, " + std::string(kExamples));
            break;
        case 'e':
        case 'E':
            return reject("the exponent of " + n + " needs digits, e.g. 1e3s or 2.5e-3s");
        default:
            break;
        }
        return reject("unknown unit " + quoted(unit) + " after " + n + ": expected us, ms or s");
    }

    // ticks = mantissa * 10^exponent * per_unit, rounded to the nearer tick (halves up).
    constexpr U128 kLimit = std::numeric_limits<Tick>::max(); // kNever is not a duration
    const std::string too_long = "too long (at most 384307168202 s)";
    U128 ticks = mantissa * per_unit; // below 10^24 * 2^26
    if (mantissa == 0) return Tick{0};
    if (exponent >= 0) {
        for (int k = 0; k < exponent; ++k) {
            if (ticks >= kLimit) return reject(too_long);
            ticks *= 10;
        }
    } else {
        // Below 10^-40 the result is far below half a tick: no need for the 10^-exponent itself.
        if (exponent < -38) return reject("rounds to zero ticks; one tick is 1/48 us, about 20.8 ns");
        U128 scale = 1;
        for (int k = 0; k < -exponent; ++k)
            scale *= 10;
        ticks = (ticks * 2 + scale) / (scale * 2);
    }
    if (ticks >= kLimit) return reject(too_long);
    if (ticks == 0) return reject("rounds to zero ticks; one tick is 1/48 us, about 20.8 ns");
    return static_cast<Tick>(ticks);
}

std::optional<std::string> check_output_path(std::string_view path) {
    if (path.empty()) return "the file name is empty";
    if (path[0] == '/') return "absolute paths are not allowed (files are written to the output directory)";
    for (const char c : path) {
        if (c == '\\') return "backslashes are not allowed; use '/' between directories";
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control characters are not allowed";
    }
    if (path.back() == '/') return "names a directory, not a file";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..")
            return "\"..\" is not allowed (files are written to the output directory)";
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> read_script_file(const std::string& path, std::string& text) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file (a script is a text file)");
    const std::string limit = "larger than the limit of " + std::to_string(kMaxScriptBytes >> 20) + " MiB";
    if (static_cast<uint64_t>(st.st_size) > kMaxScriptBytes) return limit;
    text.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string(std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxScriptBytes) return limit; // it grew while being read
    }
    return std::nullopt;
}

std::optional<CaptureFormat> capture_format(std::string_view file) {
    if (iends_with(file, ".vcd") && has_stem(file, ".vcd")) return CaptureFormat::Vcd;
    if (iends_with(file, ".csv") && has_stem(file, ".csv")) return CaptureFormat::Csv;
    if (iends_with(file, ".png") && has_stem(file, ".png")) return CaptureFormat::Png;
    return std::nullopt;
}

ScriptError::ScriptError(int line_number, bool step_form, const std::string& what_is_wrong)
    : std::runtime_error((step_form ? "step " : "line ") + std::to_string(line_number) + ": " +
                         what_is_wrong),
      line(line_number), message(std::runtime_error::what()), detail(what_is_wrong) {}

std::vector<Step> parse_steps(std::string_view text, bool semicolons) {
    std::vector<Step> steps;
    // A UTF-8 byte-order mark, as some editors write it, is not part of the first step.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const char separator = semicolons ? ';' : '\n';
    int number = 1;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        parse_one(text.substr(start, end - start), number, semicolons, steps);
        ++number;
        start = end + 1;
    }
    return steps;
}

} // namespace sim::app
