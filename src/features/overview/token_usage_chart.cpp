/*
 * Draws token usage as a grid of eight time slots by day, week or month columns, in a card with
 * range buttons, a legend and today's total. The card's refresh() builds the columns from the
 * controller's buckets and clock and passes them to the grid, which finds their maximum and fades
 * from the old colours where the shape is the same. A new range and a new language both end in
 * that refresh(). The scroll viewport's width then sets the column width, the grid resizes itself,
 * and a pending flag keeps the view at the newest column until the scroll range is known.
 */
#include "features/overview/token_usage_chart.h"

#include "ui_foundation/localized_dates.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "utils/token_usage_formatter.h"
#include "widgets/elided_label.h"
#include "widgets/focus_ring.h"
#include "widgets/safe_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

namespace vendrel {

namespace {

constexpr int kSlots = 8;
constexpr int kRowLabelWidth = 54;

// Blends channel by channel, opacity included: t = 0 gives from, t = 1 gives to, and an opacity
// going from 0.48 to 1 stands at 0.74 halfway.
QColor mixColors(const QColor &from, const QColor &to, double t) {
    const auto mix = [t](double a, double b) { return a + (b - a) * t; };
    QColor result;
    result.setRgbF(float(mix(from.redF(), to.redF())), float(mix(from.greenF(), to.greenF())),
                   float(mix(from.blueF(), to.blueF())), float(mix(from.alphaF(), to.alphaF())));
    return result;
}

QFont smallFont() { return AppTheme::font(TextStyle::caption); }

// The fixed column of slot labels beside the grid.
class HeatmapRowLabels : public QWidget {
public:
    explicit HeatmapRowLabels(QWidget *parent) : QWidget(parent) {
        setFixedWidth(kRowLabelWidth);
        setFixedHeight(2 + kSlots * TokenHeatmapGrid::kRowHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setFont(smallFont());
        painter.setPen(AppTheme::current().onSurfaceVariant);
        for (int slot = 0; slot < kSlots; ++slot) {
            const QRect box(0, 2 + slot * TokenHeatmapGrid::kRowHeight, width(), TokenHeatmapGrid::kRowHeight);
            painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, heatmapSlotLabel(slot));
        }
    }
};

// The legend's five swatches.
class HeatmapLegendSwatches : public QWidget {
public:
    explicit HeatmapLegendSwatches(QWidget *parent) : QWidget(parent) { setFixedSize(5 * (14 + 3), 14); }

protected:
    void paintEvent(QPaintEvent *) override {
        const AppTheme &theme = AppTheme::current();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const double fractions[] = {0, 0.25, 0.5, 0.75, 1};
        for (int i = 0; i < 5; ++i) {
            painter.setBrush(heatmapLegendColor(theme, fractions[i]));
            painter.drawRoundedRect(QRectF(i * 17, 0, 14, 14), 3, 3);
        }
    }
};

} // namespace

// ------------------------------------------------------------------ grid

TokenHeatmapGrid::TokenHeatmapGrid(QWidget *parent) : QWidget(parent) {
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _fade.setStartValue(0.0);
    _fade.setEndValue(1.0);
    _fade.setDuration(kColourFadeMs);
    connect(&_fade, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(&_fade, &QVariantAnimation::finished, this, [this] {
        _from.clear();
        update();
    });
    _tooltipTimer.setSingleShot(true);
    _tooltipTimer.setInterval(kTooltipDelayMs);
    connect(&_tooltipTimer, &QTimer::timeout, this, &TokenHeatmapGrid::_showTooltip);
}

// Compares the new columns with those on show before replacing them. If count, range, maximum and
// cells all match, at most the words change; if only count and range match, the colours fade; any
// other shape switches at once, since the old cells have no counterparts to fade from.
void TokenHeatmapGrid::setColumns(QList<HeatmapColumn> columns, TokenHeatmapRange range) {
    const bool sameShape = columns.size() == _columns.size() && range == _range;
    const qint64 maximum = heatmapMaximum(columns);
    // The maximum has to match too: a cell's colour depends on its value and on the maximum, so
    // one new peak can recolour cells whose own counts stayed the same.
    if (sameShape && maximum == _maximum) {
        bool changed = false;
        bool relabelled = false;
        for (int c = 0; c < _columns.size() && !changed; ++c) {
            changed = columns[c].slots != _columns[c].slots || columns[c].date != _columns[c].date;
            relabelled = relabelled || columns[c].label != _columns[c].label ||
                         columns[c].detailLabel != _columns[c].detailLabel;
        }
        if (!changed) {
            // The same cells in the same colours; only the words under them
            // and in their tooltips may be new (another language).
            if (relabelled) {
                _columns = std::move(columns);
                update();
            }
            return;
        }
    }
    // The colours shown now, for the fade from them to the new ones.
    std::vector<QColor> from;
    // Read before the columns, the maximum and the fade are changed, because _shownColor() uses
    // all of them. While a fade is still running this captures its halfway colours, so the next
    // one goes on from what is on screen without a jump.
    if (sameShape && motionEnabled()) {
        from.reserve(size_t(_columns.size()) * kSlots);
        for (int c = 0; c < _columns.size(); ++c) {
            for (int s = 0; s < kSlots; ++s) {
                from.push_back(_shownColor(c, s));
            }
        }
    }
    _columns = std::move(columns);
    _range = range;
    _maximum = maximum;
    _fade.stop();
    _from.clear();
    if (sameShape && motionEnabled()) {
        _from = std::move(from);
        _fade.start();
    }
    // A shorter list can leave the hovered column behind: column 20 of 30 days does not exist
    // among 12 months.
    if (_hovered && (_hovered->first >= _columns.size())) {
        _hovered.reset();
        _tooltipTimer.stop();
    }
    updateGeometry();
    // The scroll area does not resize its widget, so the grid has to take its new size itself.
    resize(sizeHint());
    update();
}

// The natural width is the cell plus 2 px on each side. Twelve months in 800 px get 800 / 12 = 66
// px instead of 46 and leave 8 px over; thirty days in 600 px would get 20, less than their
// natural 22, so they stay at 22 and the 660 px grid scrolls.
int TokenHeatmapGrid::columnWidth() const {
    const int natural = heatmapCellWidth(_range) + 2 * kCellMargin;
    if (_fillWidth <= 0 || _columns.isEmpty()) {
        return natural;
    }
    return std::max(natural, _fillWidth / int(_columns.size()));
}

void TokenHeatmapGrid::setFillWidth(int width) {
    if (width == _fillWidth) {
        return;
    }
    _fillWidth = width;
    updateGeometry();
    resize(sizeHint());
    update();
}

QSize TokenHeatmapGrid::sizeHint() const {
    const int labelHeight = QFontMetrics(smallFont()).height();
    return {int(_columns.size()) * columnWidth(), kSlots * kRowHeight + kLabelGap + labelHeight};
}

QRect TokenHeatmapGrid::cellRect(int column, int slot) const {
    return {column * columnWidth() + kCellMargin, slot * kRowHeight + kCellMargin, columnWidth() - 2 * kCellMargin,
            kCellHeight};
}

QColor TokenHeatmapGrid::cellColor(int column, int slot) const {
    return heatmapCellColor(AppTheme::current(), _columns.at(column).slots[size_t(slot)], _maximum);
}

// _from lists the cells column by column, eight to a column, in the order setColumns() captured
// them: column 2, slot 3 is index 19. Without a running fade or an old colour for the cell, the
// target is returned as it is.
QColor TokenHeatmapGrid::_shownColor(int column, int slot) const {
    const QColor target = cellColor(column, slot);
    const size_t index = size_t(column) * kSlots + size_t(slot);
    if (_from.empty() || index >= _from.size() || _fade.state() != QAbstractAnimation::Running) {
        return target;
    }
    return mixColors(_from[index], target, _fade.currentValue().toDouble());
}

// Margins count as part of their cell, so the pointer meets no gaps between cells. Negative points
// are turned away first because integer division rounds towards zero: -5 / 22 would be column 0.
// From y = 176 on the slot is 8 or more, so the column labels hit no cell.
std::optional<std::pair<int, int>> TokenHeatmapGrid::cellAt(const QPoint &point) const {
    if (point.x() < 0 || point.y() < 0 || columnWidth() <= 0) {
        return std::nullopt;
    }
    const int column = point.x() / columnWidth();
    const int slot = point.y() / kRowHeight;
    if (column >= _columns.size() || slot >= kSlots) {
        return std::nullopt;
    }
    return std::make_pair(column, slot);
}

QString TokenHeatmapGrid::shownLabel(int column) const {
    return heatmapLabelShown(_range, column, int(_columns.size())) ? _columns.at(column).label : QString();
}

void TokenHeatmapGrid::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int c = 0; c < _columns.size(); ++c) {
        for (int s = 0; s < kSlots; ++s) {
            painter.setBrush(_shownColor(c, s));
            painter.drawRoundedRect(QRectF(cellRect(c, s)), 4, 4);
        }
    }
    painter.setFont(smallFont());
    painter.setPen(theme.onSurfaceVariant);
    const int labelTop = kSlots * kRowHeight + kLabelGap;
    const int labelHeight = height() - labelTop;
    const QFontMetrics metrics(smallFont());
    for (int c = 0; c < _columns.size(); ++c) {
        const QString label = shownLabel(c);
        if (label.isEmpty()) {
            continue;
        }
        // Centred under its column; it may spill over its neighbours, but
        // never past the grid's ends.
        const int w = metrics.horizontalAdvance(label) + 2;
        int x = c * columnWidth() + (columnWidth() - w) / 2;
        // A 32 px label under the first 22 px column would start at -5 and is moved to 0. The
        // inner max keeps the upper bound from going negative when the label is wider than the
        // grid; std::clamp is undefined for an upper bound below the lower one.
        x = std::clamp(x, 0, std::max(0, width() - w));
        painter.drawText(QRect(x, labelTop, w, labelHeight), Qt::AlignCenter | Qt::TextSingleLine, label);
    }
}

