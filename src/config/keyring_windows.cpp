// The Windows Credential Manager: a generic credential of this user, kept on this machine.
// Its calls answer at once; the answer is still given from the event loop, as the Secret Service's.
#include "config/keyring.h"

// windows.h first: wincred.h does not include what it uses.
#include <windows.h>

#include <wincred.h>

#include <QMetaObject>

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

void Call::begin()
{
    Result result = Result::Done;
    QString error;
    QString text;
    const std::wstring target = target_name();
    switch (kind_) {
    case Kind::Read: {
        PCREDENTIALW credential = nullptr;
        if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            text = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                     static_cast<int>(credential->CredentialBlobSize));
            CredFree(credential);
        } else {
            result = GetLastError() == ERROR_NOT_FOUND ? Result::NotFound : Result::Failed;
            error = last_error_text("CredReadW");
        }
        break;
    }
    case Kind::Write: {
        std::wstring writable = target;
        const QByteArray blob = password_.toUtf8();
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = writable.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.constData()));
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&credential, 0)) {
            result = Result::Failed;
            error = last_error_text("CredWriteW");
        }
        break;
    }
    case Kind::Remove:
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
            result = GetLastError() == ERROR_NOT_FOUND ? Result::NotFound : Result::Failed;
            error = last_error_text("CredDeleteW");
        }
        break;
    }
    QMetaObject::invokeMethod(
        this, [this, result, error, text] { finish(result, error, text); }, Qt::QueuedConnection);
}

}  // namespace keyring
