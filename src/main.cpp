#include "app/placeholder_window.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vendrel"));
    QApplication::setApplicationVersion(QStringLiteral(VENDREL_VERSION));

    vendrel::PlaceholderWindow window;
    if (!vendrel::startsInBackground(QApplication::arguments().mid(1))) {
        window.show();
    }
    return QApplication::exec();
}
