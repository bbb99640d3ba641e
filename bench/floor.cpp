// The floor for the start-up benchmark: what any Qt 5 Widgets program pays to show a window of the
// program's size with a tray icon, and nothing else. No stylesheet, no icon decoding, no settings.
#include "config/config.h"

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMainWindow>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

// Any small icon will do; a solid square costs nothing to make.
QIcon plain_icon()
{
    QPixmap pixmap(22, 22);
    pixmap.fill(QColor(0x66, 0x7e, 0xea));
    return QIcon(pixmap);
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bench floor"));
    window.setFixedSize(config::WINDOW_WIDTH, config::WINDOW_HEIGHT);
    QSystemTrayIcon tray(plain_icon());
    tray.show();
    window.show();
    return QApplication::exec();
}
