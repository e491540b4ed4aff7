#include "UDM.h"

#include "kit/connstr.h"
#include "kit/settings.h"

#include <filesystem>

TDM* DM = nullptr;

TInstallation TInstallation::FromFile(const std::string& iniPath)
{
    TInstallation s;
    const kit::TIniValues ini = kit::ReadIniFile(iniPath);
    auto take = [&](const char* key, std::string& field) {
        auto it = ini.find(key);
        if (it != ini.end() && !it->second.empty())
            field = it->second;
    };
    take("Catalog/Server", s.Server);
    take("Catalog/Database", s.Catalog);
    take("Catalog/File", s.File);
    take("ODBC/Driver", s.Driver);
    take("ODBC/FileDriver", s.FileDriver);
    // A relative catalog file is relative to the settings that name it.
    if (!s.File.empty() && std::filesystem::path(s.File).is_relative())
        s.File = (std::filesystem::absolute(iniPath).parent_path() / s.File).lexically_normal().string();
    return s;
}

TInstallation TInstallation::Load()
{
    const std::string path = kit::FindSettingsFile("korvalun", "korvalun.ini");
    return path.empty() ? TInstallation() : FromFile(path);
}

TDM::TDM(kit::TComponent* owner) : TDM(owner, TInstallation::Load()) {}

TDM::TDM(kit::TComponent* owner, const TInstallation& s) : kit::TDataModule(owner), Con1(new kit::TADOConnection(this))
{
    Con1->Name = "Con1";
    const std::string& source = s.File.empty() ? s.Server : s.File;
    Con1->ConnectionString = "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Initial Catalog=" +
                             kit::OleDbValue(s.Catalog) + ";Data Source=" + kit::OleDbValue(source);
    Con1->Provider = "SQLOLEDB.1";
    Con1->LoginPrompt = false;
    Con1->ServerDriver = s.Driver;
    if (!s.File.empty())
        Con1->EmbeddedDriver = s.FileDriver;
}
