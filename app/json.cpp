#include "app/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim::app {

std::string float_to_chars_by_printf(float v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    const float goal = std::fabs(v);
    const double exact = static_cast<double>(goal);
    // The fewest significant digits that read back as the float: printf's rounding to p digits (the
    // nearest p-digit decimal, ties to even), else a neighbour of it (where the float's rounding
    // interval is lopsided, at a power of two, the nearest may miss it while the next one up hits it;
    // at most one neighbour can, as the interval holds the nearest if it holds both). Nine digits
    // always do.
    uint64_t m = 0;
    int q = 0; // the value is m x 10^q
    for (int p = 1; p <= 9 && m == 0; ++p) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*e", p - 1, exact);
        uint64_t digits = 0;
        const char* c = text;
        for (; *c && *c != 'e'; ++c)
            if (*c != '.') digits = digits * 10 + static_cast<uint64_t>(*c - '0');
        const int e = std::atoi(c + 1) - (p - 1);
        for (const uint64_t d : {digits, digits + 1, digits - 1}) {
            std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(d), e);
            if (std::strtof(text, nullptr) == goal) {
                m = d;
                q = e;
                break;
            }
        }
    }
    while (m % 10 == 0)
        m /= 10, ++q;
    const std::string digits = std::to_string(m);
    const int n = static_cast<int>(digits.size());
    const int exp10 = q + n - 1; // of the first digit
    // Scientific: d[.ddd]e+XX, the exponent of two digits at least.
    std::string sci = digits.substr(0, 1);
    if (n > 1) sci += "." + digits.substr(1);
    char e_text[16];
    std::snprintf(e_text, sizeof e_text, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    sci += e_text;
    // Plain: the digits with the point placed; a whole number is written exactly, as to_chars does.
    std::string plain;
    if (exp10 < 0) {
        plain = "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
    } else if (exp10 + 1 >= n) {
        char whole[48];
        std::snprintf(whole, sizeof whole, "%.0f", exact);
        plain = whole;
    } else {
        plain = digits.substr(0, static_cast<std::size_t>(exp10 + 1)) + "." +
                digits.substr(static_cast<std::size_t>(exp10 + 1));
    }
    // The shorter of the two, plain when they tie.
    return (v < 0 ? "-" : "") + (plain.size() <= sci.size() ? plain : sci);
}

std::string float_shortest(float v) {
#if defined(__cpp_lib_to_chars)
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc{}) throw std::logic_error("float_shortest: to_chars failed");
    std::string s(buf, end);
#else // (a C++ library without floating-point to_chars, the browser build's)
    std::string s = float_to_chars_by_printf(v);
#endif
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

namespace {

template <class Json> class Dumper {
  public:
    Dumper(const Json& root, const std::vector<std::string>& pointers, int indent) : indent_(indent) {
        for (const std::string& p : pointers) {
            const typename Json::json_pointer ptr(p); // throws on malformed pointers
            if (!root.contains(ptr)) throw std::invalid_argument("dump_json: no value at " + p);
            const Json& v = root.at(ptr);
            if (!v.is_number()) throw std::invalid_argument("dump_json: value at " + p + " is not a number");
            const double d = v.template get<double>();
            if (std::isfinite(d) && static_cast<double>(static_cast<float>(d)) != d)
                throw std::invalid_argument("dump_json: value at " + p + " is not a float: " + v.dump());
            floats_.push_back(&v);
        }
    }

    void write(const Json& v, int depth) {
        for (const Json* f : floats_)
            if (f == &v) {
                const double d = v.template get<double>();
                out += std::isfinite(d) ? float_shortest(static_cast<float>(d)) : "null";
                return;
            }
        const bool object = v.is_object();
        if (!(object || v.is_array()) || v.empty()) {
            out += v.dump();
            return;
        }
        out += object ? '{' : '[';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            if (object) {
                out += Json(it.key()).dump();
                out += indent_ >= 0 ? ": " : ":";
            }
            write(*it, depth + 1);
        }
        newline(depth);
        out += object ? '}' : ']';
    }

    std::string out;

  private:
    void newline(int depth) {
        if (indent_ < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(depth * indent_), ' ');
    }

    int indent_;
    std::vector<const Json*> floats_;
};

template <class Json>
std::string dump_any(const Json& j, const std::vector<std::string>& pointers, int indent) {
    Dumper<Json> d(j, pointers, indent);
    d.write(j, 0);
    return std::move(d.out);
}

} // namespace

std::string dump_json(const nlohmann::ordered_json& j, const std::vector<std::string>& float_pointers,
                      int indent) {
    return dump_any(j, float_pointers, indent);
}

std::string dump_json(const nlohmann::json& j, const std::vector<std::string>& float_pointers, int indent) {
    return dump_any(j, float_pointers, indent);
}

} // namespace sim::app
