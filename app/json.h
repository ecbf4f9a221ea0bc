// JSON output with single-precision settings printed exactly.
//
// nlohmann::json keeps every number as a double, so a float setting such as 0.1f would be written as
// 0.10000000149011612. dump_json() writes the document like nlohmann's dump(), except that the
// numbers at the listed JSON pointers are printed as the shortest text that reads back as the same
// float (0.1f -> 0.1, 5.9999967f -> 5.9999967).
//
//   nlohmann::ordered_json j;
//   j["settings"]["amplitude"] = amplitude;   // float, widened exactly to double
//   std::string text = dump_json(j, {"/settings/amplitude", "/settings/excursion"});
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::app {

// The shortest decimal text that reads back as exactly `v` when parsed as a float (std::to_chars),
// with ".0" added to whole numbers in plain notation ("1.0", "-0.0", "6.0", "0.1", "1.5e-09").
// Non-finite values give "nan", "inf" or "-inf".
std::string float_shortest(float v);

// std::to_chars(float)'s text (the shortest that reads back as v; plain notation unless scientific is
// shorter) made with printf and strtof instead, for a C++ library without floating-point to_chars.
std::string float_to_chars_by_printf(float v);

// Like j.dump(indent) (indent < 0: compact), with the numbers at `float_pointers` (JSON pointers,
// "/settings/amplitude") printed by float_shortest. Each pointer must name a number whose value is
// exactly a float (one stored from a float), else std::invalid_argument is thrown; a non-finite
// value is written as null.
std::string dump_json(const nlohmann::ordered_json& j, const std::vector<std::string>& float_pointers,
                      int indent = 2);
std::string dump_json(const nlohmann::json& j, const std::vector<std::string>& float_pointers,
                      int indent = 2);

} // namespace sim::app
