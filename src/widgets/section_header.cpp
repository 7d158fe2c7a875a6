/*
 * Lays out a title and subtitle column that takes the spare width, with an optional wrapping block
 * of actions to its right. Both texts go through plainLabel, so markup in them is not interpreted.
 * The constructor and setSubtitle() apply the same rule, that an empty subtitle is hidden and
 * takes no space.
 */
#include "widgets/section_header.h"

#include "ui_foundation/app_theme.h"
#include "widgets/flow_layout.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vendrel {

SectionHeader::SectionHeader(const QString &title, const QString &subtitle, const QList<QWidget *> &actions,
                             QWidget *parent)
    : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(actions.isEmpty() ? 0 : 16);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(4);
    _title = plainLabel(title, this);
    _title->setFont(AppTheme::font(TextStyle::headline));
    _title->setWordWrap(true);
    _subtitle = plainLabel(subtitle, this);
    _subtitle->setProperty("vendrelMuted", true);
    _subtitle->setWordWrap(true);
    _subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    // Takes up the extra height when the actions are taller, keeping the texts at the top.
    texts->addStretch(1);
    row->addLayout(texts, 1);
    if (!actions.isEmpty()) {
        // Created only when there are actions, so actionArea() stays null otherwise.
        _actions = new QWidget(this);
        auto *flow = new FlowLayout(_actions, 8, 8);
        flow->setRowAlignment(Qt::AlignRight);
        for (QWidget *action : actions) {
            flow->addWidget(action);
        }
        // The actions may wrap onto more rows as the width shrinks, so the area declares that its
        // height depends on its width.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        _actions->setSizePolicy(policy);
        row->addWidget(_actions, 0, Qt::AlignTop);
    }
}

void SectionHeader::setSubtitle(const QString &subtitle) {
    _subtitle->setText(subtitle);
    _subtitle->setVisible(!subtitle.isEmpty());
}

} // namespace vendrel