// Only a change of cell hides the tooltip and restarts the delay; moves within a cell just update
// the position at which it will appear.
void TokenHeatmapGrid::mouseMoveEvent(QMouseEvent *event) {
    const auto cell = cellAt(event->position().toPoint());
    _hoverGlobal = event->globalPosition().toPoint();
    if (cell != _hovered) {
        _hovered = cell;
        _tooltipText.clear();
        QToolTip::hideText();
        if (cell) {
            _tooltipTimer.start();
        } else {
            _tooltipTimer.stop();
        }
    }
    QWidget::mouseMoveEvent(event);
}

void TokenHeatmapGrid::leaveEvent(QEvent *event) {
    // Forgetting the cell matters: when the pointer returns to the same one, mouseMoveEvent() sees
    // a change and starts the delay again.
    _hovered.reset();
    _tooltipTimer.stop();
    _tooltipText.clear();
    QToolTip::hideText();
    QWidget::leaveEvent(event);
}

bool TokenHeatmapGrid::event(QEvent *event) {
    // The grid shows its own tooltips on its own delay.
    if (event->type() == QEvent::ToolTip) {
        return true;
    }
    return QWidget::event(event);
}

// Runs when the delay ends. setColumns() may have replaced the columns since the pointer entered
// the cell, hence the second check, and the value is read only now so that the tooltip gives the
// current count.
void TokenHeatmapGrid::_showTooltip() {
    if (!_hovered || _hovered->first >= _columns.size()) {
        return;
    }
    const HeatmapColumn &column = _columns.at(_hovered->first);
    _tooltipText = heatmapTooltip(this, column, _hovered->second, column.slots[size_t(_hovered->second)]);
    QToolTip::showText(_hoverGlobal, plainToolTip(_tooltipText), this, cellRect(_hovered->first, _hovered->second));
}

