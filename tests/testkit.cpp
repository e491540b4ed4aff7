#include "testkit.h"

#include <sqlite3.h>

#include <QTcpServer>

#include <stdexcept>

namespace testkit {

const char* const kSchema = R"(
CREATE TABLE ADMMA (MA001 NVARCHAR(20), MA002 NVARCHAR(80));
CREATE TABLE FADMMC (MC001 NVARCHAR(20), MC002 NVARCHAR(80));
CREATE TABLE FADMMB (MB001 NVARCHAR(20), MB002 NVARCHAR(80), MB003 NVARCHAR(20), MB004 NVARCHAR(20));
)";

std::string MakeCatalog(const QTemporaryDir& dir, const std::string& name, const std::string& sql)
{
    const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot create " + path);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("fixture SQL failed: " + msg);
    return path;
}

QString PrintTree(const kit::TTreeNodes& items)
{
    QString out;
    for (int i = 0; i < items.Count(); ++i) {
        const kit::TTreeNode n = items.Item(i);
        out += QString(n.Level() * 2, ' ');
        if (const auto* r = static_cast<const trec*>(n.Data()))
            out += QString::number(r->Kind) + "|" + QString::fromStdString(r->Code) + "|" +
                   QString::fromStdString(r->Name);
        else
            out += "-";
        out += "\n";
    }
    return out;
}

int ClosedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

QString FillMessage(Window& w)
{
    try {
        w.FillTree({});
    } catch (const kit::EDatabaseError& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

DataModule::DataModule(const TInstallation& inst)
{
    DM = new TDM(nullptr, inst);
    DM->Con1->OnCommand = [this](std::string_view t) { commands.emplace_back(t); };
}

DataModule::~DataModule()
{
    delete DM;
    DM = nullptr;
}

TInstallation FileCatalog(const std::string& path)
{
    TInstallation inst;
    inst.File = path;
    return inst;
}

} // namespace testkit
