#include "core/json.h"

namespace vendrel {

JsonFormatError::JsonFormatError(const QString &message) : std::runtime_error(message.toStdString()) {}

namespace {

// The 1-based byte at which objects and arrays first nest deeper than the
// limit, or 0. Brackets inside strings do not count; text that is not JSON
// at all is left for the parser to report.
qsizetype tooDeepAt(const QByteArray &utf8) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    const char *data = utf8.constData();
    const qsizetype size = utf8.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return i + 1;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return 0;
}

} // namespace

Json parseJson(const QByteArray &utf8) {
    if (const qsizetype at = tooDeepAt(utf8)) {
        throw JsonFormatError(
            QStringLiteral("Invalid JSON at byte %1: nested deeper than %2 levels.").arg(at).arg(kMaxJsonDepth));
    }
    try {
        return Json::parse(utf8.cbegin(), utf8.cend());
    } catch (const Json::parse_error &error) {
        throw JsonFormatError(QStringLiteral("Invalid JSON at byte %1.").arg(error.byte));
    } catch (const Json::exception &) {
        // A number too large for a double ("1e400") is well-formed text that
        // cannot be held; the parser reports it with an error of its own.
        throw JsonFormatError(QStringLiteral("Invalid JSON: a number is too large to read."));
    }
}

Json parseJson(const QString &text) { return parseJson(text.toUtf8()); }

std::optional<Json> tryParseJson(const QByteArray &utf8) {
    if (tooDeepAt(utf8) != 0) {
        return std::nullopt;
    }
    Json value = Json::parse(utf8.cbegin(), utf8.cend(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

QByteArray dumpJson(const Json &value, int indent) {
    const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

const Json *jsonMember(const Json &object, const char *key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> jsonString(const Json &object, const char *key) {
    const Json *value = jsonMember(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return fromStd(value->get<std::string>());
}

std::optional<bool> jsonBool(const Json &object, const char *key) {
    const Json *value = jsonMember(object, key);
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

bool jsonIsInteger(const Json &value) { return value.is_number_integer() || value.is_number_unsigned(); }

std::optional<qint64> jsonInteger(const Json &object, const char *key) {
    const Json *value = jsonMember(object, key);
    if (value == nullptr || !jsonIsInteger(*value)) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto raw = value->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return static_cast<qint64>(raw);
    }
    return value->get<std::int64_t>();
}

QString jsonText(const Json &value) {
    if (value.is_string()) {
        return fromStd(value.get<std::string>());
    }
    if (value.is_null()) {
        return QString();
    }
    if (value.is_object() || value.is_array()) {
        throw JsonFormatError(QStringLiteral("Invalid JSON: expected a text, a number or a boolean, found %1.")
                                  .arg(value.is_object() ? QStringLiteral("an object") : QStringLiteral("a list")));
    }
    return QString::fromUtf8(dumpJson(value));
}

QString jsonMemberText(const Json &object, const char *key) {
    const Json *value = jsonMember(object, key);
    return value == nullptr || value->is_structured() ? QString() : jsonText(*value);
}

} // namespace vendrel
