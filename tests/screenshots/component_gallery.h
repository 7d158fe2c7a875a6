#pragma once

#include <QWidget>

#include <memory>

namespace vendrel {

class Clock;

// A page that shows every shared component in the current theme and
// language, so the kit can be judged in the screenshots.
class ComponentGallery : public QWidget {
    Q_OBJECT
public:
    explicit ComponentGallery(std::shared_ptr<Clock> clock, QWidget *parent = nullptr);
};

} // namespace vendrel
