#include "platform/freedesktop_color_scheme_source.h"

#include "support/portal_stand_in.h"

#include <QDBusConnection>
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
    QSignalSpy changes(&source, &SystemColorSchemeSource::changed);
    EXPECT_EQ(source.current(), SystemColorScheme::noPreference);
    source.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.current() == SystemColorScheme::dark; }, 5000));
    EXPECT_EQ(changes.count(), 1);

    portal.setColorScheme(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.current() == SystemColorScheme::light; }, 5000));
    portal.setColorScheme(2);
    portal.setColorScheme(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.current() == SystemColorScheme::noPreference; }, 5000));
    // The repeated value was no change.
    EXPECT_EQ(changes.count(), 3);
}

TEST(PortalColorScheme, WithoutAPortalTheValueStaysUnknown) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    FreedesktopColorSchemeSource source(QDBusConnection::sessionBus());
    QCoro::waitFor(source.refresh());
    EXPECT_EQ(source.current(), SystemColorScheme::noPreference);
}

} // namespace
} // namespace vendrel
