#pragma once

#include <QList>
#include <QWidget>

class QLabel;

namespace vendrel {

// A page header: the bold headline title above a secondary subtitle, taking
// the free width, and the page's actions in a wrapping row at the right
// (no action area at all when there are none).
class SectionHeader : public QWidget {
    Q_OBJECT
public:
    SectionHeader(const QString &title, const QString &subtitle, const QList<QWidget *> &actions = {},
                  QWidget *parent = nullptr);

    QLabel *titleLabel() const { return _title; }
    QLabel *subtitleLabel() const { return _subtitle; }
    // Replaces the subtitle; an empty one hides the line.
    void setSubtitle(const QString &subtitle);
    // The row holding the actions; null when there are none.
    QWidget *actionArea() const { return _actions; }

private:
    QLabel *_title;
    QLabel *_subtitle;
    QWidget *_actions = nullptr;
};

} // namespace vendrel
