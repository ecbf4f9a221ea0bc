// UTF-8 decoding for the text the front ends draw and quote.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace sim::app {

constexpr char32_t kReplacementCharacter = U'\uFFFD';

// The code point of the UTF-8 text at i, advancing i past it. A byte that does not begin a well-formed
// sequence (a stray continuation byte, a lead byte without its continuation bytes, an overlong form, a
// surrogate or a value above U+10FFFF) reads as U+FFFD on its own, and decoding goes on at the byte
// after it. i must be below s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

// The code points of `s` by next_code_point.
std::u32string decode_utf8(std::string_view s);

} // namespace sim::app
