#pragma once

#include "config/config.h"
#include "config/server.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class ServerShare;

// The server set-up form: an ss:// link, or the server's address, port, password and cipher by
// hand. A valid link fills the fields; Return in any field or the Save button asks to save what the
// fields hold. Widgets by object name: link_field, host_field, port_field, password_field,
// method_field, plugin_field, plugin_opts_field, form_message, save_button, cancel_button.
class ServerForm : public QWidget {
    Q_OBJECT

public:
    explicit ServerForm(QWidget* parent = nullptr);

    // Fills the fields from the settings in use. `cancellable`: opened over a working window, with
    // Cancel. `note`: shown under the fields (empty: none). A server set by the administrator is
    // shown but cannot be changed here.
    void open(const config::Settings& settings, bool cancellable, const QString& note);
    // A sentence under the fields; `problem` shows it as something to put right.
    void show_message(const QString& text, bool problem);
    // The link in its field and read into the others (or refused, with its reason), the focus in
    // the form; nothing saved. A server set by the administrator stays as it is. Returns why the
    // link is refused, empty when it is read.
    QString fill_from_link(const QString& link);

signals:
    void save_requested(const config::Server& server);
    void cancelled();

private:
    QLineEdit* link_field = nullptr;
    QLineEdit* host_field = nullptr;
    QLineEdit* port_field = nullptr;
    QLineEdit* password_field = nullptr;
    QComboBox* method_field = nullptr;
    QLineEdit* plugin_field = nullptr;
    QLineEdit* plugin_opts_field = nullptr;
    QLabel* message = nullptr;
    ServerShare* share = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;
    bool managed = false;

    void link_edited(const QString& text);
    void save();
    void set_editable(bool editable);
};
