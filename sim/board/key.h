// The generator's five keys.
#pragma once
#include <cstdint>

namespace sim {

enum class Key : uint8_t { MENU1, MENU2, R, EN, L };
constexpr Key kAllKeys[] = {Key::MENU1, Key::MENU2, Key::R, Key::EN, Key::L};

} // namespace sim
