#pragma once

#include <QObject>
#include <QVariant>

#include <optional>

namespace vendrel {

// The brightness the desktop asks applications to use.
enum class SystemColorScheme { noPreference, dark, light };

// Where the "system" theme learns the desktop's brightness. current() is
// noPreference until the desktop has answered; changed() fires whenever the
// value differs from the one reported before.
class SystemColorSchemeSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SystemColorSchemeSource() override = default;

    virtual SystemColorScheme current() const = 0;

Q_SIGNALS:
    void changed();
};

// A source that always says what it was told (tests, other desktops).
class FixedColorSchemeSource final : public SystemColorSchemeSource {
    Q_OBJECT
public:
    explicit FixedColorSchemeSource(SystemColorScheme scheme = SystemColorScheme::noPreference,
                                    QObject *parent = nullptr)
        : SystemColorSchemeSource(parent), _scheme(scheme) {}

    SystemColorScheme current() const override { return _scheme; }
    void set(SystemColorScheme scheme) {
        if (scheme != _scheme) {
            _scheme = scheme;
            Q_EMIT changed();
        }
    }

private:
    SystemColorScheme _scheme;
};

// The value of the portal's org.freedesktop.appearance color-scheme key
// (0 no preference, 1 dark, 2 light), unwrapped from as many D-Bus variants as
// it arrives in. None for anything else.
std::optional<SystemColorScheme> colorSchemeFromPortalValue(const QVariant &value);

} // namespace vendrel
