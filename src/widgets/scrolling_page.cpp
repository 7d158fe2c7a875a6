#include "widgets/scrolling_page.h"

#include "widgets/focus_ring.h"
#include "widgets/section_header.h"

#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace vendrel {

ScrollingPage::ScrollingPage(QWidget *parent) : QWidget(parent) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    // A stop of Tab (the arrows scroll the page): it shows when it has it,
    // in the page's margin, clear of the title and cards at its edges.
    FocusRing::add(_scroll, this, 12, kFocusRingOutset);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget();
    content->setAutoFillBackground(false);
    _column = new QVBoxLayout(content);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(kSpacing);
    _scroll->setWidget(content);
    _scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(_scroll);
    // While a rebuild settles, the column grows back to its height: the
    // position follows as soon as it fits again.
    connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (_keptScroll && *_keptScroll <= maximum) {
            _scroll->verticalScrollBar()->setValue(*_keptScroll);
        }
    });
}

QWidget *ScrollingPage::content() const { return _scroll->widget(); }

int ScrollingPage::contentWidth() const {
    const QMargins margins = _column->contentsMargins();
    return content()->width() - margins.left() - margins.right();
}

void ScrollingPage::setHeader(const QString &title, const QString &subtitle, const QList<QWidget *> &actions) {
    replaceView(_header, static_cast<QWidget *>(new SectionHeader(title, subtitle, actions, content())));
}

SectionHeader *ScrollingPage::header() const { return static_cast<SectionHeader *>(_header); }

void ScrollingPage::addTrailingStretch() { _column->addStretch(1); }

void ScrollingPage::_replace(QWidget *current, QWidget *next) {
    if (current == nullptr) {
        // Below the last view, above a trailing stretch.
        int index = _column->count();
        while (index > 0 && _column->itemAt(index - 1)->widget() == nullptr) {
            --index;
        }
        _column->insertWidget(index, next);
        return;
    }
    const int index = _column->indexOf(current);
    current->hide();
    current->deleteLater();
    _column->insertWidget(index, next);
}

void ScrollingPage::rebuild() {
    _rebuildPending = false;
    _stale = false;
    // The views are replaced under the reader: the page stays where it was
    // scrolled to. Hiding a view that held the focus scrolls the next
    // control into sight, and the column is shorter for a moment: both are
    // undone once the new views have their size.
    QScrollBar *bar = _scroll->verticalScrollBar();
    // A rebuild that follows another before the page settled keeps the
    // first one's position.
    const int before = _keptScroll.value_or(bar->value());
    build();
    if (before <= 0) {
        return;
    }
    _keptScroll = before;
    if (QLayout *layout = content()->layout()) {
        layout->activate();
    }
    bar->setValue(before);
    // The new views may take a few turns of the event loop to reach their
    // height; a column that stays shorter ends the wait.
    QTimer::singleShot(0, this, [this, bar = QPointer<QScrollBar>(bar)] {
        if (bar && _keptScroll && *_keptScroll <= bar->maximum()) {
            bar->setValue(*_keptScroll);
            _keptScroll.reset();
            return;
        }
        QTimer::singleShot(100, this, [this, bar] {
            if (bar && _keptScroll) {
                bar->setValue(*_keptScroll);
            }
            _keptScroll.reset();
        });
    });
}

void ScrollingPage::scheduleRebuild() {
    if (!isVisible()) {
        _stale = true;
        return;
    }
    if (_rebuildPending) {
        return;
    }
    _rebuildPending = true;
    QTimer::singleShot(0, this, [this] {
        if (!_rebuildPending) {
            return;
        }
        if (!isVisible()) {
            // Hidden since: the next show brings it up to date.
            _rebuildPending = false;
            _stale = true;
            return;
        }
        rebuild();
    });
}

void ScrollingPage::showEvent(QShowEvent *event) {
    if (_stale) {
        // Before the frame that shows the page.
        rebuild();
    }
    QWidget::showEvent(event);
    if (!_shown) {
        _shown = true;
        // The first frame is drawn before the next turn of the event loop.
        QTimer::singleShot(0, this, [this] { afterFirstFrame(); });
    }
}

void ScrollingPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        scheduleRebuild();
    }
    QWidget::changeEvent(event);
}

} // namespace vendrel
