// The Windows Credential Manager: a generic credential of this user, kept on this machine.
// Its calls answer at once; there is no daemon to wait for.
#include "config/keyring.h"

// windows.h first: wincred.h does not include what it uses.
#include <windows.h>

#include <wincred.h>

#include <string>

namespace keyring {
namespace {

std::wstring target_name()
{
    return (QLatin1String(SERVICE) + QLatin1Char('/') + QLatin1String(KEY)).toStdWString();
}

QString last_error_text(const char* call)
{
    return QStringLiteral("%1 failed with error %2").arg(QLatin1String(call)).arg(GetLastError());
}

}  // namespace

bool store_password(const QString& password, QString* error)
{
    error->clear();
    std::wstring target = target_name();
    const QByteArray blob = password.toUtf8();
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.constData()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (CredWriteW(&credential, 0))
        return true;
    *error = last_error_text("CredWriteW");
    return false;
}

std::optional<QString> read_password(QString* error)
{
    error->clear();
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target_name().c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        *error = last_error_text("CredReadW");
        return std::nullopt;
    }
    const QString password = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                               static_cast<int>(credential->CredentialBlobSize));
    CredFree(credential);
    if (password.isEmpty()) {
        *error = QStringLiteral("the keyring holds no password");
        return std::nullopt;
    }
    return password;
}

}  // namespace keyring
