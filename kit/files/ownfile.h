// The person's own files: where the program itself is, and whether a file
// that steers the program (its settings, a CA file) is one that nobody but
// the person, or the system's administrator, could have written.
//
// On Linux, as ssh asks it of its own configuration: the file as opened is
// owned by the person (the effective user) or root and cannot be written
// by its group or by others, and every folder from its own up to / is
// owned by the person or root and cannot be written by a group or by
// others, unless it is sticky (as /tmp is): there nobody can rename or
// remove another's entry. Folders are those of the opened file's real path
// and, where its name goes through a link, those of the name too. A group
// is refused as others are: whoever else is in it now or later, or holds
// an ACL entry (the group's mode bits are the mask of every such entry),
// could change the file.
//
// On Windows, where rights are ACLs: the opened file is owned by the
// person, SYSTEM, the Administrators or TrustedInstaller, and its ACL gives
// no write right to Everyone, Authenticated Users, Users or Guests. Folders
// are not asked: C:\ProgramData lets every user add files to the folders
// below it, though not change another's, as a sticky folder does. A volume
// that keeps no ACLs (FAT) has nothing to check.
#pragma once

#include <cstdint>
#include <string>

namespace kit {

// The folder of the running program's file, as the system names it: its
// bytes on Linux, whatever their encoding; UTF-8 with "/" on Windows.
// Empty when it cannot be told.
std::string ProgramFolder();

// Why the file opened as native (a descriptor, or a Windows handle) under
// the name path cannot be taken as the person's own, said after the file's
// name and ending in how to mend it ("can be written by others (mode 0666):
// chmod 644 /x/ca.pem"); empty when it can.
std::string NotOwnFile(std::intptr_t native, const std::string& path);

} // namespace kit
