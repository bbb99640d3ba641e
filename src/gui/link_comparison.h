#pragma once

#include "config/server.h"

#include <QWidget>

class QLabel;

// A link's server beside the saved one, row by row, so that nothing replaces the saved server
// unseen: name, server address, port, cipher, plugin with its options, and whether the password
// differs (never the password itself). Everything is shown as plain text; a value too long for its
// column is drawn shortened in the middle with "…" (the label holds it whole). Labels by object name: saved_<row> and
// link_<row> for the rows name, host, port, cipher, plugin and password; a row the link changes has its link side
// marked (property "changed" true).
class LinkComparison : public QWidget {
    Q_OBJECT

public:
    explicit LinkComparison(QWidget* parent = nullptr);

    void compare(const config::Server& saved, const config::Server& link);
    // Whether the last comparison found any difference.
    bool any_change() const { return changed; }

private:
    bool changed = false;

    QLabel* value_label(const QString& object_name);
    void show_row(const char* row, const QString& saved_text, const QString& link_text, bool differs);
};
