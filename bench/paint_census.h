#pragma once

// What a window draws: the frames (backing store flushes of its top-level
// windows) and the paint events of its widgets, counted program-wide, with
// the widgets that paint most (class, parent's class, text, painted size).

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace vendrel::bench {

class PaintCensus : public QObject {
public:
    PaintCensus() { qApp->installEventFilter(this); }

    // Frames that drew something.
    long frames() const { return _frames + (_requested && _paints > _paintsAtRequest ? 1 : 0); }
    long paints() const { return _paints; }
    // Starts the counts over.
    void reset() {
        _frames = 0;
        _paints = 0;
        _requested = false;
        _paintsAtRequest = 0;
        _counts.clear();
    }
    // The `top` widgets that painted most, a line each.
    void print(size_t top) const {
        std::vector<std::pair<long, QByteArray>> sorted;
        for (const auto &[name, count] : _counts) {
            sorted.emplace_back(count, name);
        }
        std::sort(sorted.rbegin(), sorted.rend());
        for (size_t i = 0; i < std::min(top, sorted.size()); ++i) {
            std::printf("    %6ld paints of %s\n", sorted[i].first, sorted[i].second.constData());
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!watched->isWidgetType()) {
            return false;
        }
        if (event->type() == QEvent::UpdateRequest && static_cast<QWidget *>(watched)->isWindow()) {
            // The paints of a frame come while its request is handled: the
            // previous request drew something when paints came since.
            _frames += _requested && _paints > _paintsAtRequest ? 1 : 0;
            _requested = true;
            _paintsAtRequest = _paints;
        } else if (event->type() == QEvent::Paint) {
            ++_paints;
            QByteArray name = watched->metaObject()->className();
            if (watched->parent() != nullptr) {
                name += QByteArray(" in ") + watched->parent()->metaObject()->className();
            }
            if (auto *label = qobject_cast<QLabel *>(watched)) {
                name += " \"" + label->text().left(30).toUtf8() + "\"";
            } else if (auto *button = qobject_cast<QAbstractButton *>(watched)) {
                name += " \"" + button->text().left(30).toUtf8() + "\"";
            }
            const QRect r = static_cast<QPaintEvent *>(event)->rect();
            name += " " + QByteArray::number(r.width()) + "x" + QByteArray::number(r.height());
            ++_counts[name];
        }
        return false;
    }

private:
    long _frames = 0;
    long _paints = 0;
    bool _requested = false;
    long _paintsAtRequest = 0;
    std::map<QByteArray, long> _counts;
};

} // namespace vendrel::bench