// ---------------------------------------------------------- range button

HeatmapRangeButton::HeatmapRangeButton(const QString &label, QWidget *parent) : QAbstractButton(parent) {
    setText(label);
    setCursor(Qt::PointingHandCursor);
    _font = AppTheme::font(TextStyle::bodySmall);
    setFocusPolicy(Qt::TabFocus);
}

void HeatmapRangeButton::setSelected(bool selected) {
    if (selected == _selected) {
        return;
    }
    _selected = selected;
    updateGeometry();
    update();
}

// Measured in extra bold whether selected or not, so the selector does not shift when the weight
// changes; 8 px are added left and right, 5 px above and below.
QSize HeatmapRangeButton::sizeHint() const {
    QFont bold = _font;
    bold.setWeight(QFont::ExtraBold);
    return {textAdvance(bold, text()) + 16, QFontMetrics(bold).height() + 10};
}

void HeatmapRangeButton::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || hasFocus()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(theme.primary, 0.08));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    QFont font = _font;
    font.setWeight(_selected ? QFont::ExtraBold : QFont::Medium);
    painter.setFont(font);
    painter.setPen(_selected ? theme.primary : theme.onSurfaceVariant);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ----------------------------------------------------------------- chart

TokenUsageChart::TokenUsageChart(AppController *controller, QWidget *parent)
    : SurfaceCard(nullptr, 18, parent), _controller(controller) {
    QVBoxLayout *column = contentLayout();
    column->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setSpacing(12);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(4);
    _title = plainLabel(QString(), this);
    QFont titleFont = AppTheme::font(TextStyle::titleSmall);
    titleFont.setBold(true);
    _title->setFont(titleFont);
    _detail = plainLabel(QString(), this);
    _detail->setFont(smallFont());
    _detail->setProperty("vendrelMuted", true);
    _detail->setWordWrap(true);
    titles->addWidget(_title);
    titles->addWidget(_detail);
    header->addLayout(titles, 1);
    auto *selector = new QHBoxLayout();
    selector->setSpacing(2);
    // The enum's values index _rangeButtons, and _retranslate() names buttons 0, 1 and 2 in the
    // same order, so the three have to change together. The texts stay empty until that call.
    for (const TokenHeatmapRange range : {TokenHeatmapRange::day, TokenHeatmapRange::week, TokenHeatmapRange::month}) {
        auto *button = new HeatmapRangeButton(QString(), this);
        connect(button, &QAbstractButton::clicked, this, [this, range] { setRange(range); });
        _rangeButtons[size_t(range)] = button;
        selector->addWidget(button);
    }
    header->addLayout(selector);
    header->setAlignment(selector, Qt::AlignTop);
    column->addLayout(header);
    column->addSpacing(14);

    auto *gridRow = new QHBoxLayout();
    gridRow->setSpacing(0);
    _rowLabels = new HeatmapRowLabels(this);
    gridRow->addWidget(_rowLabels, 0, Qt::AlignTop);
    _grid = new TokenHeatmapGrid();
    _scroll = new QScrollArea(this);
    FocusRing::add(_scroll, nullptr, 8);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(false);
    // With no vertical bar, the viewport's width does not depend on the grid's height, so
    // _fitGrid() can share it out without causing another change of width.
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll->setWidget(_grid);
    _scroll->viewport()->setAutoFillBackground(false);
    _grid->setAutoFillBackground(false);
    _scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The newest column can be scrolled to only once the bar has its range. A 660 px grid in a 500
    // px viewport gives max = 160, its right end. A maximum of 0 while the card is hidden may come
    // before the real layout, so the request stays pending; once it is met, later range changes
    // leave the user's position alone.
    connect(_scroll->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (_scrollPending) {
            _scroll->horizontalScrollBar()->setValue(max);
            if (max > 0 || isVisible()) {
                _scrollPending = false;
            }
        }
    });
    gridRow->addWidget(_scroll, 1);
    column->addLayout(gridRow);
    column->addSpacing(10);

    auto *legend = new QHBoxLayout();
    legend->setSpacing(8);
    _less = plainLabel(QString(), this);
    _less->setFont(smallFont());
    _less->setProperty("vendrelMuted", true);
    _more = plainLabel(QString(), this);
    _more->setFont(smallFont());
    _more->setProperty("vendrelMuted", true);
    legend->addWidget(_less);
    legend->addWidget(new HeatmapLegendSwatches(this));
    legend->addWidget(_more);
    legend->addStretch(1);
    _today = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::primary(), this);
    _today->setWeight(QFont::Bold);
    _today->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    legend->addWidget(_today);
    column->addLayout(legend);

    _retranslate();
    refresh();
}

