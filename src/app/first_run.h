#pragma once

#include <QProcessEnvironment>
#include <QString>

// What a start without settings needs: whether anyone can see a window, the start-up failure
// shown where a launcher's user sees it, and the password read from the keyring.
namespace first_run {

// A display someone looks at: always on Windows; elsewhere DISPLAY or WAYLAND_DISPLAY is set and Qt
// is not told to draw off screen (QT_QPA_PLATFORM offscreen or minimal).
bool display_usable(const QProcessEnvironment& env);

// Shows a start-up failure that ends the program in a message box (its text already went to
// standard error). Returns the exit status, 1.
int show_startup_failure(int argc, char* argv[], const QString& message);

// When the settings say the keyring holds the password, reads it into the settings (at most
// keyring::TIMEOUT_MS). Returns why it could not, or empty when there was nothing to read or it was
// read. Needs the application object; runs before the window's manager writes ss-config.json.
QString read_keyring_password();

}  // namespace first_run
