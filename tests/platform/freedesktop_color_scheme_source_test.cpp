#include "platform/freedesktop_color_scheme_source.h"

#include "support/portal_stand_in.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(PortalColorScheme, UnwrapsTheValueFromAnyNumberOfVariants) {
    const auto wrap = [](const QVariant &value) { return QVariant::fromValue(QDBusVariant(value)); };
    EXPECT_EQ(colorSchemeFromPortalValue(QVariant::fromValue(1u)), SystemColorScheme::dark);
    EXPECT_EQ(colorSchemeFromPortalValue(wrap(QVariant::fromValue(2u))), SystemColorScheme::light);
    EXPECT_EQ(colorSchemeFromPortalValue(wrap(wrap(QVariant::fromValue(0u)))), SystemColorScheme::noPreference);
    // 7 is a proper number but none of the schemes, so it gives nullopt and not noPreference,
    // which stays reserved for a real 0. The string "1" is likewise not converted to dark.
    EXPECT_EQ(colorSchemeFromPortalValue(wrap(QVariant::fromValue(7u))), std::nullopt);
    EXPECT_EQ(colorSchemeFromPortalValue(wrap(QStringLiteral("1"))), std::nullopt);
    EXPECT_EQ(colorSchemeFromPortalValue(QVariant()), std::nullopt);
}

TEST(PortalColorScheme, ReadsAndFollowsTheStandInPortal) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    testing::PortalSettingsStandIn portal(1);
    ASSERT_TRUE(portal.registered());
    FreedesktopColorSchemeSource source(QDBusConnection::sessionBus());
    // Attached before start(), so that the step from noPreference to dark is counted too.
    QSignalSpy changes(&source, &SystemColorSchemeSource::changed);
    EXPECT_EQ(source.current(), SystemColorScheme::noPreference);
    source.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.current() == SystemColorScheme::dark; }, 5000));
    EXPECT_EQ(changes.count(), 1);

    portal.setColorScheme(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.current() == SystemColorScheme::light; }, 5000));
    portal.setColorScheme(2);
    // The repeated 2 has no visible effect to wait for, so this later 0 marks the point up to
    // which the changes are counted: dark, light, noPreference.
    portal.setColorScheme(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.current() == SystemColorScheme::noPreference; }, 5000));
    // The repeated value was no change.
    EXPECT_EQ(changes.count(), 3);
}

TEST(PortalColorScheme, WithoutAPortalTheValueStaysUnknown) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    // Tests in other processes share this bus and may hold a stand-in portal
    // for a moment: read only while the name has no owner, before and after.
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");
    bool readAlone = false;
    for (int attempt = 0; attempt < 100 && !readAlone; ++attempt) {
        if (bus->isServiceRegistered(portalName)) {
            QTest::qWait(50);
            continue;
        }
        FreedesktopColorSchemeSource source(QDBusConnection::sessionBus());
        QCoro::waitFor(source.refresh());
        // An owner that turned up during the refresh may have answered it, so this reading proves
        // nothing and a new source tries again.
        if (bus->isServiceRegistered(portalName)) {
            continue;
        }
        readAlone = true;
        EXPECT_EQ(source.current(), SystemColorScheme::noPreference);
    }
    EXPECT_TRUE(readAlone) << "a portal stayed on the test bus";
}

} // namespace
} // namespace vendrel