void TokenUsageChart::_retranslate() {
    _title->setText(localizedText(this, QStringLiteral("tokenUsageHistory")));
    _scroll->setAccessibleName(localizedText(this, QStringLiteral("tokenHeatmapName")));
    _updateDetail();
    _less->setText(localizedText(this, QStringLiteral("tokenUsageLess")));
    _more->setText(localizedText(this, QStringLiteral("tokenUsageMore")));
    _rangeButtons[0]->setText(localizedText(this, QStringLiteral("tokenUsageDay")));
    _rangeButtons[1]->setText(localizedText(this, QStringLiteral("tokenUsageWeek")));
    _rangeButtons[2]->setText(localizedText(this, QStringLiteral("tokenUsageMonth")));
    for (auto *button : _rangeButtons) {
        button->updateGeometry();
    }
    _today->setText(todayText());
}

QString TokenUsageChart::todayText() const {
    const QDate today = _controller->clock()->now().date();
    return localizedText(this, QStringLiteral("tokenUsageTodayTotal"),
                         {{QStringLiteral("count"),
                           formatEstimatedTokens(_controller->tokenUsage().todayEstimatedTokens(today))}});
}

void TokenUsageChart::_updateDetail() {
    // Syncing is promised only where an address to sync to is configured
    // and the last sync to it did not fail.
    _detail->setText(localizedText(this, _controller->tokenUsageSynced() ? QStringLiteral("tokenUsageHistoryDetail")
                                                                          : QStringLiteral("tokenUsageHistoryLocalDetail")));
}

