#pragma once

#include "core/clock.h"

#include <QDateTime>
#include <QWidget>

#include <memory>
#include <optional>

namespace vendrel {

class ElidedLabel;
class IconLabel;

// The last AI activity in a line of text: a small clock icon and the time
// label in the muted colour (fainter without activity), one line. The label
// reads the language of the view it sits in, and follows a language switch.
class ProfileLastActivityInline : public QWidget {
    Q_OBJECT
public:
    explicit ProfileLastActivityInline(std::optional<QDateTime> lastActivityAt,
                                       std::shared_ptr<Clock> clock = Clock::system(), QWidget *parent = nullptr);

    QString label() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void _retranslate();

    std::optional<QDateTime> _lastActivityAt;
    std::shared_ptr<Clock> _clock;
    IconLabel *_icon;
    ElidedLabel *_label;
};

} // namespace vendrel
