#pragma once

#include "core/clock.h"
#include "widgets/profile_shown_presence.h"
#include "models/tunnel_profile.h"

#include <QFrame>

#include <functional>
#include <memory>

namespace vendrel {

// A profile on a narrow window: a tile with its presence badge, name,
// presence detail and last activity, which expands to show its actions.
class CompactProfileCard : public QFrame {
    Q_OBJECT
public:
    CompactProfileCard(const TunnelProfile &profile, const ProfileShownPresence &presence,
                       std::shared_ptr<Clock> clock, bool expanded,
                       std::function<void(const QString &, bool)> onExpandedChanged, QWidget *parent = nullptr);
    // Shows the profile's new state in the same views.
    void setProfile(const TunnelProfile &profile, const ProfileShownPresence &presence);
    // The line under the name as shown.
    QString detailText() const;
    // The actions shown while expanded.
    void setActions(QWidget *actions);
    bool isExpanded() const { return _expanded; }
    void setExpanded(bool expanded);
    const QString &profileName() const { return _profileName; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString _profileName;
    bool _expanded;
    std::function<void(const QString &, bool)> _onExpandedChanged;
    QWidget *_tile;
    QWidget *_body;
    class IconBadge *_badge;
    class ElidedLabel *_name;
    class ElidedLabel *_detail;
    class ProfileLastActivityChip *_chip;
    class IconLabel *_chevron;
};

} // namespace vendrel
