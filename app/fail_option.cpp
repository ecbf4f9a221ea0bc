#include "app/fail_option.h"

#include <algorithm>

#include "app/quote.h"

namespace sim::app {

std::string fault_point_list() {
    std::string s;
    for (const std::string_view p : kFaultPoints)
        s.append(s.empty() ? "" : ", ").append(p);
    return s;
}

std::variant<FailRequest, std::string> parse_fail_option(std::string_view text) {
    const std::string whole = printable(text);
    FailRequest r;
    const std::size_t colon = text.find(':');
    r.call = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
        const std::string_view n = text.substr(colon + 1);
        if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string_view::npos ||
            (r.nth = std::stoi(std::string(n))) < 1)
            return "--fail " + whole + ": expected CALL or CALL:N with N a count from 1";
    }
    if (std::find(kFaultPoints.begin(), kFaultPoints.end(), r.call) == kFaultPoints.end())
        return "--fail " + whole + ": unknown call " + quote_input(r.call) +
               "; the set-up calls that can fail are " + fault_point_list();
    return r;
}

} // namespace sim::app
