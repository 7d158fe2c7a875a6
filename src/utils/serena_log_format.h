#pragma once

#include <QLatin1String>

#include <string_view>

namespace vendrel {

// The texts of Serena's log that its readers look for, in one place: the
// readers on bytes search them as they stand, the readers on text through
// latin1() (all of them are ASCII).
namespace serena_log {

// A record line: a level word, blanks, the date and the time of day (group
// 1) with an optional fraction after "," or ".".
inline constexpr std::string_view kTimestampPattern =
    R"(^(?:DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)\s+(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2}(?:[,.]\d+)?))";
// The time text of a record line as it parses: date and time one blank
// apart, the fraction after "." or ",".
inline constexpr std::string_view kTimeLayoutPattern =
    R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?$)";

// Where an activation line names its source: every activation line holds
// it, most other lines do not.
inline constexpr std::string_view kActivationMarker = "_activate_project:";
// The source of the activation line, right after the record's field in
// square brackets.
inline constexpr std::string_view kActivationSource = "serena.agent:_activate_project:";

// A tool application line.
inline constexpr std::string_view kToolApplicationMarker = "serena.tools.tools_base:_log_tool_application";
// Where a tool application's payload starts.
inline constexpr std::string_view kApplicationPayloadMarker = "_log_tool_application:";
// A tool result line; its payload follows.
inline constexpr std::string_view kResultMarker = " - Result:";
// The source of every tool line.
inline constexpr std::string_view kToolsSource = "serena.tools.tools_base:";

inline QLatin1String latin1(std::string_view text) {
    return QLatin1String(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace serena_log

} // namespace vendrel
