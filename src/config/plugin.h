#pragma once

#include <QString>
#include <QStringList>

// SIP003 plugins: which a link may name, the programs that carry them, and their option text.
namespace config {

// The plugins a link may name: the common SIP003 plugins, each a program of its own that ss-local
// starts with the options in its environment. A link comes from anyone, so it may not make
// ss-local start any other program; the user's own settings file may name one.
const QStringList& known_plugins();

// The program names to look for in PATH for the plugin `name`, in order: a known plugin's programs
// (simple-obfs is Debian's obfs-local, kcptun its kcptun-client), any other name as it stands.
QStringList plugin_programs(const QString& name);

// A plugin is named by its program's name, never by a path: true when `name` has no "/" or "\".
bool is_program_name(const QString& name);

// What is wrong with `text` as a plugin's options, as a sentence piece about `what` (lower case, no
// full stop), or empty when it is usable. SIP003 options are "key=value" pairs and bare flags
// ("tls") separated by ";", where "\" escapes "\", "=" and ";".
QString plugin_options_problem(const QString& text, const QString& what = QStringLiteral("the plugin options"));

}  // namespace config
