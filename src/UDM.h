// The data module: owns the program's one database connection, Con1, whose
// stored settings name the catalog and the server of this installation and
// log in with the account running the program.
#pragma once

#include "kit/db.h"
#include "kit/forms.h"

#include <string>

// Where this installation's catalog lives. Read from korvalun.ini; no user
// name or password is read from anywhere.
struct TInstallation {
    std::string Server = "localhost";
    std::string Catalog = "KORVALUN";
    std::string File;                 // a catalog file instead of a server
    std::string Driver = "FreeTDS";   // ODBC driver for SQL Server
    std::string FileDriver = "SQLite3";

    static TInstallation Load();      // the installation's file, or the defaults
    static TInstallation FromFile(const std::string& iniPath);
};

class TDM : public kit::TDataModule {
public:
    explicit TDM(kit::TComponent* owner);
    TDM(kit::TComponent* owner, const TInstallation& installation);

    kit::TADOConnection* Con1;
};

extern TDM* DM;
