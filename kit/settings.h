// Per-installation settings: a small INI file found beside the program,
// else in the user's configuration folder, else in the system's.
#pragma once

#include <map>
#include <string>

namespace kit {

// "Section/Key" -> value; missing file or unreadable: empty.
using TIniValues = std::map<std::string, std::string>;
TIniValues ReadIniFile(const std::string& path);

// Full path of the first "<dir>/<fileName>" that exists, beside the program
// first, then "<config>/<folder>/<fileName>" in the XDG configuration
// folders (user before system); empty when there is none.
std::string FindSettingsFile(const std::string& folder, const std::string& fileName);

} // namespace kit
