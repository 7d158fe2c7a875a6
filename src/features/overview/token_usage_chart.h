#pragma once

#include "features/overview/token_heatmap_model.h"
#include "widgets/surface_card.h"

#include <QAbstractButton>
#include <QTimer>
#include <QVariantAnimation>

#include <optional>
#include <vector>

class QLabel;
class QScrollArea;

namespace vendrel {

class AppController;
class ElidedLabel;

// The grid of the token heatmap: eight rows of cells (slot 0 at the top) by
// the columns on show, with the column labels 5 px below. Painted in one
// piece; colour changes fade over 160 ms and a cell's tooltip shows after
// the pointer rests on it for 250 ms.
class TokenHeatmapGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCellHeight = 18;
    static constexpr int kCellMargin = 2;
    static constexpr int kRowHeight = kCellHeight + 2 * kCellMargin;
    static constexpr int kLabelGap = 5;
    static constexpr int kColourFadeMs = 160;
    static constexpr int kTooltipDelayMs = 250;

    explicit TokenHeatmapGrid(QWidget *parent = nullptr);

    void setColumns(QList<HeatmapColumn> columns, TokenHeatmapRange range);
    const QList<HeatmapColumn> &columns() const { return _columns; }
    TokenHeatmapRange range() const { return _range; }
    qint64 maximum() const { return _maximum; }
    // The range's own column width, or wider so that the columns fill the
    // width set with setFillWidth.
    int columnWidth() const;
    // The width the columns spread over when they would leave part of it
    // empty (0: their own width).
    void setFillWidth(int width);
    // The cell's rectangle (margins excluded) and its target colour.
    QRect cellRect(int column, int slot) const;
    QColor cellColor(int column, int slot) const;
    // The column and slot under a point of the grid.
    std::optional<std::pair<int, int>> cellAt(const QPoint &point) const;
    // The text shown under the column ("" for a skipped label).
    QString shownLabel(int column) const;
    // The tooltip text of the cell under the pointer, once it has rested.
    QString pendingTooltip() const { return _tooltipText; }
    bool fading() const { return _fade.state() == QAbstractAnimation::Running; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    bool event(QEvent *event) override;

private:
    void _showTooltip();
    QColor _shownColor(int column, int slot) const;

    QList<HeatmapColumn> _columns;
    TokenHeatmapRange _range = TokenHeatmapRange::day;
    qint64 _maximum = 0;
    int _fillWidth = 0;
    // The colours before the last change, by cell, while it fades.
    std::vector<QColor> _from;
    QVariantAnimation _fade;
    QTimer _tooltipTimer;
    std::optional<std::pair<int, int>> _hovered;
    QPoint _hoverGlobal;
    QString _tooltipText;
};

// One of the three range buttons: the selected one in the primary colour
// and extra bold, the others muted and of medium weight.
class HeatmapRangeButton : public QAbstractButton {
    Q_OBJECT
public:
    HeatmapRangeButton(const QString &label, QWidget *parent = nullptr);
    void setSelected(bool selected);
    bool selected() const { return _selected; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont _font;
    bool _selected = false;
};

// The "Token usage history" card: the range selector, the heatmap of the
// controller's token usage up to today on the controller's clock, and the
// legend with today's total. refresh() re-reads the controller.
class TokenUsageChart : public SurfaceCard {
    Q_OBJECT
public:
    explicit TokenUsageChart(AppController *controller, QWidget *parent = nullptr);

    void refresh();
    void setRange(TokenHeatmapRange range);
    TokenHeatmapRange range() const { return _range; }
    TokenHeatmapGrid *grid() const { return _grid; }
    QScrollArea *scrollArea() const { return _scroll; }
    HeatmapRangeButton *rangeButton(TokenHeatmapRange range) const { return _rangeButtons[size_t(range)]; }
    QString todayText() const;

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _retranslate();
    void _updateDetail();
    void _scrollToEnd();
    void _fitGrid();

    AppController *_controller;
    TokenHeatmapRange _range = TokenHeatmapRange::day;
    bool _scrollPending = true;
    QLabel *_title;
    QLabel *_detail;
    QLabel *_less;
    QLabel *_more;
    ElidedLabel *_today;
    std::array<HeatmapRangeButton *, 3> _rangeButtons{};
    QWidget *_rowLabels;
    QScrollArea *_scroll;
    TokenHeatmapGrid *_grid;
};

} // namespace vendrel
