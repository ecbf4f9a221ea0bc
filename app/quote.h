// User input as the programs' messages show it: a binary file, a terminal escape or a 5000-digit number
// quoted in an error reads as one short line. Control characters (C0, DEL, C1) and bytes that are not
// UTF-8 become \xNN; UTF-8 text stays as it is; text longer than the limit is cut in the middle, so
// that both ends show ("1234567...56789s").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim::app {

// Characters of a quoted word (a step, a key, a duration, an option's value).
constexpr std::size_t kQuotedChars = 40;
// Characters of any one run without spaces in a whole message (a path, a word quoted by a library).
constexpr std::size_t kMessageRunChars = 160;

// `text` with its control characters and stray bytes escaped, at most `limit` characters (an escaped
// byte counts as one).
std::string printable(std::string_view text, std::size_t limit = kQuotedChars);

// printable(text) between quote marks: "like this", or 'like this' with mark '\''.
std::string quote_input(std::string_view text, char mark = '"');

// A whole message that may hold user input nobody quoted for it (a library's parse error, a path in a
// reader's message): escaped, and each run of non-space characters cut to kMessageRunChars.
std::string printable_message(std::string_view message);

} // namespace sim::app
