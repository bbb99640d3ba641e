#pragma once

#include "config/server.h"

#include <QPointer>
#include <QWidget>

class QDialog;
class QPushButton;

// The saved server as an ss:// link and a QR code, to move it to a phone. Both carry the password,
// so they are shown only when asked for, in a window of their own that is large enough for the
// code. Widgets by object name: share_button; once asked, share_dialog with share_link and share_qr
// (absent where the build draws no QR codes).
class ServerShare : public QWidget {
    Q_OBJECT

public:
    explicit ServerShare(QWidget* parent = nullptr);

    // The server shown on request; any window showing the previous one is closed. Without a server
    // there is nothing to show and the button is hidden.
    void set_server(const config::Server& server);

private:
    QPushButton* button = nullptr;
    QPointer<QDialog> dialog;
    config::Server server;

    void reveal();
};
