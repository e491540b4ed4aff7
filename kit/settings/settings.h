// Per-installation settings: a small INI file found beside the program,
// else in the user's configuration folder, else in the machine's, and read
// strictly against the sections and keys its reader knows.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// A settings file that cannot be taken as it stands; the message names the
// file and, where there is one, the line.
class ESettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One section and key a file may hold, spelt as the reader spells them.
struct TIniKey {
    std::string_view Section;
    std::string_view Key;
};

// One value of a file, with the line it stands on.
struct TIniValue {
    std::string Value;
    int Line = 0;
};

// The file's values, one for each known key and in their order (the i-th
// is known[i]'s), each empty when the file does not give it.
using TIniValues = std::vector<std::optional<TIniValue>>;

// The file is UTF-8, with or without a byte-order mark, or UTF-16 with
// its mark (either byte order), as Notepad saves "Unicode"; one without a
// mark that holds NUL bytes is refused as UTF-16 that lost it.
// Section and key names compare case-insensitively. Blank lines and lines
// starting with ';' or '#' are skipped; a value in double quotes keeps its
// blanks. An unknown section or key, a key given twice or outside any
// section, any other line, text that is not UTF-8 (the message says how to
// save it so), a file that is not a
// readable regular file, or one that is not the person's own (kit/files/ownfile.h:
// others could send the viewer elsewhere): ESettingsError.
TIniValues ReadIniFile(const std::string& path, std::span<const TIniKey> known);

// Where "<fileName>" is looked for, in order: the program's folder (its
// bytes, kit/files/ownfile.h's ProgramFolder), then
// "<folder>/<fileName>" in each configuration folder, the user's before the
// machine's (see ConfigFolders).
std::vector<std::string> SettingsCandidates(const std::string& folder, const std::string& fileName);

// The first candidate that exists, of whatever type (so that one that is
// there but cannot be read is reported, not passed over); empty when none.
// A candidate behind a folder that cannot be searched is neither there nor
// missing: ESettingsError naming that folder, rather than another file or
// none taken in its place.
std::string FindSettingsFile(const std::string& folder, const std::string& fileName);

// The configuration folders, the user's first. On Windows Qt's generic
// configuration locations (the user's local application data, then the
// machine's program data), less the program's own folder, which Qt lists
// too; elsewhere the XDG ones (XdgConfigFolders).
std::vector<std::string> ConfigFolders();

// XDG_CONFIG_HOME (else $HOME/.config), then the entries of XDG_CONFIG_DIRS
// (else /etc/xdg), given the variables' values. Relative entries are
// ignored, as the XDG rules say; a variable left with none is as if unset.
std::vector<std::string> XdgConfigFolders(std::string_view configHome, std::string_view configDirs,
                                          std::string_view home);

} // namespace kit
