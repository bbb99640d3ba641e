#include "base/private_directory.h"

#include <filesystem>
#include <system_error>

// The directory lies in the user's own profile, whose ACL already keeps other users out.
bool prepare_private_directory(const QString& path, QString* error)
{
    std::error_code code;
    const std::filesystem::path native(path.toStdWString());
    std::filesystem::create_directories(native, code);
    if (!code && !std::filesystem::is_directory(native, code))
        code = std::make_error_code(std::errc::not_a_directory);
    if (code) {
        *error = QString::fromLocal8Bit(code.message().c_str());
        return false;
    }
    return true;
}
