#pragma once

#include "models/tunnel_profile.h"

#include <QWidget>

namespace vendrel {

// A profile's presence icon in a round badge: the presence colour on the
// same colour at 16 % opacity.
class PresenceIconBadge : public QWidget {
    Q_OBJECT
public:
    explicit PresenceIconBadge(TunnelPresenceState state, int diameter = 34, QWidget *parent = nullptr);
    TunnelPresenceState state() const { return _state; }
    QSize sizeHint() const override { return {_diameter, _diameter}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TunnelPresenceState _state;
    int _diameter;
};

} // namespace vendrel
