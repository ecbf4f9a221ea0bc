#include "app/quote.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/utf8.h"

namespace sim::app {

namespace {

// The character of `text` at i as shown, appended to `out`: its UTF-8 bytes, or \xNN for each byte of a
// control character and for a byte that begins no well-formed sequence. Advances i past it.
void append_shown(std::string& out, std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    const bool stray = cp == kReplacementCharacter && i - start == 1;
    const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    if (!stray && !control) {
        out.append(text.substr(start, i - start));
        return;
    }
    for (std::size_t k = start; k < i; ++k) {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned char>(text[k]));
        out += b;
    }
}

} // namespace

std::string printable(std::string_view text, std::size_t limit) {
    // Cut: the first `head` characters, "...", the last `tail`.
    const std::size_t tail = limit > 3 ? (limit - 3) / 2 : 0;
    const std::size_t head = limit > 3 ? limit - 3 - tail : 0;
    std::string out;
    std::size_t i = 0, n = 0, head_out = 0, head_in = 0;
    while (i < text.size()) {
        if (n == head) head_out = out.size(), head_in = i;
        if (n == limit) break;
        append_shown(out, text, i);
        ++n;
    }
    if (i >= text.size()) return out;
    out.resize(head_out);
    out += "...";
    // The last characters lie in the last 4 bytes each; the scan starts at a character's first byte.
    std::size_t p = text.size() - std::min(text.size() - head_in, 4 * tail);
    for (int back = 0; back < 3 && p > head_in && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80;
         ++back)
        --p;
    std::vector<std::string> last;
    while (p < text.size()) {
        std::string c;
        append_shown(c, text, p);
        last.push_back(std::move(c));
    }
    for (std::size_t k = last.size() - std::min(last.size(), tail); k < last.size(); ++k)
        out += last[k];
    return out;
}

std::string quote_input(std::string_view text, char mark) {
    std::string q(1, mark);
    q += printable(text, kQuotedChars);
    q += mark;
    return q;
}

std::string printable_message(std::string_view message) {
    std::string out;
    std::size_t start = 0;
    while (start <= message.size()) {
        const std::size_t space = std::min(message.find(' ', start), message.size());
        out += printable(message.substr(start, space - start), kMessageRunChars);
        if (space == message.size()) break;
        out += ' ';
        start = space + 1;
    }
    return out;
}

} // namespace sim::app
