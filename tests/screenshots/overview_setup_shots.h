#pragma once

#include <QString>

#include <memory>

namespace vendrel {

class Clock;
enum class AppLanguage;
enum class ThemePreference;

// Renders the Overview and Environment pages, in the window shell, over a
// real controller with a prepared state (a 400-day token history read from
// the fixture token-usage.json, profiles, tools, keys, an update on offer)
// and the four Environment dialogs, in the current theme and the given
// language.
// Gives the number of files that could not be written.
class OverviewSetupShots {
public:
    explicit OverviewSetupShots(std::shared_ptr<Clock> clock);
    ~OverviewSetupShots();

    // In the window shell, which shows this theme preference and language.
    int render(const QString &folder, const QString &suffix, ThemePreference theme, AppLanguage language, int width,
               int height);

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace vendrel
