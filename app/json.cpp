#include "app/json.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace sim::app {

std::string float_shortest(float v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc{}) throw std::logic_error("float_shortest: to_chars failed");
    std::string s(buf, end);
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
