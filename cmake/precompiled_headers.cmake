# Precompiled headers for the heavy headers every file pulls in: Qt, QCoro,
# nlohmann JSON and, for the tests, GoogleTest. Only headers found through the
# include path are listed (never a file of this checkout by its full path), so
# that the precompiled header compiles to the same command in every build
# folder and checkout, and a compiler cache serves it and every file that uses
# it from any of them.
#
# Off by default: with GCC each of these headers is 200 to 320 MB with its
# debug information, and loading one costs a file more than parsing the
# headers it holds (a sample of 50 of this project's files compiled in 736 s
# with them and 620 s without, before the three headers' own compile).
option(VENDREL_PRECOMPILED_HEADERS "Precompile the heavy shared headers" OFF)

set(VENDREL_PCH_CORE
  <algorithm> <chrono> <functional> <map> <memory> <optional> <stdexcept> <utility> <vector>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QList>
  <QMap> <QObject> <QPointer> <QProcess> <QRegularExpression> <QSet> <QString> <QStringList>
  <QTimer> <QUrl> <QHostAddress> <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest>
  <QTcpServer> <QTcpSocket>
  <nlohmann/json.hpp>
  <qcoro/qcorotask.h> <qcoro/qcorotimer.h>)

set(VENDREL_PCH_UI ${VENDREL_PCH_CORE}
  <QAbstractButton> <QApplication> <QColor> <QComboBox> <QEvent> <QFont> <QFrame>
  <QHBoxLayout> <QLabel> <QLineEdit> <QMouseEvent> <QPainter> <QScrollArea> <QScrollBar>
  <QVBoxLayout> <QWidget>)

set(VENDREL_PCH_TESTS ${VENDREL_PCH_UI}
  <QTemporaryDir> <QTest> <QSignalSpy>
  <gtest/gtest.h> <gmock/gmock.h>
  # The readable Qt failure messages, found below tests/ on the include path.
  <support/qt_printers.h>)

# vendrel_precompile(<target> CORE|UI|TESTS): gives the target its own
# precompiled header of that list.
function(vendrel_precompile target list)
  if(VENDREL_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${VENDREL_PCH_${list}})
  endif()
endfunction()

# vendrel_reuse_precompiled(<target> <from>): uses another target's
# precompiled header (the target is compiled with the same flags).
function(vendrel_reuse_precompiled target from)
  if(VENDREL_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
