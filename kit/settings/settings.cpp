/*
 * Finds the settings file and reads it strictly against a list of known keys. The search goes
 * through the candidate paths in order of precedence and stops at the first that is there, or
 * throws when that cannot be told. Reading opens the file once, checks and reads it through that
 * one opening, turns the text into UTF-8 and hands it on line by line. Each value lands at the
 * index its key has in the known list. The first problem throws ESettingsError, so a caller gets
 * either the values of a whole file or none.
 */
#include "kit/settings/settings.h"

#include "kit/files/ownfile.h"
#include "kit/files/regularfile.h"
#include "kit/core/utf.h"

#include <QDir>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kit {

namespace fs = std::filesystem;

namespace {

// Far more than any settings file needs; a larger one is not one.
constexpr size_t kMaxFileSize = 1 << 20;

// Leaves '\r' alone: Read has already taken one off the end of the line.
std::string_view Trimmed(std::string_view s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string Joined(const std::vector<std::string_view>& names)
{
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

// Parses one file, once: Read moves the values out at its end. Path and known keys are referred
// to, not copied, so both must outlive the reader.
class Reader {
public:
    // One empty slot for each known key; a slot still empty after reading means that the file does
    // not give that key.
    Reader(const std::string& path, std::span<const TIniKey> known) : path_(path), known_(known), values_(known.size())
    {
    }

    [[noreturn]] void Fail(int line, const std::string& what) const
    {
        throw ESettingsError(DisplayPath(path_) + (line ? ", line " + std::to_string(line) : std::string()) + ": " +
                             what);
    }

    TIniValues Read()
    {
        // Read from what was opened, never by its name before: a FIFO put in
        // its place would block the start for ever.
        const TRegularFile file(path_);
        // Fail does not return, so no case runs into the next.
        switch (file.Outcome()) {
        case TRegularFile::Opened:
            break;
        case TRegularFile::Missing:
            Fail(0, "no such file");
        case TRegularFile::NotRegular:
            Fail(0, "not a regular file");
        case TRegularFile::Unreadable:
            Fail(0, "cannot be read: " + file.Why());
        }
        // Whoever may change the file decides where the viewer connects.
        if (const std::string problem = NotOwnFile(file.Native(), path_); !problem.empty())
            throw ESettingsError(DisplayPath(path_) + " " + problem);
        const TFileContents all = ReadRegularFile(file, kMaxFileSize);
        if (all.Outcome != TRegularFile::Opened)
            Fail(0, "cannot be read: " + all.Why);
        // The read stops one byte past the limit, so 1048577 bytes here mean that the file is too
        // large, whatever its full size.
        if (all.Bytes.size() > kMaxFileSize)
            Fail(0, "larger than " + std::to_string(kMaxFileSize) + " bytes; not a settings file");

        const std::string utf8 = AsUtf8(all.Bytes);
        std::string_view text(utf8);
        int number = 0;
        while (!text.empty()) {
            const size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            // Takes the line and its '\n' off the front. The last line may lack one; then all that
            // is left goes and the loop ends.
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            ++number;
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            Line(number, line);
        }
        return std::move(values_);
    }

private:
    // The file's text as UTF-8: UTF-8 as it is, with or without its mark
    // (which goes), or UTF-16 with its mark, little- or big-endian (what
    // Notepad saves as "Unicode"), converted line by line.
    std::string AsUtf8(std::string_view bytes) const
    {
        if (bytes.starts_with("\xEF\xBB\xBF"))
            bytes.remove_prefix(3);
        const bool little = bytes.starts_with("\xFF\xFE"), big = bytes.starts_with("\xFE\xFF");
        // Without a mark the bytes are passed on unchanged; whether they are UTF-8 is checked
        // later, in Line, where the line number is known.
        if (!little && !big) {
            // NULs are no text; most likely UTF-16 that lost its mark.
            if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos)
                Fail(LineAt(bytes, nul), "holds NUL bytes, as UTF-16 without its byte-order mark does: save it as "
                                         "UTF-8 or as Unicode (UTF-16 with its mark)");
            return std::string(bytes);
        }
        bytes.remove_prefix(2);
        // An odd last byte is left out by the division and reported at the end, after any earlier
        // error in the text.
        std::u16string units(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < units.size(); ++i) {
            const auto b0 = static_cast<unsigned char>(bytes[2 * i]), b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
            // The bytes 41 00 after a little-endian mark and 00 41 after a big-endian one both
            // give 0x0041.
            units[i] = static_cast<char16_t>(little ? b0 | (b1 << 8) : (b0 << 8) | b1);
        }
        std::string out;
        int number = 1;
        for (size_t at = 0; at < units.size();) {
            // Line ends are looked for in whole units, as a byte 0x0A may be half of another
            // character, such as U+010A. Without a further '\n', min turns npos into the end of
            // the text.
            const size_t nl = std::min(units.find(u'\n', at), units.size());
            const std::u16string_view line(units.data() + at, nl - at);
            for (size_t k = 0; k < line.size(); ++k) {
                const char16_t u = line[k];
                const bool lead = u >= 0xD800 && u <= 0xDBFF, trail = u >= 0xDC00 && u <= 0xDFFF;
                if (trail || (lead && (k + 1 == line.size() || line[k + 1] < 0xDC00 || line[k + 1] > 0xDFFF)))
                    Fail(number, "not UTF-16 text");
                // Steps over the trail of a valid pair: lead counts as 1, anything else as 0.
                k += lead;
            }
            AppendUtf8(out, line.data(), line.size());
            if (nl < units.size())
                out += '\n';
            at = nl + 1;
            ++number;
        }
        if (bytes.size() % 2)
            Fail(units.empty() || units.back() == u'\n' ? number : number - 1,
                 "not UTF-16 text: it ends in half a character");
        return out;
    }

    // The 1-based line of the byte at the given offset: one more than the '\n' before it.
    static int LineAt(std::string_view bytes, size_t at)
    {
        return 1 + static_cast<int>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    }

    void Line(int number, std::string_view raw)
    {
        // Decoded for the error flag alone; the value is taken from the raw bytes. This comes
        // before comments are skipped, so they must be UTF-8 too.
        QStringDecoder utf8(QStringDecoder::Utf8);
        (void)QString(utf8.decode(QByteArrayView(raw.data(), static_cast<qsizetype>(raw.size()))));
        if (utf8.hasError())
            Fail(number, "not UTF-8 text: save it as UTF-8 (in Notepad, Save As with the encoding \"UTF-8\" or "
                         "\"Unicode\")");
        const std::string_view line = Trimmed(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            return;
        // A lone "[" fails here, as its last character is no ']'; so the line has at least two
        // characters when both brackets are cut off.
        if (line.front() == '[') {
            if (line.back() != ']')
                Fail(number, "a section name must end with ']': " + std::string(line));
            Section(number, Trimmed(line.substr(1, line.size() - 2)));
            return;
        }
        // The first '=' splits, so a value may hold more of them.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            Fail(number, "neither a [section], a Key=value nor a comment: " + std::string(line));
        const std::string_view key = Trimmed(line.substr(0, eq));
        std::string_view value = Trimmed(line.substr(eq + 1));
        if (key.empty())
            Fail(number, "a value without a key name");
        if (section_.empty())
            Fail(number, "key \"" + std::string(key) + "\" before any [section]");
        // An unknown key is an error, so that a misspelt one is not silently ignored; the message
        // lists the keys this section takes.
        const size_t k = Find(key);
        if (k == known_.size()) {
            std::vector<std::string_view> keys;
            for (const TIniKey& c : known_)
                if (c.Section == section_)
                    keys.push_back(c.Key);
            Fail(number, "unknown key \"" + std::string(key) + "\" in [" + std::string(section_) +
                             "] (known: " + Joined(keys) + ")");
        }
        // Quotes keep blanks at the ends of a value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Keys match in any ASCII case, so "Name" and "name" in one section share a slot and count
        // as given twice. A section may be opened again further down, and the same check holds
        // across its parts.
        if (const std::optional<TIniValue>& given = values_[k])
            Fail(number,
                 std::string(known_[k].Key) + " is given twice (also on line " + std::to_string(given->Line) + ")");
        values_[k] = TIniValue{std::string(value), number};
    }

    // Makes the named section the current one for the keys that follow.
    void Section(int number, std::string_view name)
    {
        std::vector<std::string_view> sections;
        for (const TIniKey& k : known_) {
            if (AsciiIEquals(k.Section, name)) {
                // Takes the spelling of the known list, not the file's, so that Find and the list
                // of known keys can compare sections exactly.
                section_ = k.Section;
                return;
            }
            // Only neighbours are compared, so the message names a section once if its keys stand
            // together in the known list.
            if (sections.empty() || sections.back() != k.Section)
                sections.push_back(k.Section);
        }
        Fail(number, "unknown section [" + std::string(name) + "] (known: " + Joined(sections) + ")");
    }

    // The known key's index; known_.size() when none is.
    size_t Find(std::string_view key) const
    {
        for (size_t i = 0; i < known_.size(); ++i)
            if (known_[i].Section == section_ && AsciiIEquals(known_[i].Key, key))
                return i;
        return known_.size();
    }

    const std::string& path_;
    std::span<const TIniKey> known_;
    // Empty until the first section line, which is how Line tells a key that comes too early.
    std::string_view section_;
    TIniValues values_;
};

// The folder on the way to p that cannot be searched; empty when none is.
std::string Hiding(const fs::path& p)
{
    // Goes down the path part by part. For "/a/b/c", if "/a/b" cannot be looked at, the folder
    // that hides it is "/a", the part reached before. The first part has no folder before it and
    // is not checked.
    fs::path at;
    for (const fs::path& part : p) {
        const fs::path next = at / part;
        std::error_code ec;
        if (!at.empty() && fs::symlink_status(next, ec).type() == fs::file_type::none)
            return Utf8FromPath(at);
        at = next;
    }
    return {};
}

// Whether path is there, of whatever type (so that one that is there but
// cannot be read is reported, not passed over), or missing: neither it nor
// a folder on its way, or one of those no folder. ESettingsError naming
// what cannot be looked into.
bool IsThere(const std::string& path)
{
    std::error_code ec;
    const fs::path p = PathFromUtf8(path);
    // Does not follow a link at the end of the path, so a link to nothing counts as there and ends
    // the search. The type none means that the look itself failed, unlike not_found.
    const fs::file_type type = fs::symlink_status(p, ec).type();
    if (type != fs::file_type::none)
        return type != fs::file_type::not_found;
    const std::string hiding = Hiding(p);
    const std::string instead = "no other settings are taken in its place";
    // Every folder on the way could be searched, so the message gives the system's reason without
    // naming one.
    if (hiding.empty())
        throw ESettingsError(DisplayPath(path) + " cannot be looked at (" + ec.message() + "), and " + instead);
    throw ESettingsError("The folder " + DisplayPath(hiding) + " cannot be searched (" + ec.message() +
                         "), so whether " + DisplayPath(path) + " is there cannot be told, and " + instead +
                         ": let yourself in (chmod u+rx " + DisplayPath(hiding) + ")");
}

} // namespace

TIniValues ReadIniFile(const std::string& path, std::span<const TIniKey> known) { return Reader(path, known).Read(); }

// The user's folder comes first, then the system's in their given order. With home "/home/u" and
// the other two empty, the result is "/home/u/.config", "/etc/xdg".
std::vector<std::string> XdgConfigFolders(std::string_view configHome, std::string_view configDirs,
                                          std::string_view home)
{
    // Relative and empty entries are passed over, so the result does not depend on the current
    // directory.
    auto absolute = [](std::string_view p) { return !p.empty() && QDir::isAbsolutePath(QString::fromUtf8(p)); };
    std::vector<std::string> out;
    if (absolute(configHome))
        out.emplace_back(configHome);
    else if (absolute(home))
        out.push_back(std::string(home) + "/.config");
    std::vector<std::string> dirs;
    while (!configDirs.empty()) {
        const size_t colon = configDirs.find(':');
        const std::string_view entry = configDirs.substr(0, colon);
        // "/a::b:/c" gives "/a" and "/c": the empty entry and the relative one drop out.
        configDirs.remove_prefix(colon == std::string_view::npos ? configDirs.size() : colon + 1);
        if (absolute(entry))
            dirs.emplace_back(entry);
    }
    // Also taken when entries were given but none was absolute.
    if (dirs.empty())
        dirs.emplace_back("/etc/xdg");
    out.insert(out.end(), dirs.begin(), dirs.end());
    return out;
}

std::vector<std::string> ConfigFolders()
{
#ifdef _WIN32
    // Qt lists the program's folder (and its data folder) there too; beside
    // the program is looked at first anyway, and nothing below it is.
    const QString program = QString::fromStdString(ProgramFolder());
    std::vector<std::string> out;
    for (QString dir : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation)) {
        dir = QDir::fromNativeSeparators(dir);
        // The added "/" keeps a folder whose name merely starts the same: with the program in
        // "C:/App", "C:/App/data" goes and "C:/App2" stays.
        if (program.isEmpty() ||
            (dir.compare(program, Qt::CaseInsensitive) != 0 && !dir.startsWith(program + "/", Qt::CaseInsensitive)))
            out.push_back(dir.toStdString());
    }
    return out;
#else
    return XdgConfigFolders(qgetenv("XDG_CONFIG_HOME").toStdString(), qgetenv("XDG_CONFIG_DIRS").toStdString(),
                            qgetenv("HOME").toStdString());
#endif
}

// In order of precedence. Beside the program the file name stands alone; in the configuration
// folders it is under folder.
std::vector<std::string> SettingsCandidates(const std::string& folder, const std::string& fileName)
{
    std::vector<std::string> out;
    if (const std::string program = ProgramFolder(); !program.empty())
        out.push_back(program + "/" + fileName);
    for (const std::string& dir : ConfigFolders())
        out.push_back(std::string(dir).append("/").append(folder).append("/").append(fileName));
    return out;
}

// A candidate that cannot be looked at throws out of the loop, so a later one never quietly takes
// its place. Empty when all are missing.
std::string FindSettingsFile(const std::string& folder, const std::string& fileName)
{
    for (const std::string& path : SettingsCandidates(folder, fileName))
        if (IsThere(path))
            return path;
    return {};
}

} // namespace kit
