// The set-up form as its tests reach it in the window: its widgets by object name, and the links
// and files they use.
#pragma once

#include "config/config.h"
#include "gui/main_window.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace testsupport {

struct Form {
    MainWindow& window;
    QLineEdit* link = window.findChild<QLineEdit*>("link_field");
    QLineEdit* host = window.findChild<QLineEdit*>("host_field");
    QLineEdit* port = window.findChild<QLineEdit*>("port_field");
    QLineEdit* password = window.findChild<QLineEdit*>("password_field");
    QComboBox* method = window.findChild<QComboBox*>("method_field");
    QLabel* message = window.findChild<QLabel*>("form_message");
    QPushButton* save = window.findChild<QPushButton*>("save_button");
    QPushButton* replace = window.findChild<QPushButton*>("replace_button");
    QPushButton* cancel = window.findChild<QPushButton*>("cancel_button");
    QPushButton* connect = window.findChild<QPushButton*>("connect_btn");

    bool shown() const { return link->isVisible(); }
    // A value of the comparison of a link with the saved server: `side` "saved" or "link".
    QLabel* compared(const QString& side, const QString& row) const
    {
        return window.findChild<QLabel*>(side + "_" + row);
    }
    QAction* tray_item(const QString& text) const
    {
        for (QAction* action : window.findChild<QSystemTrayIcon*>()->contextMenu()->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
};

inline QString user_file()
{
    return config::user_deployment_file(QProcessEnvironment::systemEnvironment());
}

// The link of the test's own ss-server on loopback.
inline QString loopback_link(const QByteArray& password)
{
    return "ss://" + ("chacha20-ietf-poly1305:" + password).toBase64(QByteArray::Base64UrlEncoding) +
           "@127.0.0.1:17943#Loopback";
}

}  // namespace testsupport
