#pragma once

#include <QLabel>

namespace vendrel {

// Plain text that the user can select and copy (paths, messages, versions).
// It wraps at word boundaries and never renders markup.
class SelectableLabel : public QLabel {
    Q_OBJECT
public:
    explicit SelectableLabel(const QString &text = QString(), QWidget *parent = nullptr);
};

} // namespace vendrel
