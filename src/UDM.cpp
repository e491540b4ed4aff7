#include "UDM.h"

#include "kit/data/connstr.h"
#include "kit/data/drivers.h"
#include "kit/settings/settings.h"
#include "kit/data/target.h"
#include "kit/sqlserver/sqlserverhook.h"
#include "kit/core/utf.h"

#include <QString>

#include <filesystem>
#include <optional>
#include <stdexcept>

TDM* DM = nullptr;

TInstallation::TInstallation()
{
    kit::TDriverChoice choice = kit::DefaultServerDriverChoice();
    Driver = ChosenDriver = std::move(choice.Driver);
    DriverChoice = std::move(choice.Why);
    choice = kit::DefaultFileDriverChoice();
    FileDriver = ChosenFileDriver = std::move(choice.Driver);
    FileDriverChoice = std::move(choice.Why);
}

namespace {

// A value of the connection, checked as the connection checks it; throws
// std::invalid_argument saying what is wrong.
std::string Value(kit::TDatum d, std::string v)
{
    // An empty problem means the value is accepted. The message is worded to follow the setting's
    // name, which FromFile puts before it.
    const std::string problem = kit::ValueProblem(d, v);
    if (!problem.empty())
        throw std::invalid_argument(problem);
    return v;
}

// A switch: yes or no, in any case.
bool YesOrNo(const std::string& v)
{
    const QString s = QString::fromStdString(v).toLower();
    if (s == u"yes")
        return true;
    if (s == u"no")
        return false;
    throw std::invalid_argument("is \"" + v + "\"; yes or no is taken");
}

// Every setting a korvalun.ini may hold, in kSettings' order.
enum class TKey { Server, Database, File, Driver, FileDriver, Encrypt, Trust, CaFile, Batched };

// Each setting taking its value into the installation or throwing
// std::invalid_argument. A new setting is one more key and one more row:
// its section, its key and how its value is checked and taken.
struct TSetting {
    TKey Key;
    kit::TIniKey Name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*Take)(TInstallation& installation, std::string&& value);
};

// One of the words a setting takes.
template <class T> T Word(const std::string& v, std::optional<T> (*parse)(std::string_view), const char* words)
{
    // The parser returns nothing for a word it does not know; words only serves the message and
    // must be kept in step with the parser by hand.
    if (const std::optional<T> t = parse(v))
        return *t;
    throw std::invalid_argument("is \"" + v + "\"; it takes " + words);
}

constexpr TSetting kSettings[] = {
    {TKey::Server,
     {"Catalog", "Server"},
     [](TInstallation& s, std::string&& v) { s.Server = Value(kit::TDatum::Server, std::move(v)); }},
    {TKey::Database,
     {"Catalog", "Database"},
     [](TInstallation& s, std::string&& v) { s.Database = Value(kit::TDatum::Database, std::move(v)); }},
    {TKey::File,
     {"Catalog", "File"},
     [](TInstallation& s, std::string&& v) { s.File = Value(kit::TDatum::File, std::move(v)); }},
    {TKey::Driver,
     {"ODBC", "Driver"},
     [](TInstallation& s, std::string&& v) {
         s.Driver = Value(kit::TDatum::Driver, std::move(v));
         s.DriverChoice.clear();
     }},
    {TKey::FileDriver,
     {"ODBC", "FileDriver"},
     [](TInstallation& s, std::string&& v) {
         s.FileDriver = Value(kit::TDatum::FileDriver, std::move(v));
         s.FileDriverChoice.clear();
     }},
    {TKey::Encrypt,
     {"Encryption", "Encrypt"},
     [](TInstallation& s, std::string&& v) { s.Encryption.Encrypt = Word(v, kit::ParseEncrypt, "no, yes or strict"); }},
    {TKey::Trust,
     {"Encryption", "Trust"},
     [](TInstallation& s, std::string&& v) {
         s.Encryption.Trust = Word(v, kit::ParseServerTrust, "system, file or unchecked");
     }},
    {TKey::CaFile,
     {"Encryption", "CAFile"},
     [](TInstallation& s, std::string&& v) { s.Encryption.CaFile = Value(kit::TDatum::CaFile, std::move(v)); }},
    {TKey::Batched, {"Filling", "Batched"}, [](TInstallation& s, std::string&& v) { s.Batched = YesOrNo(v); }},
};

constexpr bool InKeysOrder()
{
    for (size_t i = 0; i < std::size(kSettings); ++i)
        if (kSettings[i].Key != TKey(i))
            return false;
    return true;
}
static_assert(InKeysOrder(), "a setting's row stands where its key says");

std::string Quoted(const std::string& s) { return '"' + s + '"'; }

// The file's values, by the settings' keys.
class TRead {
public:
    explicit TRead(const std::string& iniPath) : path_(iniPath)
    {
        std::vector<kit::TIniKey> known;
        for (const TSetting& setting : kSettings)
            known.push_back(setting.Name);
        values_ = kit::ReadIniFile(iniPath, known);
    }
    const std::optional<kit::TIniValue>& operator[](TKey k) const { return values_[size_t(k)]; }
    // "<file>, line <n>: ", where a message about that line starts.
    std::string At(int line) const { return kit::DisplayPath(path_) + ", line " + std::to_string(line) + ": "; }

private:
    const std::string& path_;
    kit::TIniValues values_;
};

