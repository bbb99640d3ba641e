#pragma once

#include "config/server.h"

#include <QWidget>

#include <limits>

class QComboBox;
class QLineEdit;

// The server's fields of the set-up form: its name, address, port, password, cipher, plugin and the
// plugin's options. No field cuts what is typed or pasted into it: a value that is too long is
// refused with a sentence instead. Widgets by object name: name_field, host_field, port_field,
// password_field (never shown in clear), method_field, plugin_field, plugin_opts_field.
class ServerFields : public QWidget {
    Q_OBJECT

public:
    explicit ServerFields(QWidget* parent = nullptr);

    void show_server(const config::Server& server);
    // The server the fields hold; when it is not usable, why not in a sentence in `problem` (a
    // control character in any field, or what config::server_problem says).
    config::Server server(QString* problem) const;
    void set_editable(bool editable);

    // The longest text a field of the form takes: none is cut (QLineEdit's default is 32767).
    static constexpr int MAX_LENGTH = std::numeric_limits<int>::max();

private:
    QLineEdit* name_field = nullptr;
    QLineEdit* host_field = nullptr;
    QLineEdit* port_field = nullptr;
    QLineEdit* password_field = nullptr;
    QComboBox* method_field = nullptr;
    QLineEdit* plugin_field = nullptr;
    QLineEdit* plugin_opts_field = nullptr;
};

// A value from outside as a label shows it: whole up to `characters`, else shortened in the middle
// with "…", so that the shortening is seen.
QString shortened(const QString& text, int characters);
