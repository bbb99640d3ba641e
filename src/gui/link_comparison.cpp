/*
 * Builds a three-column grid once from the ROWS table and refills it on each compare. The
 * constructor names every value label after its side and its row's key, and show_row finds the
 * labels again by those names, so the keys in ROWS and in compare have to match. compare clears
 * the changed flag, then each row adds its own difference to it.
 */
#include "gui/link_comparison.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVariant>

namespace {

const char HEADING_STYLE[] = "color: #9ca3af;";
const char SAME_STYLE[] = "color: #d1d5db;";
const char CHANGED_STYLE[] = "color: #f59e0b; font-weight: bold;";
const char MASK[] = "••••••••";

struct Row {
    const char* key;
    const char* label;
};
// A key passed by compare has to be listed here: show_row uses the labels it looks up without a
// null check.
const Row ROWS[] = {{"name", "Name"},     {"host", "Server address"}, {"port", "Port"},
                    {"cipher", "Cipher"}, {"plugin", "Plugin"},       {"password", "Password"}};

// Holds a value whole and draws as much of it as its column has room for, shortened in the
// middle with "…" where it does not fit, so that a long value neither widens the window nor
// passes for a short one.
class ValueLabel : public QLabel {
public:
    ValueLabel()
    {
        setTextFormat(Qt::PlainText);
        // Ignored keeps the text's width out of the layout's reckoning, so the column's stretch
        // alone decides how wide the label gets.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Worked out at every paint from the width of the moment; text() itself is never
        // shortened.
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
        style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

QLabel* plain_label(const QString& text, const char* style)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QLatin1String(style));
    return label;
}

QString name_text(const config::Server& server)
{
    return server.name.isEmpty() ? QStringLiteral("(none)") : server.name;
}

QString plugin_text(const config::Server& server)
{
    if (server.plugin.isEmpty())
        return QStringLiteral("none");
    // Plugin "p" with options "a=1" gives "p (a=1)". Both values go into one arg call, so a "%2"
    // inside the plugin's name is not taken for a placeholder.
    return server.plugin_opts.isEmpty() ? server.plugin
                                        : QStringLiteral("%1 (%2)").arg(server.plugin, server.plugin_opts);
}

}  // namespace

LinkComparison::LinkComparison(QWidget* parent) : QWidget(parent)
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(plain_label(QStringLiteral("Saved"), HEADING_STYLE), 0, 1);
    grid->addWidget(plain_label(QStringLiteral("From the link"), HEADING_STYLE), 0, 2);
    int line = 1;
    for (const Row& row : ROWS) {
        grid->addWidget(plain_label(QLatin1String(row.label), HEADING_STYLE), line, 0);
        grid->addWidget(value_label(QStringLiteral("saved_") + QLatin1String(row.key)), line, 1);
        grid->addWidget(value_label(QStringLiteral("link_") + QLatin1String(row.key)), line, 2);
        ++line;
    }
    // Equal stretch shares the spare width evenly between the two value columns, while the row
    // titles keep their natural width.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
}

QLabel* LinkComparison::value_label(const QString& object_name)
{
    auto* label = new ValueLabel;
    label->setObjectName(object_name);
    label->setStyleSheet(QLatin1String(SAME_STYLE));
    return label;
}

void LinkComparison::compare(const config::Server& saved, const config::Server& link)
{
    changed = false;
    // The difference is taken from the raw fields, not the shown texts: an empty name and one
    // spelled "(none)" look alike but still count as changed.
    show_row("name", name_text(saved), name_text(link), saved.name != link.name);
    show_row("host", saved.host, link.host, saved.host != link.host);
    show_row("port", QString::number(saved.port), QString::number(link.port), saved.port != link.port);
    show_row("cipher", saved.method, link.method, saved.method != link.method);
    show_row("plugin", plugin_text(saved), plugin_text(link),
             saved.plugin != link.plugin || saved.plugin_opts != link.plugin_opts);
    // Whether it differs, never what it is.
    const bool password_known = !saved.password.isEmpty();
    // With nothing saved and "x" in the link, the row reads "(not known)" beside the dots and is
    // marked. With both empty the texts are the same but the mark is absent.
    const bool new_password = saved.password != link.password;
    show_row("password", password_known ? QString::fromUtf8(MASK) : QStringLiteral("(not known)"),
             !password_known ? QString::fromUtf8(MASK)
             : new_password  ? QStringLiteral("another one")
                             : QStringLiteral("the same"),
             new_password);
}

void LinkComparison::show_row(const char* row, const QString& saved_text, const QString& link_text, bool differs)
{
    auto* saved_label = findChild<QLabel*>(QStringLiteral("saved_") + QLatin1String(row));
    auto* link_label = findChild<QLabel*>(QStringLiteral("link_") + QLatin1String(row));
    saved_label->setText(saved_text);
    link_label->setText(link_text);
    // Set in both cases, because the labels are reused and a mark from an earlier comparison has
    // to go.
    link_label->setStyleSheet(QLatin1String(differs ? CHANGED_STYLE : SAME_STYLE));
    link_label->setProperty("changed", QVariant(differs));
    changed = changed || differs;
}
