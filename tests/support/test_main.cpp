#include "platform/command_process_host.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // The commands the tests run are watched by this program, as by the
    // application.
    vendrel::CommandProcessHost::watchIfAsked(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Widget tests measure at a fixed DPI and without animations.
    if (qEnvironmentVariableIsEmpty("QT_FONT_DPI")) {
        qputenv("QT_FONT_DPI", "96");
    }
    if (qEnvironmentVariableIsEmpty("VENDREL_REDUCE_MOTION")) {
        qputenv("VENDREL_REDUCE_MOTION", "1");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
