// Reading JSON documents of hostile shapes: one 5 MB object of 300,000
// keys, one object of 62,000 keys that collide in a table placed by the
// standard library's string hash, 100,000 small objects in a list, and one
// long string. Each is read
// with the application's reader and with the library's plain (unordered)
// reading of the same bytes in the same run; the goal is at most twice the
// plain reading, and under 100 ms for a 5 MB document.

#include "core/json.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using namespace vendrel;

namespace {

QByteArray manyKeys(int keys) {
    std::string text = "{";
    text.reserve(static_cast<std::size_t>(keys) * 18);
    for (int i = 0; i < keys; ++i) {
        if (i > 0) {
            text += ',';
        }
        text += "\"k" + std::to_string(static_cast<long long>(i) * 7919 % 1000003) + "\":" + std::to_string(i);
    }
    text += '}';
    return QByteArray::fromStdString(text);
}

// Keys whose standard string hash falls into the first 1,024 slots of a
// table of 131,072 (and so of every smaller one): the shape that made an
// index placed by that hash walk past nearly every earlier key.
QByteArray collidingKeys(int keys) {
    std::string text = "{";
    int found = 0;
    for (std::uint64_t i = 0; found < keys; ++i) {
        const std::string key = "c" + std::to_string(i);
        if ((std::hash<std::string_view>()(key) & 0x1ffff) >= 1024) {
            continue;
        }
        text += (found == 0 ? "\"" : ",\"") + key + "\":" + std::to_string(found % 1000);
        ++found;
    }
    text += '}';
    return QByteArray::fromStdString(text);
}

QByteArray smallObjects(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += ',';
        }
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) + R"(","on":true,"size":12.5})";
    }
    text += ']';
    return QByteArray::fromStdString(text);
}

QByteArray longString(std::size_t bytes) {
    std::string text = "{\"version\":\"";
    text.reserve(bytes + 64);
    while (text.size() < bytes) {
        text += "1.2.3-prerelease+build.\\u00e9 ";
    }
    text += "\"}";
    return QByteArray::fromStdString(text);
}

// The shortest of a few runs, in milliseconds.
double bestOf(int runs, const std::function<void()> &work) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

bool report(const char *shape, const QByteArray &bytes) {
    std::size_t members = 0;
    const double ours = bestOf(5, [&] { members += parseJson(bytes).size(); });
    const double plain = bestOf(5, [&] { members += nlohmann::json::parse(bytes.cbegin(), bytes.cend()).size(); });
    const double ratio = ours / plain;
    const double megabytes = bytes.size() / 1e6;
    const double per5Mb = ours * 5.0 / megabytes;
    const bool met = ratio <= 2.0 && per5Mb < 100.0;
    std::printf("%-28s %6.2f MB  ours %8.2f ms  plain json %8.2f ms  ratio %5.2fx (goal <= 2x)  "
                "%7.2f ms per 5 MB (goal < 100)  %s\n",
                shape, megabytes, ours, plain, ratio, per5Mb, met ? "met" : "MISSED");
    return met && members > 0;
}

} // namespace

int main() {
    bool met = true;
    met = report("300,000 keys in one object", manyKeys(300000)) && met;
    met = report("62,000 colliding keys", collidingKeys(62000)) && met;
    met = report("100,000 small objects", smallObjects(100000)) && met;
    met = report("one 5 MB string", longString(5 * 1000 * 1000)) && met;
    std::printf("%s\n", met ? "All goals met." : "A goal was missed.");
    return met ? 0 : 1;
}
