#include "hostlink.h"

#include "kit/connstr.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QtGlobal>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace testkit {

#ifdef _WIN32
namespace {

// The file name the driver is given: the Database value of the program's own
// connection string, the URI taken apart again.
QString NameAsTheDriverSeesIt(const std::string& path)
{
    kit::TOdbcTarget target;
    target.ConnectionString = "Data Source=" + kit::OleDbValue(path);
    target.Provider = "SQLOLEDB.1";
    target.EmbeddedDriver = "SQLite3";
    const std::string cs = kit::OdbcConnectionString(target);
    const std::string key = ";Database=file:";
    const size_t from = cs.find(key) + key.size();
    const std::string uri = cs.substr(from, cs.rfind("?mode=ro") - from);
    return QString::fromUtf8(QByteArray::fromPercentEncoding(QByteArray::fromStdString(uri)));
}

bool Listed(const QString& dir, const QString& name)
{
    WIN32_FIND_DATAW found;
    const std::wstring pattern = QDir::toNativeSeparators(dir + "/*").toStdWString();
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool listed = false;
    do
        listed = QString::fromWCharArray(found.cFileName) == name;
    while (!listed && FindNextFileW(h, &found));
    FindClose(h);
    return listed;
}

} // namespace

// From wine's own export.
QString HostFileName(const QString& windowsName)
{
    using UnixName = char*(CDECL*)(LPCWSTR);
    // Through void*: a FARPROC is no pointer to this function's type.
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName)
        return {};
    char* name = unixName(QDir::toNativeSeparators(windowsName).toStdWString().c_str());
    if (!name)
        return {};
    const QString out = QString::fromUtf8(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

#endif

std::string LinkForHostDriver(const std::string& path)
{
    const QString linkDir = qEnvironmentVariable("KORVALUN_HOST_LINK_DIR"); // a host path
    if (linkDir.isEmpty())
        return {};
#ifdef _WIN32
    const QString target = HostFileName(QFileInfo(QString::fromStdString(path)).absoluteFilePath());
    if (target.isEmpty())
        return "KORVALUN_HOST_LINK_DIR is set, but wine names no host file for " + path;
    const QString name = NameAsTheDriverSeesIt(path);

    // wine runs a host program started this way, but hands back no process
    // to wait for: the link is there once the folder lists it.
    std::wstring command = QString("ln -sfn \"%1\" \"%2/%3\"").arg(target, linkDir, name).toStdWString();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return "cannot start the host's ln";
    for (HANDLE h : {pi.hProcess, pi.hThread})
        if (h)
            CloseHandle(h);
    for (QDeadlineTimer deadline(10000); !Listed("Z:" + linkDir, name); QThread::msleep(5))
        if (deadline.hasExpired())
            return "the host's ln made no link for " + path;
    return {};
#else
    Q_UNUSED(path);
    return "KORVALUN_HOST_LINK_DIR is for Windows programs under wine";
#endif
}

} // namespace testkit
