#include "app/csv.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/models/probes.h"

namespace sim::app {

char* put_time_s(char* buf, Tick t) {
    const uint64_t whole = t / kTicksPerSecond;
    const uint64_t rest = t % kTicksPerSecond;
    // rest / 48e6 s in nanoseconds is rest * 125 / 6; rounded, it stays below 10^9.
    uint64_t nanos = (rest * 125 + 3) / 6;
    char* p = std::to_chars(buf, buf + 20, whole).ptr;
    *p++ = '.';
    for (int i = 8; i >= 0; --i) {
        p[i] = static_cast<char>('0' + nanos % 10);
        nanos /= 10;
    }
    return p + 9;
}

std::string format_time_s(Tick t) {
    char buf[40];
    return std::string(buf, put_time_s(buf, t));
}

namespace {

constexpr std::array<uint64_t, 10'000> digits4_table() {
    std::array<uint64_t, 10'000> t{};
    for (uint64_t n = 0; n < t.size(); ++n)
        t[n] = ('0' + n / 1000) | ('0' + n / 100 % 10) << 8 | ('0' + n / 10 % 10) << 16 |
               ('0' + n % 10) << 24 | uint64_t{'\n'} << 32;
    return t;
}

// `v` as printf's "%.6f" writes it: to_chars with a precision rounds the same way at a fraction of the
// cost, where the library has it for floating point (the browser build's has not).
char* put_fixed6(char* p, char* end, double v) {
#if defined(__cpp_lib_to_chars)
    return std::to_chars(p, end, v, std::chars_format::fixed, 6).ptr;
#else
    return p + std::snprintf(p, static_cast<std::size_t>(end - p), "%.6f", v);
#endif
}

} // namespace

constexpr std::array<uint64_t, 10'000> kDigits4 = digits4_table();

int step_digits_k(uint64_t d) {
    uint64_t unit = 10;
    for (int k = 1; k <= 18 && d > 0; ++k, unit *= 10)
        if (unit % d == 0 && unit / d >= 20) return unit / d < 200 ? k : 0;
    return 0;
}

const StepDigits& step_digits(uint64_t d, uint64_t r, int k, std::size_t at, char suffix) {
    thread_local StepDigits s;
    if (s.d == d && s.r == r && s.k == k && s.at == at && s.suffix == suffix) return s;
    uint64_t unit = 1;
    for (int n = 0; n < k; ++n)
        unit *= 10;
    s.d = d;
    s.r = r;
    s.k = k;
    s.at = at;
    s.suffix = suffix;
    s.count = static_cast<uint32_t>(unit / d);
    for (uint32_t j = 0; j < s.count; ++j) {
        char text[16] = {};
        uint64_t v = r + j * d;
        for (int n = k - 1; n >= 0; --n, v /= 10)
            text[at + static_cast<std::size_t>(n)] = static_cast<char>('0' + v % 10);
        if (suffix != 0)
            text[at + static_cast<std::size_t>(k)] = suffix; // (a word with no room for one has none)
        std::memcpy(&s.pos[j], text, sizeof text);
    }
    return s;
}

const CsvRows::CodeTexts& CsvRows::code_texts() {
    // The volts as printf's "%.6f" writes them (to_chars with a precision rounds the same way, at a
    // fraction of the cost; the table is made once).
    static const CodeTexts table = [] {
        CodeTexts t{};
        for (unsigned code = 0; code < 4096; ++code) {
            char buf[64];
            char* const end = buf + sizeof buf;
            char* q = buf;
            *q++ = ',';
            q = std::to_chars(q, end, code).ptr;
            *q++ = ',';
            q = put_fixed6(q, end, socket_volts(code));
            *q++ = ',';
            const auto n = static_cast<std::size_t>(q - buf);
            if (n > sizeof t.text[code]) throw std::logic_error("CSV: code text too long");
            std::memcpy(t.text[code], buf, n);
            t.size[code] = static_cast<uint8_t>(n);
        }
        return t;
    }();
    return table;
}

CsvRows::CsvRows() : codes_(code_texts()) {
    new_second(0);
}

void CsvRows::new_second(Tick t) {
    const Tick second = t / kTicksPerSecond;
    second_start_ = second * kTicksPerSecond;
    second_size_ =
        static_cast<std::size_t>(std::to_chars(second_text_, second_text_ + 21, second).ptr - second_text_);
    second_text_[second_size_++] = '.';
    std::memcpy(prefix_, second_text_, sizeof second_text_);
    block_ = ~uint32_t{0} - 10'000;
}

