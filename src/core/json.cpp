#include "core/json.h"

#include "core/json_key_index.h"

#include <memory>
#include <string_view>
#include <algorithm>
#include <vector>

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

// Builds a document from the parser's events. Keys of an object are kept in
// the order written and a repeated key keeps its first place and its last
// value. A small object finds a key by looking through its members; a larger
// one keeps an index of its keys, so that an object of any size costs time in
// proportion to its members rather than to their square.
class DocumentBuilder {
    // The members of an object as the list they are kept in, in order.
    using Items = Json::object_t::Container;

    static auto keyOf(const Items &members) {
        return [&members](std::size_t i) -> const std::string & { return members[i].first; };
    }

public:
    explicit DocumentBuilder(Json &root) : _root(root) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const std::string &) { return place(value); }
    bool string(std::string &value) { return place(std::move(value)); }
    bool binary(Json::binary_t &) { return false; } // never in JSON text

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string &key) {
        Open &top = _open.back();
        Items &members = top.members();
        const std::size_t position = members.size();
        if (!top.index) {
            for (auto &member : members) {
                if (member.first == key) {
                    _slot = &member.second;
                    return true;
                }
            }
            members.emplace_back(std::move(key), nullptr);
            if (members.size() >= kIndexFrom) {
                top.index = std::make_unique<JsonKeyIndex>();
                for (std::size_t i = 0; i < members.size(); ++i) {
                    top.index->findOrAdd(i, keyOf(members));
                }
            }
        } else {
            members.emplace_back(std::move(key), nullptr);
            const std::size_t found = top.index->findOrAdd(position, keyOf(members));
            if (found != position) {
                members.pop_back();
                _slot = &members[found].second;
                return true;
            }
        }
        _slot = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &error) {
        // A number too large for a double ("1e400") is well-formed text that
        // cannot be held; the parser reports it with an error of its own.
        _error = error.id == 406 ? QStringLiteral("Invalid JSON: a number is too large to read.")
                                 : QStringLiteral("Invalid JSON at byte %1.").arg(position);
        return false;
    }

    const QString &error() const { return _error; }

private:
    // Objects with fewer members than this are searched member by member.
    static constexpr std::size_t kIndexFrom = 16;


    struct Open {
        Json *value;
        std::unique_ptr<JsonKeyIndex> index; // objects only, from kIndexFrom members on
        Items &members() { return *value->get_ptr<Json::object_t *>(); }
    };

    // Puts a value where the document expects the next one. Pointers to the
    // open containers stay valid: a container grows only while it is the
    // innermost open one.
    template <typename Value>
    Json *put(Value &&value) {
        if (_open.empty()) {
            _root = Json(std::forward<Value>(value));
            return &_root;
        }
        Json &top = *_open.back().value;
        if (top.is_array()) {
            auto &items = *top.get_ptr<Json::array_t *>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *_slot = Json(std::forward<Value>(value));
        return _slot;
    }

    template <typename Value>
    bool place(Value &&value) {
        put(std::forward<Value>(value));
        return true;
    }

    bool open(Json &&container) {
        Json *value = put(std::move(container));
        _open.push_back(Open{value, nullptr});
        return true;
    }

    bool close() {
        _open.pop_back();
        return true;
    }

    Json &_root;
    std::vector<Open> _open;
    Json *_slot = nullptr;
    QString _error;
};

// Decodes into `document`; gives the reason when the text is not a document.
std::optional<QString> decode(const QByteArray &utf8, Json &document) {
    if (const qsizetype at = tooDeepAt(utf8)) {
        return QStringLiteral("Invalid JSON at byte %1: nested deeper than %2 levels.").arg(at).arg(kMaxJsonDepth);
    }
    DocumentBuilder builder(document);
    if (!Json::sax_parse(utf8.cbegin(), utf8.cend(), &builder)) {
        return builder.error();
    }
    return std::nullopt;
}

} // namespace

Json parseJson(const QByteArray &utf8) {
    Json document;
    if (const std::optional<QString> error = decode(utf8, document)) {
        throw JsonFormatError(*error);
    }
    return document;
}

Json parseJson(const QString &text) { return parseJson(text.toUtf8()); }

std::optional<Json> tryParseJson(const QByteArray &utf8) {
    Json document;
    if (decode(utf8, document)) {
        return std::nullopt;
    }
    return document;
}

QByteArray dumpJson(const Json &value, int indent) {
    const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

void appendJsonMember(Json &object, std::string key, Json value) {
    if (object.is_null()) {
        object = Json::object();
    }
    Json::object_t::Container &members = *object.get_ptr<Json::object_t *>();
    members.emplace_back(std::move(key), std::move(value));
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
