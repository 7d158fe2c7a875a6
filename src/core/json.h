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

// Decodes UTF-8 JSON text. Raises JsonFormatError with a readable message.
Json parseJson(const QByteArray &utf8);
Json parseJson(const QString &text);
// Decodes or gives none, for readers that must never fail.
std::optional<Json> tryParseJson(const QByteArray &utf8);

// Encodes compactly (indent < 0) or with the given indentation per level,
// line feeds between lines, ": " after keys, no final line feed, non-ASCII
// characters as they are.
QByteArray dumpJson(const Json &value, int indent = -1);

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

// The text form of any JSON value: a string as it is, null as "", anything
// else as compact JSON.
QString jsonText(const Json &value);

} // namespace vendrel
