/*
 * Reads an INI file leniently into a flat map and finds such a file by name. Lines that are
 * neither a section, a key with a value nor a comment are passed over without an error, and a file
 * that cannot be opened gives an empty map. The search tries the program's folder before the
 * configuration folders.
 */
#include "kit/settings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <fstream>

namespace kit {

namespace {
std::string Trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
} // namespace

// A key given twice keeps its last value. Keys before the first section are stored with an empty
// section name, as "/Key".
TIniValues ReadIniFile(const std::string& path)
{
    TIniValues values;
    std::ifstream in(path, std::ios::binary);
    std::string line, section;
    bool first = true;
    while (std::getline(in, line)) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        first = false;
        line = Trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = Trimmed(line.substr(1, line.size() - 2));
            continue;
        }
        // Split at the first '=', so "a=b=c" gives key a and value "b=c".
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = Trimmed(line.substr(eq + 1));
        // Quotes keep blanks at the ends of a value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        values[section + "/" + Trimmed(line.substr(0, eq))] = value;
    }
    return values;
}

std::string FindSettingsFile(const std::string& folder, const std::string& fileName)
{
    // Qt knows the program's folder only once an application object exists.
    if (QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + "/" + QString::fromStdString(fileName);
        if (QFileInfo(beside).isFile())
            return beside.toStdString();
    }
    const QString found = QStandardPaths::locate(QStandardPaths::GenericConfigLocation,
                                                 QString::fromStdString(folder + "/" + fileName));
    return found.toStdString();
}

} // namespace kit
