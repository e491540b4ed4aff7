// Under wine, wine's ODBC hands every call to the host's driver manager, so
// catalog files are opened by the host's SQLite driver. The program names a
// file the Windows way (file:Z%3A%5C...), which the host reads as one file
// name in the process's Unix working folder. The wine runner
// (tests/wine/run.sh) names that folder in KORVALUN_HOST_LINK_DIR; a link of
// exactly that name there, made by the host's ln, leads the driver to the
// file. The program itself is left as it runs on Windows.
#pragma once

#include <QString>

#include <string>

namespace testkit {

#ifdef _WIN32
// Where a Windows file name lives on wine's host; empty outside wine.
QString HostFileName(const QString& windowsName);
#endif

// Lets the host's driver open the catalog file at path when the suites run
// under wine's runner; nothing to do elsewhere. Why it could not, or empty.
std::string LinkForHostDriver(const std::string& path);

} // namespace testkit