// Each value the file gives, taken into s.
void TakeAll(const TRead& ini, TInstallation& s)
{
    for (const TSetting& setting : kSettings) {
        const std::optional<kit::TIniValue>& given = ini[setting.Key];
        if (!given)
            continue;
        std::string name(1, '['); // built up: GCC 12 at -O3 warns falsely on "[" + std::string
        name.append(setting.Name.Section).append("] ").append(setting.Name.Key);
        if (given->Value.empty())
            throw kit::ESettingsError(ini.At(given->Line) + name + " is empty");
        try {
            setting.Take(s, std::string(given->Value));
        } catch (const std::invalid_argument& e) {
            throw kit::ESettingsError(ini.At(given->Line) + name + " " + e.what());
        }
    }
}

// The settings that go together, or do not.
void CheckTogether(const TRead& ini, const TInstallation& s)
{
    // A catalog file, or a server and its catalog: not both.
    if (const auto& file = ini[TKey::File])
        for (const auto& [key, name] : {std::pair{TKey::Server, "Server"}, std::pair{TKey::Database, "Database"}})
            if (const auto& other = ini[key])
                throw kit::ESettingsError(ini.At(other->Line) + name + " is for a server, but File= (line " +
                                          std::to_string(file->Line) + ") names a catalog file: give one or the other");
    // A CA file and Trust=file go together: one without the other would be
    // trusted less, or differently, than the file says.
    const auto& caFile = ini[TKey::CaFile];
    if (bool(caFile) != (s.Encryption.Trust == kit::TServerTrust::CaFile))
        throw kit::ESettingsError(
            caFile ? ini.At(caFile->Line) + "[Encryption] CAFile is given, but Trust is not \"file\""
                   : ini.At(ini[TKey::Trust]->Line) + "[Encryption] Trust=file needs the CA file named (CAFile=)");
}

} // namespace

TInstallation TInstallation::FromFile(const std::string& iniPath)
{
    const TRead ini(iniPath);
    TInstallation s;
    s.SettingsFile = iniPath;
    TakeAll(ini, s);
    CheckTogether(ini, s);
    // A relative catalog or CA file is relative to the settings that name
    // it, whose folder's name is bytes that need not be UTF-8.
    const std::filesystem::path dir = std::filesystem::absolute(kit::PathFromUtf8(iniPath)).parent_path();
    for (std::string* path : {&s.File, &s.Encryption.CaFile})
        if (!path->empty()) {
            const std::u8string p = (dir / kit::PathFromUtf8(*path)).lexically_normal().generic_u8string();
            path->assign(reinterpret_cast<const char*>(p.data()), p.size());
        }
    return s;
}

TInstallation TInstallation::Load()
{
    std::string path;
    try {
        path = kit::FindSettingsFile("korvalun", "korvalun.ini");
        if (path.empty()) {
            TInstallation s;
            s.LookedIn = kit::SettingsCandidates("korvalun", "korvalun.ini");
            return s;
        }
        return FromFile(path);
    } catch (const kit::ESettingsError& e) {
        TInstallation s;
        s.SettingsFile = path;
        s.Failure = e.what();
        return s;
    }
}

std::string TInstallation::Tried() const
{
    std::string what = File.empty() ? "server " + Quoted(Server) + ", catalog " + Quoted(Database)
                                    : "the catalog file " + kit::DisplayPath(File);
    if (File.empty() && !DriverChoice.empty() && Driver == ChosenDriver)
        what += " with the driver " + Quoted(Driver) + ", " + DriverChoice;
    if (!File.empty() && !FileDriverChoice.empty() && FileDriver == ChosenFileDriver)
        what += " with the driver " + Quoted(FileDriver) + ", " + FileDriverChoice;
    if (!SettingsFile.empty())
        return "Tried " + what + ", as " + kit::DisplayPath(SettingsFile) + " says.";
    if (LookedIn.empty()) // given by the program itself
        return "Tried " + what + ".";
    std::string looked;
    for (const std::string& p : LookedIn)
        looked += (looked.empty() ? "" : ", ") + kit::DisplayPath(p);
    return "Tried " + what + ", the defaults: no korvalun.ini was found (looked for " + looked + ").";
}

TDM::TDM(kit::TComponent* owner) : TDM(owner, TInstallation::Load()) {}

kit::TConnectionTarget TInstallation::Target() const
{
    kit::TConnectionTarget t;
    if (!File.empty()) {
        t.IsFile = true;
        t.Driver = FileDriver;
        t.File = File;
        return t;
    }
    t.Hook = &kit::SqlServerHook();
    t.Driver = Driver;
    t.Server = Server;
    t.Database = Database;
    t.IntegratedLogin = true;
    t.Encryption = Encryption;
    t.ApplicationName = "Korvalun";
    return t;
}

TDM::TDM(kit::TComponent* owner, const TInstallation& s)
    : kit::TDataModule(owner), Con1(new kit::TADOConnection(this)), Installation(s)
{
    Con1->Name = "Con1";
    // What the program shows of it; the connection goes by its target.
    const std::string& source = s.File.empty() ? s.Server : s.File;
    Con1->ConnectionString =
        "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Initial Catalog=" +
        kit::OleDbValue(s.Database) + ";Data Source=" + kit::OleDbValue(source);
    Con1->Provider = "SQLOLEDB.1";
    Con1->LoginPrompt = false;
    Con1->SetTarget(s.Target());
    Con1->Tried = s.Tried();
    // Settings that could not be taken are the connection's failure, raised
    // where a failure to connect is: at the first query's open.
    if (!s.Failure.empty())
        Con1->BeforeConnect = [failure = s.Failure](kit::TObject*) { throw kit::EDatabaseError(failure); };
    BatchedFilling = s.Batched && s.File.empty();
}
