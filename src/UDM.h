// The data module: owns the program's one database connection, Con1, whose
// stored settings name the catalog and the server of this installation and
// log in with the account running the program.
#pragma once

#include "kit/data/db.h"
#include "kit/ui/forms.h"

#include <string>
#include <vector>

// Where this installation's catalog lives. Read from korvalun.ini; no user
// name or password is read from anywhere.
struct TInstallation {
    TInstallation();
    std::string Server = "localhost";
    std::string Database = "KORVALUN"; // the catalog on that server
    std::string File;                  // a catalog file instead of a server
    std::string Driver;                // ODBC driver for SQL Server (kit/sqlserver/driverkind.h chooses one)
    // How Driver was chosen when the settings name none (TDriverChoice::Why),
    // and what was chosen: said only while Driver is still that one.
    std::string DriverChoice;
    std::string ChosenDriver;
    std::string FileDriver; // the SQLite driver for File (kit/data/drivers.h chooses one)
    // The same for FileDriver.
    std::string FileDriverChoice;
    std::string ChosenFileDriver;
    // Encrypted, and the certificate checked against the system's CAs,
    // unless the settings say otherwise ([Encryption]).
    kit::TEncryption Encryption;
    // The tree's queries sent many to a request, for a server far away; a
    // catalog file is always read one query at a time.
    bool Batched = false;

    // Where the values came from: the settings file, or, when there was
    // none, every place one was looked for (neither: the program's own).
    std::string SettingsFile;
    std::vector<std::string> LookedIn;
    // Why the settings file could not be taken, when it could not: the
    // connection then refuses to open with this text, so that start-up
    // reports it as it reports any failure to connect.
    std::string Failure;

    // The installation's file, the defaults when there is none; never throws.
    static TInstallation Load();
    // Every value checked; kit::ESettingsError naming the file, the line and
    // the setting when the file or a value cannot be taken.
    static TInstallation FromFile(const std::string& iniPath);

    // One line: what a connection tries and where that came from.
    std::string Tried() const;
    // Where the connection goes: a catalog file, or a SQL Server through
    // the hook of kit/sqlserver, logging in as the account running the
    // program. Checked as the connection takes it.
    kit::TConnectionTarget Target() const;

    bool operator==(const TInstallation&) const = default;
};

class TDM : public kit::TDataModule {
public:
    explicit TDM(kit::TComponent* owner);
    TDM(kit::TComponent* owner, const TInstallation& installation);

    kit::TADOConnection* Con1;
    // What it was made from: a refresh that reads the same keeps it.
    TInstallation Installation;
    // The installation asks for the batched filling, on a server.
    bool BatchedFilling = false;
};

extern TDM* DM;
