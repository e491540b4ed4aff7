/*
 * Decides whether an open file could have been changed by someone other than the person or the
 * system's administrator, and words the reason when it could. NotOwnFile takes the open handle, so
 * owner and rights are those of the file that will be read and not of whatever bears its name
 * later. On Windows the answer comes from the owner and the access list. Elsewhere it comes from
 * the owner and mode bits, then from the folders up to /, both where the file is and where its
 * name is. The helpers return a problem as the rest of a sentence about the file, and an empty
 * string means none was found. ProgramFolder stands apart and tells where the running program is.
 */
#include "kit/files/ownfile.h"

#include "kit/core/utf.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include "kit/core/winapi.h"
#include <aclapi.h>
#include <sddl.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kit {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32

// The SID's account as Windows names it, else the SID itself.
std::string AccountName(PSID sid)
{
    wchar_t name[256], domain[256];
    DWORD n = 256, d = 256;
    SID_NAME_USE use;
    // On success d is the length of the domain without its NUL; some accounts have none, and the
    // name then goes without a leading backslash.
    if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use))
        return Utf8FromPath(fs::path(d > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name)));
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return "an unknown account";
    const std::string out = Utf8FromPath(fs::path(text));
    // The text was allocated by ConvertSidToStringSidW and must go back through LocalFree, after
    // the copy is made.
    LocalFree(text);
    return out;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    BYTE known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

bool IsYou(PSID sid)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    // This call is meant to fail: it has no buffer and only fills in the size needed, which varies
    // with the length of the user's SID. If it gives no size, the answer below is false.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    const bool you = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
                     EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    CloseHandle(token);
    return you;
}

bool IsTrustedInstaller(PSID sid)
{
    PSID ti = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &ti))
        return false;
    const bool same = EqualSid(sid, ti);
    // The converted SID belongs to the caller and is freed only after the comparison.
    LocalFree(ti);
    return same;
}

bool MayOwn(PSID owner)
{
    return IsYou(owner) || IsWellKnown(owner, WinLocalSystemSid) || IsWellKnown(owner, WinBuiltinAdministratorsSid) ||
           IsTrustedInstaller(owner);
}

// Everyone, or a group every account on the machine is in.
bool IsEveryone(PSID sid)
{
    for (const WELL_KNOWN_SID_TYPE t : {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinBuiltinGuestsSid,
                                        WinInteractiveSid, WinAnonymousSid})
        if (IsWellKnown(sid, t))
            return true;
    return false;
}

// Who of everyone is given a right that changes the file or who may change it.
std::string WrittenBy(const ACL* dacl)
{
    // WRITE_DAC and WRITE_OWNER count as writing because their holder can grant himself the rest.
    // The generic rights are listed too, as an entry may hold them unmapped.
    constexpr DWORD kWrite =
        FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &ace))
            continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        // An inherit-only entry applies to children and not to this object. Deny entries are not
        // weighed against the allowed ones, so a right given to everyone is reported even if a
        // deny entry takes it back.
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (allowed->Header.AceFlags & INHERIT_ONLY_ACE) ||
            !(allowed->Mask & kWrite))
            continue;
        // The SID lies inside the entry, starting at SidStart, so it lives as long as the access
        // list and is not freed here.
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (IsEveryone(sid))
            return AccountName(sid);
    }
    return {};
}