void CsvRows::new_block(uint32_t nanos) {
    block_ = nanos - nanos % 10'000;
    block_prefix(prefix_, block_);
    prefix_size_ = second_size_ + 5;
}

// The whole seconds and the five digits of block / 10^4 (below 10^5) at out (32 bytes).
void CsvRows::block_prefix(char* out, uint32_t block) const {
    std::memcpy(out, second_text_, sizeof second_text_);
    const uint32_t high = block / 10'000;
    out[second_size_] = static_cast<char>('0' + high / 10'000 % 10);
    std::memcpy(out + second_size_ + 1, &kDigits4[high % 10'000], 4);
}

char* CsvRows::put_row(char* p, Tick t, uint16_t dac_code, bool pwm_level) {
    std::size_t i = 0;
    return rows<false>(p, &t, &dac_code, i, 1, 0, pwm_level);
}

char* CsvRows::put_rows(char* p, const Tick* ticks, const uint16_t* codes, std::size_t& i, std::size_t n,
                        bool pwm_level) {
    return rows<false>(p, ticks, codes, i, n, 0, pwm_level);
}

char* CsvRows::put_rows(char* p, const Tick* ticks, const uint16_t* codes, std::size_t& i, std::size_t n,
                        Tick before, bool pwm_level) {
    return rows<true>(p, ticks, codes, i, n, before, pwm_level);
}

template <bool Bounded>
char* CsvRows::rows(char* p, const Tick* ticks, const uint16_t* codes, std::size_t& first, std::size_t n,
                    Tick before, bool pwm_level) {
    std::size_t i = first; // (in a register: the text written through p could alias `first`)
    const uint16_t tail = static_cast<uint16_t>((pwm_level ? '1' : '0') | '\n' << 8);
    const CodeTexts& c = codes_;
    const auto put_code = [&](char* q, unsigned code) {
        std::memcpy(q, c.text[code], sizeof c.text[code]); // whole entries: fixed-size copies
        q += c.size[code];
        std::memcpy(q, &tail, 2);
        return q + 2;
    };
    while (i < n) {
        const Tick t = ticks[i];
        if (Bounded && t >= before) break;
        // Rows come a few ticks apart: the whole seconds change rarely (an earlier second wraps too).
        if (t - second_start_ >= kTicksPerSecond) new_second(t);
        // (t - second start) / 48e6 s in nanoseconds, rounded: below 10^9, nine digits.
        const auto nanos = static_cast<uint32_t>(((t - second_start_) * 125 + 3) / 6);
        if (nanos - block_ >= 10'000) new_block(nanos);
        std::memcpy(p, prefix_, sizeof prefix_);
        p += prefix_size_;
        std::memcpy(p, &kDigits4[nanos - block_], 8);
        p = put_code(p + 4, codes[i++] & 0xFFFu);

        // The rows after it as a run while each comes a step after the one before that is a whole
        // number of nanoseconds below 10^4 (a multiple of 6 ticks): their times are the prefix and the
        // last four digits from a table, up to the next second. The next block's prefix is made ahead
        // (one read just after its bytes were stored would wait for them).
        if (i == n) break;
        const Tick step = ticks[i] - t;
        if (step == 0 || step % 6 != 0) continue;
        std::size_t stop = n;
        if (Bounded && (before - t - 1) / step < n - i)
            stop = i + static_cast<std::size_t>((before - t - 1) / step);
        if (char* const q = stepped(p, ticks, codes, i, stop, t, nanos, step, tail)) {
            p = q;
            continue;
        }
        if (step >= 480) continue;
        const auto dn = static_cast<uint32_t>(step / 6 * 125);
        uint32_t low = nanos - block_;
        char prefixes[2][sizeof prefix_];
        char *prefix = prefixes[0], *next = prefixes[1];
        std::memcpy(prefix, prefix_, sizeof prefix_);
        block_prefix(next, block_ + 10'000);
        const std::size_t prefix_size = prefix_size_; // (the same through the second)
        for (Tick expect = t + step; i < stop && ticks[i] == expect; ++i, expect += step) {
            low += dn;
            if (low >= 10'000) [[unlikely]] {
                if (block_ + 10'000 == 1'000'000'000) break; // a new second: a row of its own
                low -= 10'000;
                block_ += 10'000;
                std::swap(prefix, next);
                block_prefix(next, block_ + 10'000);
            }
            std::memcpy(p, prefix, sizeof prefix_);
            p += prefix_size;
            std::memcpy(p, &kDigits4[low], 8);
            p = put_code(p + 4, codes[i] & 0xFFFu);
        }
        std::memcpy(prefix_, prefix, sizeof prefix_);
    }
    first = i;
    return p;
}

// The rows i to stop - 1 while each comes `step` ticks after the one before (t, of `nanos`, is the
// row just written), up to the end of the second, when the step is a whole number of nanoseconds that
// step_digits() takes and the row's time and the tail before it fit a word (whole seconds up to
// 9999): each row is a word of the block's and the position's text, and the code's text. Returns the
// end (i left at the first row not written), or nullptr where it does not apply.
char* CsvRows::stepped(char* p, const Tick* ticks, const uint16_t* codes, std::size_t& first,
                       std::size_t stop, Tick t, uint32_t nanos, Tick step, uint16_t tail) const {
    const uint64_t dn = step / 6 * 125;
    const int k = step_digits_k(dn);
    if (k == 0 || k > 9 || second_size_ > 5) return nullptr;
    uint32_t unit = 1;
    for (int n = 0; n < k; ++n)
        unit *= 10;
    const uint32_t low = nanos % unit;
    const std::size_t at = 2 + second_size_ + static_cast<std::size_t>(9 - k);
    const StepDigits& s = step_digits(dn, low % dn, k, at, 0);
    const CodeTexts& c = codes_;
    const std::size_t advance = 2 + second_size_ + 9; // a tail and a time
    uint32_t block = nanos - low;
    auto j = static_cast<uint32_t>(low / dn + 1); // the next row's position
    std::size_t i = first;
    Tick expect = t + step;
    p -= 2; // each row's word starts with the tail of the row before (the same for the row before the run)
    while (i < stop) {
        if (j == s.count) {
            j = 0;
            block += unit;
            if (block == 1'000'000'000) break; // a new second: a row of its own
        }
        // The block's word: the tail of the row before, the whole seconds and the digits above K.
        char text[16] = {};
        std::memcpy(text, &tail, 2);
        std::memcpy(text + 2, second_text_, second_size_);
        uint32_t high = block / unit;
        for (std::size_t n = at; n-- > 2 + second_size_; high /= 10)
            text[n] = static_cast<char>('0' + high % 10);
        TextWord pre;
        std::memcpy(&pre, text, sizeof text);
        const TextWord* const pos = s.pos + j;
        const Tick* const tk = ticks + i;
        const uint16_t* const cd = codes + i;
        const std::size_t m = std::min<std::size_t>(stop - i, s.count - j);
        const auto row = [&](std::size_t r) {
            const TextWord w = pre | pos[r];
            std::memcpy(p, &w, sizeof w);
            p += advance;
            const unsigned code = cd[r] & 0xFFFu;
            std::memcpy(p, c.text[code], sizeof c.text[code]);
            p += c.size[code];
        };
        std::size_t r = 0;
        // Two rows a pass while both come on time.
        for (; r + 2 <= m && tk[r] == expect && tk[r + 1] == expect + step; r += 2, expect += 2 * step) {
            row(r);
            row(r + 1);
        }
        for (; r < m && tk[r] == expect; ++r, expect += step)
            row(r);
        i += r;
        j += static_cast<uint32_t>(r);
        if (r < m) break;
    }
    std::memcpy(p, &tail, 2); // the last row's
    p += 2;
    first = i;
    return p;
}

char* put_dac2_columns(char* p, uint16_t code) {
    code &= 0xFFFu;
    *p++ = ',';
    p = std::to_chars(p, p + 4, code).ptr;
    *p++ = ',';
    p = put_fixed6(p, p + 16, dac_pin_volts(code)); // ("3.299194")
    *p++ = '\n';
    return p;
}

CsvWriter::CsvWriter(std::string& out) : out_(out) {}

void CsvWriter::header(bool dac2) {
    out_ += dac2 ? kHeaderDac2 : kHeader;
}

void CsvWriter::row(Tick t, uint16_t dac_code, bool pwm_level) {
    char buf[CsvRows::kMaxRow];
    out_.append(buf, static_cast<std::size_t>(rows_.put_row(buf, t, dac_code, pwm_level) - buf));
}

void CsvWriter::row(Tick t, uint16_t dac_code, bool pwm_level, uint16_t dac2_code) {
    char buf[CsvRows::kMaxRow + 24];
    char* const end = rows_.put_row(buf, t, dac_code, pwm_level);
    out_.append(buf, static_cast<std::size_t>(put_dac2_columns(end - 1, dac2_code) - buf));
}

} // namespace sim::app