void TokenUsageChart::refresh() {
    _updateDetail();
    const QDate today = _controller->clock()->now().date();
    _grid->setColumns(
        buildHeatmapColumns(_controller->tokenUsage().buckets(), today, _range, LocalizedDates::of(this).locale()),
        _range);
    _fitGrid();
    for (size_t i = 0; i < _rangeButtons.size(); ++i) {
        _rangeButtons[i]->setSelected(size_t(_range) == i);
    }
    _today->setText(todayText());
    // Room for the scroll bar is kept even while it is hidden, so the card's height does not jump
    // when it appears and the column labels are not cut off.
    _scroll->setFixedHeight(_grid->sizeHint().height() + _scroll->horizontalScrollBar()->sizeHint().height());
}

void TokenUsageChart::setRange(TokenHeatmapRange range) {
    _range = range;
    // Set before refresh(), because new column widths can change the scroll range during that
    // call. The explicit _scrollToEnd() afterwards covers a range that did not change and so sent
    // no signal.
    _scrollPending = true;
    refresh();
    _scrollToEnd();
}

void TokenUsageChart::_scrollToEnd() {
    QScrollBar *bar = _scroll->horizontalScrollBar();
    bar->setValue(bar->maximum());
}

// Each show returns to the newest column, even if the user had scrolled back.
void TokenUsageChart::showEvent(QShowEvent *event) {
    SurfaceCard::showEvent(event);
    _fitGrid();
    _scrollToEnd();
}

void TokenUsageChart::resizeEvent(QResizeEvent *event) {
    SurfaceCard::resizeEvent(event);
    _fitGrid();
}

void TokenUsageChart::_fitGrid() {
    // The columns spread over the card's width rather than leave its end
    // empty; too many for it, they keep their width and scroll.
    _grid->setFillWidth(_scroll->viewport()->width());
}

void TokenUsageChart::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
        // The column labels follow the language's date order.
        refresh();
    }
    SurfaceCard::changeEvent(event);
}

} // namespace vendrel
