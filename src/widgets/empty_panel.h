#pragma once

#include <QWidget>

class QLabel;

namespace vendrel {

class IconLabel;

// The empty state of a list or page: centred, at most 520 px wide, a large
// muted icon above a bold title and a secondary detail.
class EmptyPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaximumWidth = 520;

    EmptyPanel(char16_t icon, const QString &title, const QString &detail, QWidget *parent = nullptr);

    IconLabel *iconLabel() const { return _icon; }
    QLabel *titleLabel() const { return _title; }
    QLabel *detailLabel() const { return _detail; }

private:
    IconLabel *_icon;
    QLabel *_title;
    QLabel *_detail;
};

} // namespace vendrel
