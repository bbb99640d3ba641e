/*
 * Offers the saved server as a link, with a QR code where the build can draw one, in a separate
 * window opened on request. set_server keeps a copy and decides whether the button appears; reveal
 * builds the window afresh from that copy at each click, so the two never disagree.
 */
#include "gui/server_share.h"

#include "config/config.h"
#include "config/ss_link.h"
#include "gui/qr_code.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Large enough for a phone's camera at arm's length.
constexpr int QR_MODULE_PIXELS = 4;
const char BUTTON_STYLE[] = "QPushButton { background: transparent; color: #9ca3af; border: 1px solid #4b5563; "
                            "border-radius: 6px; padding: 6px; }";

}  // namespace

ServerShare::ServerShare(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    button = new QPushButton(qr_code::available() ? QStringLiteral("Show as link and QR code (shows the password)")
                                                  : QStringLiteral("Show as link (shows the password)"));
    button->setObjectName(QStringLiteral("share_button"));
    button->setStyleSheet(QLatin1String(BUTTON_STYLE));
    connect(button, &QPushButton::clicked, this, &ServerShare::reveal);
    layout->addWidget(button);
    // Starts with no server, which keeps the button hidden until a real one is set.
    set_server(config::Server{});
}

void ServerShare::set_server(const config::Server& shown)
{
    server = shown;
    delete dialog;
    // Both parts are needed: a host without a password leaves nothing to offer either.
    button->setVisible(!server.host.isEmpty() && !server.password.isEmpty());
}

void ServerShare::reveal()
{
    // At most one window exists. Closing it deletes it, and the QPointer then turns null, so this
    // delete is harmless afterwards.
    delete dialog;
    dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("share_dialog"));
    dialog->setWindowTitle(QStringLiteral("%1: the server as a link").arg(QLatin1String(config::APP_NAME)));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    // A copy, so the program's name stands in for a missing one in the link without changing the
    // stored server.
    config::Server named = server;
    if (named.name.isEmpty())
        named.name = QLatin1String(config::APP_NAME);
    const QString text = config::write_ss_link(named);
    auto* link = new QLineEdit(text);
    link->setObjectName(QStringLiteral("share_link"));
    link->setReadOnly(true);
    // Shows a long link from its beginning, not its end.
    link->setCursorPosition(0);
    layout->addWidget(link);
    if (qr_code::available()) {
        auto* qr = new QLabel;
        qr->setObjectName(QStringLiteral("share_qr"));
        qr->setAlignment(Qt::AlignCenter);
        const QPixmap code = QPixmap::fromImage(qr_code::encode(text, QR_MODULE_PIXELS));
        qr->setPixmap(code);
        // Keeps the window from shrinking below the code and cutting it off.
        qr->setMinimumSize(code.size());
        layout->addWidget(qr);
    }
    dialog->show();
}