// Who owns the file and who else may change it, on a volume that keeps
// access lists.
std::string AccessProblem(HANDLE h)
{
    DWORD flags = 0;
    if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
        !(flags & FILE_PERSISTENT_ACLS))
        return {};
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD got = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                      nullptr, &dacl, nullptr, &sd);
    // A file system without security information has nothing to check, the same as a volume
    // without access lists. Other errors are reported as a problem.
    if (got == ERROR_NOT_SUPPORTED || got == ERROR_INVALID_FUNCTION)
        return {};
    if (got != ERROR_SUCCESS)
        return "cannot be checked for who may change it (" + std::system_category().message(static_cast<int>(got)) +
               ")";
    std::string problem;
    // The owner comes first, since an owner can rewrite the access list whatever it says now. A
    // null list is not an empty one: null grants everyone full access, while empty grants nobody
    // anything.
    if (!MayOwn(owner))
        problem = "is owned by " + AccountName(owner) +
                  ", not by you or an administrator: put a copy of your own in its place";
    else if (!dacl)
        problem = "can be written by everyone (it has no access list): give Everyone read rights only";
    else if (const std::string who = WrittenBy(dacl); !who.empty())
        problem = "can be written by " + who + ": take that right away in its Properties, Security";
    // owner and dacl point into sd, so it must outlive the checks and the text made from them.
    LocalFree(sd);
    return problem;
}

#else

// A path as a shell command takes it.
std::string Argument(const std::string& path)
{
    std::string shown = DisplayPath(path);
    if (!shown.empty() && shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                  "/._-+,:@%=") == std::string::npos)
        return shown;
    std::string out = "'";
    // Nothing can be escaped within single quotes, so a quote closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\\''s'.
    for (const char c : shown)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Octal(mode_t mode, int digits)
{
    std::string out;
    // Takes the lowest three bits each time and puts their digit in front, until nothing is left
    // and the width is reached. 0644 gives "0644" for 4 digits and "644" for 3; 01777 gives "1777"
    // for either.
    for (mode &= 07777; mode || static_cast<int>(out.size()) < digits; mode >>= 3)
        out.insert(out.begin(), static_cast<char>('0' + (mode & 7)));
    return out;
}

std::string Mode(mode_t mode) { return "mode " + Octal(mode, 4); }

// "others", "its group", or nobody (empty): who besides the owner may write.
std::string Writers(mode_t mode)
{
    // Others are named first, being the wider group, when both bits are set.
    if (mode & S_IWOTH)
        return "others";
    return mode & S_IWGRP ? "its group" : "";
}

std::string User(uid_t uid)
{
    std::string out = "user " + std::to_string(uid);
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user with no entry, as on a file unpacked from elsewhere, is no error here: the number
    // alone is shown.
    if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        out += " (" + Utf8FromUtf16(Utf16FromUtf8(found->pw_name)) + ")";
    return out;
}

