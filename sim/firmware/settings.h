// The firmware's settings as the simulator reads them, whichever CPU runs the firmware: one list of
// the firmware's variables (name and type), from which the settings record, the table the snapshot
// and the ARM runner walk, and the host CPU's binding to the variables are made.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// X(variable, type): the firmware's setting variables, in the snapshot's order.
#define SIGGEN_FIRMWARE_SETTINGS(X)                                                                          \
    X(mune_1, uint8_t)                                                                                       \
    X(set_index, uint8_t)                                                                                    \
    X(Wave_type, int8_t)                                                                                     \
    X(frequency1, uint32_t)                                                                                  \
    X(frequency2, uint32_t)                                                                                  \
    X(amplitude, float)                                                                                      \
    X(excursion, float)                                                                                      \
    X(duty, uint8_t)

namespace sim {

// Entries of the sample buffer the DAC stream plays (the firmware's DualSine12bit).
constexpr std::size_t kWaveSamples = 100;
using DacBuffer = std::array<uint16_t, kWaveSamples>;

// The generator's settings as the firmware holds them.
struct FirmwareSettings {
#define SIGGEN_SETTING_FIELD(name, type) type name = 0;
    SIGGEN_FIRMWARE_SETTINGS(SIGGEN_SETTING_FIELD)
#undef SIGGEN_SETTING_FIELD
    bool operator==(const FirmwareSettings&) const = default;
};

enum class SettingType : uint8_t { U8, I8, U32, F32 };

template <class T> constexpr SettingType setting_type();
template <> constexpr SettingType setting_type<uint8_t>() {
    return SettingType::U8;
}
template <> constexpr SettingType setting_type<int8_t>() {
    return SettingType::I8;
}
template <> constexpr SettingType setting_type<uint32_t>() {
    return SettingType::U32;
}
template <> constexpr SettingType setting_type<float>() {
    return SettingType::F32;
}

// One setting: the firmware variable's name, its type, and where it sits in FirmwareSettings.
struct Setting {
    const char* name;
    SettingType type;
    std::size_t size;   // bytes of the variable
    std::size_t offset; // in FirmwareSettings

    // Stores the variable's bytes (`size` of them, as the firmware holds them) into s.
    void set(FirmwareSettings& s, const void* bytes) const {
        std::memcpy(reinterpret_cast<unsigned char*>(&s) + offset, bytes, size);
    }
    // The value as a number.
    double number(const FirmwareSettings& s) const {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&s) + offset;
        switch (type) {
        case SettingType::U8:
            return *p;
        case SettingType::I8:
            return static_cast<int8_t>(*p);
        case SettingType::U32: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case SettingType::F32: {
            float v;
            std::memcpy(&v, p, 4);
            return static_cast<double>(v);
        }
        }
        return 0;
    }
};

#define SIGGEN_SETTING_ENTRY(name, type)                                                                     \
    Setting{#name, setting_type<type>(), sizeof(type), offsetof(FirmwareSettings, name)},
inline constexpr Setting kSettings[] = {SIGGEN_FIRMWARE_SETTINGS(SIGGEN_SETTING_ENTRY)};
#undef SIGGEN_SETTING_ENTRY

} // namespace sim
