#pragma once

// What the tests of the two live console pages (Activity, Profiles) share: a
// controller over the manual clock whose snapshot the test sets, and a
// Serena log source the test scripts in place of the controller's.

#include "ui_foundation/motion.h"
#include "support/app_controller_fixture.h"
#include "widgets/detailed_tail_source.h"

#include "ui_foundation/app_theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPalette>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>

namespace vendrel::test {

// Each prime gives the next queued answer (false when none is queued), each
// poll the next queued chunk ("" when none). Primes can be made to take time
// on the manual clock.
struct ScriptedTail {
    std::shared_ptr<ManualClock> clock;
    std::deque<bool> primeAnswers;
    std::deque<QString> chunks;
    // The lines each chunk says it left out before its text (0 when none
    // is queued).
    std::deque<qint64> skipped;
    std::chrono::milliseconds primeDelay{0};
    QStringList primed;       // profile names, one per prime
    QList<qint64> primeTimes; // monotonic ms of each prime
    int polls = 0;

    DetailedTailSource source() {
        DetailedTailSource s;
        s.prime = [this](TunnelProfile profile) { return prime(std::move(profile)); };
        s.poll = [this](TunnelProfile profile) { return poll(std::move(profile)); };
        return s;
    }
    QCoro::Task<bool> prime(TunnelProfile profile) {
        primed << profile.name();
        primeTimes << (clock ? clock->monotonicMs() : 0);
        bool answer = false;
        if (!primeAnswers.empty()) {
            answer = primeAnswers.front();
            primeAnswers.pop_front();
        }
        if (primeDelay.count() > 0 && clock) {
            co_await clock->sleep(primeDelay);
        }
        co_return answer;
    }
    QCoro::Task<SerenaLiveDelta> poll(TunnelProfile) {
        ++polls;
        SerenaLiveDelta chunk;
        if (!chunks.empty()) {
            qint64 left = 0;
            if (!skipped.empty()) {
                left = skipped.front();
                skipped.pop_front();
            }
            chunk = SerenaLiveDelta(chunks.front(), left);
            chunks.pop_front();
        }
        co_return chunk;
    }
};

// Switches the interface's theme the way the root view does (the current
// theme, the application palette and style sheet), and back to light with
// the palette and style sheet it found when it ends.
class ThemeSwitch {
public:
    ThemeSwitch() : _saved(QApplication::palette()), _savedStyleSheet(qApp->styleSheet()) {}
    ~ThemeSwitch() {
        AppTheme::setCurrent(ThemeBrightness::light);
        QApplication::setPalette(_saved);
        qApp->setStyleSheet(_savedStyleSheet);
    }
    ThemeSwitch(const ThemeSwitch &) = delete;
    ThemeSwitch &operator=(const ThemeSwitch &) = delete;

    void to(ThemeBrightness brightness) {
        AppTheme::setCurrent(brightness);
        QApplication::setPalette(AppTheme::current().palette());
        qApp->setStyleSheet(AppTheme::current().styleSheet());
    }

private:
    QPalette _saved;
    QString _savedStyleSheet;
};

class ConsolePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        setMotionEnabled(false);
        tail.clock = fx.clock;
    }

    // Puts the profiles in the controller's snapshot and, unless told not
    // to, notifies the pages.
    void list(const QList<TunnelProfile> &profiles, bool notify = true,
              std::optional<QString> discoveryMessage = std::nullopt) {
        fx.listed = profiles;
        ManagerSnapshotData data;
        data.profiles = profiles;
        data.discoveryMessage = std::move(discoveryMessage);
        fx.access().setSnapshot(ManagerSnapshot(data));
        if (notify) {
            fx.access().notify();
        }
    }
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }
    // Moves the clock on in small steps, letting timers and streaming run.
    void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
        for (auto done = std::chrono::milliseconds(0); done < total; done += step) {
            fx.clock->advance(step);
            settle();
        }
    }

    ControllerFixture fx;
    ScriptedTail tail;
};

} // namespace vendrel::test
