#pragma once

#include "core/clock.h"
#include "core/clock_timer.h"

#include <QFrame>

#include <cstdint>
#include <memory>

class QLabel;

namespace vendrel {

class ElidedLabel;

// The top bar's tile with the total of estimated tokens. A new total is
// counted up (or down) to from the value shown over 500 ms, easing out
// cubically; the first value is shown as it is.
class LiveTokenCounter : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 270;
    static constexpr int kAnimationMs = 500;
    static constexpr int kFrameMs = 16;

    explicit LiveTokenCounter(std::shared_ptr<Clock> clock, QWidget *parent = nullptr);

    void setTokens(std::int64_t tokens);
    std::int64_t tokens() const { return _target; }
    // The value the tile shows now.
    std::int64_t shownTokens() const { return _shown; }
    QString shownText() const;
    bool isAnimating() const { return _timer != nullptr; }

    // The eased value at a fraction (0 to 1) of the animation, rounded.
    static std::int64_t interpolate(std::int64_t from, std::int64_t to, double fraction);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _tick();
    void _show(std::int64_t value);
    void _retranslate();

    std::shared_ptr<Clock> _clock;
    std::unique_ptr<ClockTimer> _timer;
    bool _hasValue = false;
    std::int64_t _target = 0;
    std::int64_t _shown = 0;
    std::int64_t _from = 0;
    qint64 _startedMs = 0;
    ElidedLabel *_caption;
    QLabel *_number;
};

} // namespace vendrel