bool MayOwn(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string FileProblem(const struct stat& st, const std::string& path)
{
    if (!MayOwn(st.st_uid))
        return "is owned by " + User(st.st_uid) + ", not by you or root: put a copy of your own in its place, or " +
               "have root own it (chown root " + Argument(path) + ")";
    // The advice keeps the other bits and clears just the two write bits: mode 0664 gives "chmod
    // 644", 0775 gives "chmod 755".
    if (const std::string who = Writers(st.st_mode); !who.empty())
        return "can be written by " + who + " (" + Mode(st.st_mode) + "): chmod " +
               Octal(st.st_mode & ~mode_t(022), 3) + " " + Argument(path);
    return {};
}

// The folder and every one above it, up to /.
std::string FoldersProblem(std::string folder)
{
    // Needs an absolute path with its links resolved, as Resolved and Parent give it. Each folder
    // counts, because whoever can write in one could rename the next and put another in its place.
    for (;;) {
        struct stat st {};
        // lstat, not stat: a folder swapped for a link since the path was resolved must show up as
        // a link and fail the next test, rather than be followed.
        if (::lstat(folder.c_str(), &st) != 0)
            return "is in the folder " + Argument(folder) + ", which cannot be looked at (" + std::strerror(errno) +
                   ")";
        if (!S_ISDIR(st.st_mode))
            return "was moved while it was checked (" + Argument(folder) + " is no longer a folder): start again";
        if (!MayOwn(st.st_uid))
            return "is in the folder " + Argument(folder) + ", which is owned by " + User(st.st_uid) +
                   ", not by you or root: move it into a folder of your own";
        // In a sticky folder nobody renames or removes another's entry.
        if (const std::string who = Writers(st.st_mode); !who.empty() && !(st.st_mode & S_ISVTX))
            return "is in the folder " + Argument(folder) + ", which can be written by " + who + " (" +
                   Mode(st.st_mode) + "): chmod " + Octal(st.st_mode & ~mode_t(022), 3) + " " + Argument(folder);
        if (folder == "/")
            return {};
        const size_t slash = folder.rfind('/');
        // Cuts the last name off: /home/ann becomes /home, and then, with the slash at 0, one
        // character is kept so that "/" is checked last.
        folder.resize(slash == 0 ? 1 : slash);
    }
}

std::string Resolved(const std::string& path)
{
    // With a null buffer realpath allocates the result, which is freed once copied. Failure gives
    // an empty string, which the callers test for.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string out(real);
    std::free(real);
    return out;
}

// Where the file open as fd really is (no link on the way): what the
// system says of the descriptor, else of the name, as long as it names
// that very file now.
std::string RealPath(int fd, const struct stat& held, const std::string& path)
{
    // Device and inode together identify a file, so a path is believed only if it leads to the
    // very file held open. This also sorts out the " (deleted)" Linux adds to the link of a
    // removed file.
    auto same = [&](const std::string& p) {
        struct stat st {};
        return p.starts_with('/') && ::stat(p.c_str(), &st) == 0 && st.st_dev == held.st_dev &&
               st.st_ino == held.st_ino;
    };
    std::string link(4096, '\0');
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.data(), link.size());
    // readlink adds no NUL and does not say when it cut the text, so a result that fills the
    // buffer is taken as cut and not used.
    if (n > 0 && static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        if (same(link))
            return link;
    }
    const std::string named = Resolved(path);
    return same(named) ? named : std::string();
}

// At least one character is kept, so the parent of /ca.pem is "/" and not empty.
std::string Parent(const std::string& real) { return real.substr(0, std::max<size_t>(real.rfind('/'), 1)); }

#endif

} // namespace

std::string ProgramFolder()
{
#ifdef _WIN32
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0)
            return {};
        // A name that does not fit is cut and reported with the buffer's full size, so only a
        // smaller n is a whole name. Otherwise the buffer doubles and the call is made again.
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(name.size() * 2);
    }
    const std::u8string folder = fs::path(name).parent_path().generic_u8string();
    return std::string(reinterpret_cast<const char*>(folder.data()), folder.size());
#else
    // Never through a text type: a folder's name need not be UTF-8.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().native();
#endif
}

std::string NotOwnFile(std::intptr_t native, const std::string& path)
{
#ifdef _WIN32
    (void)path;
    return AccessProblem(reinterpret_cast<HANDLE>(native));
#else
    const int fd = static_cast<int>(native);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::string("cannot be looked at (") + std::strerror(errno) + ")";
    if (std::string problem = FileProblem(st, path); !problem.empty())
        return problem;
    // Where it is, and where its name is: a link's folder decides what the
    // name opens as much as the file's own does. One moved or replaced since
    // it was opened was at its name then.
    const std::string real = RealPath(fd, st, path);
    const fs::path named = fs::path(path).parent_path();
    // A bare name such as ca.pem has an empty parent path, which realpath would refuse; "." stands
    // for the current folder.
    const std::string folder = Resolved(named.empty() ? "." : named.string());
    if (folder.empty())
        return "was moved or removed while it was checked: start again";
    // With /etc/app/ca.pem linking to /srv/certs/ca.pem, /srv/certs is checked here and /etc/app
    // below. When both are one folder, the walk is made once. If the real place could not be told,
    // the name's folder is still checked.
    if (!real.empty() && Parent(real) != folder)
        if (std::string problem = FoldersProblem(Parent(real)); !problem.empty())
            return problem;
    return FoldersProblem(folder);
#endif
}

} // namespace kit
