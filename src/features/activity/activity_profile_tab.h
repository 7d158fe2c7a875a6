#pragma once

#include "core/clock.h"
#include "models/tunnel_profile.h"
#include "widgets/profile_shown_presence.h"

#include <QColor>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;
class QVariantAnimation;

namespace vendrel {

class ElidedLabel;
class IconLabel;
class ProfileLastActivityInline;

// One profile in the Activity page's tab strip: its presence icon (an
// equaliser while its console streams), name, status line and last AI
// activity. The selected tab is tinted and outlined in the presence colour;
// the change of fill and outline is animated.
class ActivityProfileTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 168;
    static constexpr int kMaximumWidth = 232;
    static constexpr int kAnimationMs = 200;

    struct StreamState {
        bool streaming = false;
        bool catchingUp = false;
        qsizetype backlog = 0;
        bool operator==(const StreamState &other) const = default;
    };

    ActivityProfileTab(std::shared_ptr<Clock> clock, std::function<void(const QString &)> onTap,
                       QWidget *parent = nullptr);

    // The tab shows the profile's own presence, or the one given (a managed
    // project's tunnel reads as the project's card does).
    void setProfile(const TunnelProfile &profile, std::optional<ProfileShownPresence> shown = std::nullopt);
    void setSelected(bool selected);
    void setStreamState(StreamState state);

    const QString &profileName() const { return _profile.name(); }
    bool isSelected() const { return _selected; }
    QString statusText() const;
    char16_t iconGlyph() const;
    // The tab's icon for a presence while it does not stream.
    static char16_t iconForPresence(TunnelPresenceState state);
    // The status line in the context's language: the presence label (in that
    // language already), and the stream state.
    static QString statusLine(const QObject *context, const QString &presenceLabel, StreamState state);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _refresh();
    // The icon and the status line: what the stream state changes.
    void _refreshStream();
    void _animateTo(double selectedness);
    TunnelPresenceState _presence() const;

    std::shared_ptr<Clock> _clock;
    std::function<void(const QString &)> _onTap;
    TunnelProfile _profile;
    std::optional<ProfileShownPresence> _shown;
    bool _selected = false;
    StreamState _stream;
    double _selectedness = 0.0; // 0 unselected look, 1 selected look
    QVariantAnimation *_animation = nullptr;
    IconLabel *_icon;
    ElidedLabel *_name;
    ElidedLabel *_status;
    QVBoxLayout *_lines;
    ProfileLastActivityInline *_lastActivity = nullptr;
};

} // namespace vendrel
