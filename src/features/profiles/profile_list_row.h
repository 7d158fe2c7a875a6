#pragma once

#include "core/clock.h"
#include "widgets/profile_shown_presence.h"
#include "models/tunnel_profile.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace vendrel {

// One row of the Profiles page's list: presence badge, name, presence label,
// compact last-activity chip and, while AI-active, sparkles. Tinted and
// outlined in the presence colour, strongly when selected.
class ProfileListRow : public QWidget {
    Q_OBJECT
public:
    ProfileListRow(const TunnelProfile &profile, const ProfileShownPresence &presence, bool selected,
                   std::shared_ptr<Clock> clock, std::function<void(const QString &)> onTap,
                   QWidget *parent = nullptr);
    // Shows the profile's new state, or the selection, in the same views.
    void setProfile(const TunnelProfile &profile, const ProfileShownPresence &presence, bool selected);
    // The presence label as shown.
    QString presenceText() const;
    const QString &profileName() const { return _profile.name(); }
    bool isSelected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    TunnelProfile _profile;
    ProfileShownPresence _shown;
    bool _selected;
    class IconBadge *_badge;
    class ElidedLabel *_name;
    class ElidedLabel *_presence;
    class ProfileLastActivityChip *_chip;
    class IconLabel *_sparkles;
    std::function<void(const QString &)> _onTap;
};

} // namespace vendrel
