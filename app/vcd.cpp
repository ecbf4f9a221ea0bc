#include "app/vcd.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "app/csv.h"
#include "app/quote.h"

namespace sim::app {

namespace {

using U128 = unsigned __int128;

// Identifier codes: printable ASCII '!' to '~', little-endian base 94.
std::string id_code(std::size_t index) {
    std::string code;
    do {
        code += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index > 0);
    return code;
}

std::string sanitize(std::string s) {
    for (char& c : s)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
    return s;
}

std::vector<std::string> split_scope(const std::string& scope) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < scope.size()) {
        std::size_t end = scope.find('.', start);
        if (end == std::string::npos) end = scope.size();
        if (end > start) parts.push_back(scope.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

// Two digits at a time from a table, written in place.
char* put_decimal(char* p, uint64_t v) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // Digits from the bit width: log10(2) ~ 1233 / 4096, corrected by one comparison.
    static constexpr uint64_t kPow10[20] = {1,
                                            10,
                                            100,
                                            1'000,
                                            10'000,
                                            100'000,
                                            1'000'000,
                                            10'000'000,
                                            100'000'000,
                                            1'000'000'000,
                                            10'000'000'000,
                                            100'000'000'000,
                                            1'000'000'000'000,
                                            10'000'000'000'000,
                                            100'000'000'000'000,
                                            1'000'000'000'000'000,
                                            10'000'000'000'000'000,
                                            100'000'000'000'000'000,
                                            1'000'000'000'000'000'000,
                                            10'000'000'000'000'000'000u};
    const int guess = (std::bit_width(v) * 1233) >> 12; // floor(log10(v)) or one more
    const int n = guess + 1 - (v < kPow10[guess] ? 1 : 0) + (v == 0 ? 1 : 0);
    char* q = p + n;
    while (v >= 100) {
        const auto pair = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        *--q = kPairs[pair + 1];
        *--q = kPairs[pair];
    }
    if (v >= 10) {
        *--q = kPairs[v * 2 + 1];
        *--q = kPairs[v * 2];
    } else {
        *--q = static_cast<char>('0' + v);
    }
    return p + n;
}

VcdWriter::VcdWriter(std::string& out, std::string_view timescale, Tick origin) : out_(out), origin_(origin) {
    std::size_t i = 0;
    uint64_t mult = 0;
    while (i < timescale.size() && timescale[i] >= '0' && timescale[i] <= '9' && mult <= 1000)
        mult = mult * 10 + static_cast<uint64_t>(timescale[i++] - '0');
    while (i < timescale.size() && timescale[i] == ' ')
        ++i;
    const std::string_view unit = timescale.substr(i);
    static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
        {"s", 1},
        {"ms", 1'000},
        {"us", 1'000'000},
        {"ns", 1'000'000'000},
        {"ps", 1'000'000'000'000},
        {"fs", 1'000'000'000'000'000},
    };
    uint64_t per_second = 0;
    for (const auto& [name, count] : kUnits)
        if (unit == name) per_second = count;
    if ((mult != 1 && mult != 10 && mult != 100) || per_second == 0)
        throw std::invalid_argument("VCD timescale " + quote_input(timescale) +
                                    ": expected 1, 10 or 100 and one of s, ms, us, ns, ps, fs");
    timescale_ = std::to_string(mult) + std::string(unit);
    const uint64_t den = mult * kTicksPerSecond;
    const uint64_t g = std::gcd(per_second, den);
    num_ = per_second / g;
    den_ = den / g;
    // (d * num * 2 + den) must fit 64 bits.
    fast_limit_ = (~uint64_t{0} - den_) / (num_ * 2);
}

int VcdWriter::add(std::string scope, std::string name, int width) {
    if (header_done_) throw std::logic_error("VCD: add_wire(\"" + name + "\") after the header");
    if (name.empty()) throw std::invalid_argument("VCD: a wire needs a name");
    Wire w{std::move(scope), sanitize(std::move(name)), id_code(wires_.size()), width};
    if (w.code.size() > sizeof w.code_text) throw std::invalid_argument("VCD: too many wires");
    std::memcpy(w.code_text, w.code.data(), w.code.size());
    w.code_size = static_cast<uint8_t>(w.code.size());
    wires_.push_back(std::move(w));
    return static_cast<int>(wires_.size() - 1);
}

int VcdWriter::add_wire(std::string scope, std::string name, int width) {
    if (width < 1 || width > 64)
        throw std::invalid_argument("VCD: wire \"" + name + "\" width " + std::to_string(width) +
                                    " (expected 1 to 64)");
    return add(std::move(scope), std::move(name), width);
}

int VcdWriter::add_real(std::string scope, std::string name) {
    return add(std::move(scope), std::move(name), 0);
}

namespace {
std::string& vcd_program() {
    static std::string name = "siggen-sim";
    return name;
}
} // namespace

void set_vcd_program(std::string name) {
    vcd_program() = std::move(name);
}

void VcdWriter::header() {
    if (header_done_) throw std::logic_error("VCD: header written twice");
    header_done_ = true;
    // Distinct ticks keep distinct times, and each time names its tick, while a unit is at most half
    // a tick.
    const bool exact = 2 * num_ >= den_;
    out_ += "$version " + vcd_program() + " $end\n$comment time 0 is ";
    out_ += format_time_s(origin_);
    out_ += " s of virtual time; ticks of 1/48 us are rounded to the nearest ";
    out_ += timescale_;
    if (exact) out_ += ", each to a time of its own";
    out_ += " $end\n$timescale ";
    out_ += timescale_;
    out_ += " $end\n";
    // Wires grouped by scope, scopes in the order they first appear; a scope's wires are declared
    // before its sub-scopes.
    std::vector<std::vector<std::string>> paths;
    for (const Wire& w : wires_)
        paths.push_back(split_scope(w.scope));
    std::vector<std::vector<std::string>> scopes; // every scope path that holds wires, first-seen order
    for (const auto& p : paths) {
        for (std::size_t n = 0; n <= p.size(); ++n) {
            std::vector<std::string> prefix(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
            bool seen = false;
            for (const auto& s : scopes)
                seen = seen || s == prefix;
            if (!seen) scopes.push_back(prefix);
        }
    }
    // Depth-first over the scope tree.
    auto emit = [&](auto&& self, const std::vector<std::string>& scope) -> void {
        if (!scope.empty()) out_ += "$scope module " + sanitize(scope.back()) + " $end\n";
        for (std::size_t i = 0; i < wires_.size(); ++i) {
            if (paths[i] != scope) continue;
            const Wire& w = wires_[i];
            if (w.width == 0)
                out_ += "$var real 64 " + w.code + ' ' + w.name;
            else
                out_ += "$var wire " + std::to_string(w.width) + ' ' + w.code + ' ' + w.name;
            if (w.width > 1) out_ += " [" + std::to_string(w.width - 1) + ":0]";
            out_ += " $end\n";
        }
        for (const auto& s : scopes)
            if (s.size() == scope.size() + 1 && std::equal(scope.begin(), scope.end(), s.begin()))
                self(self, s);
        if (!scope.empty()) out_ += "$upscope $end\n";
    };
    emit(emit, {});
    out_ += "$enddefinitions $end\n";
}

uint64_t VcdWriter::time_of(Tick t) const {
    if (t < origin_) throw std::logic_error("VCD: tick before the origin");
    const Tick d = t - origin_;
    if (d < fast_limit_) return (d * num_ * 2 + den_) / (den_ * 2);
    const U128 units = (static_cast<U128>(d) * num_ * 2 + den_) / (static_cast<U128>(den_) * 2);
    if (units > ~uint64_t{0}) throw std::logic_error("VCD: time out of range for timescale " + timescale_);
    return static_cast<uint64_t>(units);
}

// Writes "#<time>\n" for tick t into p when its time differs from the last one written; returns the
// new end. Checks the order.
char* VcdWriter::stamp(char* p, Tick t) {
    if (stamped_ && t == last_tick_) return p;
    if (!header_done_) throw std::logic_error("VCD: change before the header");
    if (stamped_ && t < last_tick_)
        throw std::logic_error("VCD: time goes back, tick " + std::to_string(t) + " after tick " +
                               std::to_string(last_tick_));
    const uint64_t time = time_of(t);
    if (!stamped_ || time != last_time_) {
        *p++ = '#';
        p = put_decimal(p, time);
        *p++ = '\n';
    }
    stamped_ = true;
    last_tick_ = t;
    last_time_ = time;
    return p;
}

void VcdWriter::stamp(Tick t) {
    char buf[32];
    out_.append(buf, stamp(buf, t));
}

void VcdWriter::change(Tick t, int id, uint64_t value) {
    if (id < 0 || static_cast<std::size_t>(id) >= wires_.size())
        throw std::invalid_argument("VCD: unknown wire id " + std::to_string(id));
    Wire& w = wires_[static_cast<std::size_t>(id)];
    if (w.width > 0 && w.width < 64 && (value >> w.width) != 0) put_value(nullptr, w.width, value, w.name);
    if (w.written && w.last == value) {
        // Still checked for order, so a caller's bug shows even when the value repeats.
        if (stamped_ && t < last_tick_) stamp(t);
        return;
    }
    // One append per change: the timestamp (if new), the value and the identifier.
    char buf[32 + 66 + sizeof Wire::code_text];
    char* p = put_value(stamp(buf, t), w.width, value, w.name);
    std::memcpy(p, w.code_text, sizeof w.code_text); // whole, for a fixed-size copy; only code_size counts
    p += w.code_size;
    *p++ = '\n';
    out_.append(buf, static_cast<std::size_t>(p - buf));
    w.last = value;
    w.written = true;
}

char* VcdWriter::put_value(char* p, int width, uint64_t value, const std::string& name) {
    if (width > 0 && width < 64 && (value >> width) != 0)
        throw std::invalid_argument("VCD: value " + std::to_string(value) + " does not fit wire \"" + name +
                                    "\" of " + std::to_string(width) + " bits");
    if (width == 1) {
        *p++ = static_cast<char>('0' + value);
    } else if (width == 0) {
        *p++ = 'r';
        p = put_decimal(p, value);
        *p++ = ' ';
    } else {
        *p++ = 'b';
        int top = 63;
        while (top > 0 && ((value >> top) & 1) == 0)
            --top;
        for (int b = top; b >= 0; --b)
            *p++ = static_cast<char>('0' + ((value >> b) & 1));
        *p++ = ' ';
    }
    return p;
}

void VcdWriter::finish(Tick t) {
    if (!stamped_ || t > last_tick_) stamp(t);
}

} // namespace sim::app
