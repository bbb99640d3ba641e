#pragma once

#include "config/config.h"
#include "config/server.h"
#include "config/ss_link.h"

#include <QWidget>

#include <optional>
#include <vector>

class LinkComparison;
class QLabel;
class QLineEdit;
class QPushButton;
class QShortcut;
class ServerFields;
class ServerShare;

// The server set-up form: an ss:// link, or the server's name, address, port, password and cipher
// by hand (gui/server_fields.h). A valid link fills the fields; Return in any field or the Save
// button asks to save what the fields hold. Once a link is read and its field left, the field shows
// it with the password hidden (config::masked_ss_link).
//
// A link from outside the window (offer_link) never replaces a saved server by itself: the form
// then shows the saved server and the link's side by side, and only the Replace button (neither
// Return nor a default button) saves the link's.
//
// Widgets by object name: heading_label, link_field, the fields, link_comparison, form_message,
// save_button, replace_button, cancel_button.
class ServerForm : public QWidget {
    Q_OBJECT

public:
    explicit ServerForm(QWidget* parent = nullptr);

    // Fills the fields from the settings in use. `cancellable`: opened over a working window, with
    // Cancel. `note`: shown under the fields (empty: none). A server set by the administrator is
    // shown but cannot be changed here.
    void open(const config::Settings& settings, bool cancellable, const QString& note);
    // A sentence under the fields, as plain text; `problem` shows it as something to put right.
    void show_message(const QString& text, bool problem);
    // A link opened from outside the window (its argument, the ss: handler, a later launch), read
    // and shown with its password hidden; nothing saved. Without a saved server it fills the fields
    // with the focus in the form, so that Return saves it. With one, the form compares the two and
    // waits for Replace; `connected` says that Replace will move the tunnel at once. A refused link
    // shows why. A server set by the administrator stays as it is. Returns why the link is refused,
    // empty when it is read.
    QString offer_link(const QString& link, bool connected);

signals:
    void save_requested(const config::Server& server);
    void cancelled();

private:
    enum class Mode { Editing, Comparing };
    // The link field shows `shown` in place of `link`, which it stands for until edited.
    struct HiddenLink {
        QString shown;
        QString link;
    };

    QLabel* heading = nullptr;
    QLineEdit* link_field = nullptr;
    ServerFields* fields = nullptr;
    LinkComparison* comparison = nullptr;
    QLabel* message = nullptr;
    ServerShare* share = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* replace_button = nullptr;
    QPushButton* cancel_button = nullptr;
    std::vector<QShortcut*> return_keys;
    bool managed = false;
    bool cancellable = false;
    config::Server saved;
    std::optional<HiddenLink> hidden;

    QPushButton* make_button(const QString& text, const QString& object_name, const char* style);
    void set_mode(Mode mode);
    // The link the field holds, or stands for while it shows it hidden.
    QString link() const;
    void show_link_hidden(const QString& link, const config::LinkReading& reading);
    void link_edited();
    void link_left();
    void compare(const config::Server& link_server, bool connected);
    void save();
    void replace();
};
