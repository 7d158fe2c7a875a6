#pragma once

#include <QFont>

#include "core/clock.h"

#include <QDateTime>
#include <QWidget>

#include <memory>
#include <optional>

namespace vendrel {

// The last AI activity of a profile as a pill: a clock icon and the time
// label, and unless compact a dot and the relative age. Highlighted in the
// secondary colours when there was activity, muted when there was none.
// The texts read the language of the view it sits in, and follow a language
// switch.
class ProfileLastActivityChip : public QWidget {
    Q_OBJECT
public:
    ProfileLastActivityChip(std::optional<QDateTime> lastActivityAt, bool compact,
                            std::shared_ptr<Clock> clock = Clock::system(), QWidget *parent = nullptr);

    // Shows another last activity, aged on the same clock.
    void setLastActivityAt(std::optional<QDateTime> lastActivityAt);

    QString label() const { return _label; }
    // The relative age, or "No activity yet"; not shown when compact.
    QString secondaryText() const { return _secondary; }
    bool compact() const { return _compact; }
    bool highlighted() const { return _lastActivityAt.has_value(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Polished without the style sheet's caches (self_painted_view.h).
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _retranslate();
    // The texts shown, as the chip's accessible name.
    void _nameForScreenReader();

    std::shared_ptr<Clock> _clock;
    // The font the view measures and paints with; a style sheet never changes it.
    QFont _font;
    std::optional<QDateTime> _lastActivityAt;
    bool _compact;
    QString _label;
    QString _secondary;
};

} // namespace vendrel
