#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace vendrel {

// Key order is kept as written; integers and decimals stay apart (2 vs 2.0).
using Json = nlohmann::ordered_json;

// Text that is not valid JSON.
class JsonFormatError : public std::runtime_error {
public:
    explicit JsonFormatError(const QString &message);
};

// The deepest nesting of objects and arrays a document may have. Outside
// documents are never trusted to be shallow, and a value nested deeper than
// this would cost the recursive printers and comparisons their stack.
inline constexpr int kMaxJsonDepth = 256;

// Decodes UTF-8 JSON text. Raises JsonFormatError with a readable message,
// also for a document nested deeper than kMaxJsonDepth.
Json parseJson(const QByteArray &utf8);
Json parseJson(const QString &text);
// Decodes or gives none, for readers that must never fail (same limits).
std::optional<Json> tryParseJson(const QByteArray &utf8);

// Encodes compactly (indent < 0) or with the given indentation per level,
// line feeds between lines, ": " after keys, no final line feed, non-ASCII
// characters as they are.
QByteArray dumpJson(const Json &value, int indent = -1);

// Appends a member to an object without looking for its key, for writers
// whose keys are known to differ (those of a map): an object of any size
// then costs time in proportion to its members. A repeated key would be
// written twice.
void appendJsonMember(Json &object, std::string key, Json value);

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

// Typed member reads: the member's value when it exists and has exactly the
// type asked for, none otherwise. An integer is a number written without a
// fraction or exponent.
const Json *jsonMember(const Json &object, const char *key);
std::optional<QString> jsonString(const Json &object, const char *key);
std::optional<bool> jsonBool(const Json &object, const char *key);
std::optional<qint64> jsonInteger(const Json &object, const char *key);
bool jsonIsInteger(const Json &value);

// The text form of a single JSON value: a string as it is, null as "", a
// number or a boolean as written in JSON. An object or an array has no text
// form: raises JsonFormatError.
QString jsonText(const Json &value);
// The text form of a member: "" when it is missing or is an object or an
// array, for readers that take whatever text a member holds.
QString jsonMemberText(const Json &object, const char *key);

} // namespace vendrel
