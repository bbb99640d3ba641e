#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <optional>

// What a start without settings needs: whether anyone can see a window, the start-up failure
// shown where a launcher's user sees it, and the password read from the keyring.
namespace first_run {

// A display someone looks at: always on Windows; elsewhere DISPLAY or WAYLAND_DISPLAY is set and Qt
// is not told to draw off screen (QT_QPA_PLATFORM offscreen or minimal).
bool display_usable(const QProcessEnvironment& env);

// Shows a start-up failure that ends the program in a message box (its text already went to
// standard error). Returns the exit status, 1.
int show_startup_failure(int argc, char* argv[], const QString& message);

// Initialises the settings (config::initialise_settings with `display` as may_set_up). When
// start-up cannot go on, the reason goes to standard error and, on a usable display, into a
// message box as well. When the user's own settings file is the reason, that box offers to set the
// server up again (offer_new_set_up), so that no file locks the user out. Returns the exit status
// when the program is to end, nothing when it goes on.
std::optional<int> initialise_settings(int argc, char* argv[], bool display);

// The start-up failure `message` in a message box (the application object exists), offering to
// set the server up again: on that choice the user's file is moved aside as
// "<file>.unreadable-YYYYMMDD-HHMMSS", kept for the user, and true returned. Close, the default,
// leaves the file as it is. Widgets by object name: startup_failure, set_up_again.
bool offer_new_set_up(const QString& message, const QString& user_file);

// When the settings say the keyring holds the password, reads it into the settings (at most
// keyring::TIMEOUT_MS). Returns why it could not, or empty when there was nothing to read or it was
// read. Needs the application object; runs before the window's manager writes ss-config.json.
QString read_keyring_password();

}  // namespace first_run
