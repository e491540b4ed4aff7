#include "UKorvalun.h"

#include "UDM.h"
#include "UFilling.h"
#include "UTreeState.h"
#include "UTreeTools.h"
#include "kit/core/abort.h"
#include "kit/core/dberrors.h"
#include "kit/ui/progress.h"
#include "kit/ui/placement.h"
#include "kit/ui/plaintext.h"

#include <QIcon>
#include <QShortcut>

#include <new>
#include <string>
#include <string_view>

TFTreeView* FTreeView = nullptr;

namespace {
constexpr std::string_view kDescription = "The catalog's groups, their modules and the modules' entries";
} // namespace

TFTreeView::TFTreeView(kit::TComponent* owner) : kit::TForm(owner)
{
    // As designed: client 688 x 453 at 96 dpi (Qt scales for other screens),
    // the frame's top-left at 303,189; neither centred nor remembered. Where
    // that does not fit the screen's available area (a small or scaled
    // screen), moved and if need be shrunk into it.
    setObjectName("FTreeView");
    Name = "FTreeView";
    kit::SetWindowTitle(this, "Korvalun");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setBackgroundRole(QPalette::Button);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    setWindowIcon(QIcon(QStringLiteral(":/korvalun/korvalun.svg")));
    const QSize frame(8, 27); // the designer's frame around the client area
    const QRect placed =
        kit::FitInto(QRect(QPoint(303, 189), QSize(688, 453) + frame), kit::AvailableArea(QPoint(303, 189)));
    resize(placed.size() - frame);
    move(placed.topLeft());

    tr = new kit::TTreeView(this, this);
    tr->setObjectName("tr");
    tr->Name = "tr";
    tr->setGeometry(0, 0, 305, 453);
    tr->setIndentation(19);
    tr->Items.FreeData = FreeRecord;
    kit::SetAccessibleName(tr, "Catalog");
    kit::SetAccessibleDescription(tr, kit::TPlainText::From(kDescription));
    kit::SetAlign(tr, kit::TAlign::alLeft);

    Splitter1 = new kit::TSplitter(this, this);
    Splitter1->setObjectName("Splitter1");
    Splitter1->Name = "Splitter1";
    Splitter1->setGeometry(305, 0, 2, 453);
    kit::SetAccessibleName(Splitter1, "Catalog width");
    kit::SetAlign(Splitter1, kit::TAlign::alLeft);

    Panel1 = new kit::TPanel(this, this);
    Panel1->setObjectName("Panel1");
    Panel1->Name = "Panel1";
    Panel1->setGeometry(307, 0, 381, 453);
    Panel1->SetCaption("Panel1");
    kit::SetAlign(Panel1, kit::TAlign::alClient);

    setTabOrder(tr, Panel1);
    AddTreeTools(this, tr);
    auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    QObject::connect(refresh, &QShortcut::activated, this, [this] { Refresh(); });
    SetRefresh(tr, [this] { Refresh(); });

    OnCreate = [this](kit::TObject* s) { FormCreate(s); };
    OnClose = [this](kit::TObject* s, kit::TCloseAction& a) { FormClose(s, a); };
}

void TFTreeView::FormCreate(kit::TObject*)
{
    try {
        FillTree();
    } catch (const kit::EAbort&) {
        throw;
    } catch (...) {
        TellFailure(std::current_exception(), tr->Items, "the tree was emptied to give it back.");
    }
}

void TFTreeView::TellFailure(const std::exception_ptr& failure, kit::TTreeNodes& filled, std::string_view dropped)
{
    const std::string& tried = DM->Con1->Tried;
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        // The store being filled holds what took the memory: given back, so
        // that the box and the window can be drawn at all.
        const int read = filled.Count();
        filled.Clear();
        throw kit::EFailure("The memory ran out after " + std::to_string(read) +
                                " nodes of the catalog had been read; " + std::string(dropped),
                            tried);
    } catch (const kit::EDatabaseError&) {
        // The data layer's own, told with what was tried, or a refused
        // korvalun.ini, told by its file and line: nothing was tried.
        throw;
    } catch (const kit::EFailure& e) {
        throw kit::EFailure(e.Said(), e.Own().empty() ? tried : e.Own() + "\n" + tried);
    } catch (const std::exception& e) {
        throw kit::EFailure(e.what(), tried);
    } catch (...) {
        throw kit::EFailure("Unknown failure", tried);
    }
}

void TFTreeView::FormClose(kit::TObject*, kit::TCloseAction&) { FreeNodeData(); }

void TFTreeView::FillTree()
{
    // A long filling shows how far it is, and can be cancelled there;
    // cancelled, it stays, saying it is stopping, until this window shows.
    kit::TProgress progress(windowTitle().toStdString());
    struct THandOver {
        kit::TProgress& progress;
        QWidget* next;
        ~THandOver() { progress.HandOver(next); }
    } handOver{progress, this};
    TFilling(*DM->Con1, tr->Items, &progress, DM->BatchedFilling).Run();
}

void TFTreeView::FreeNodeData() { tr->Items.FreeAllData(); }

void TFTreeView::Refresh()
{
    if (refreshing_) // F5 again while its progress window is up
        return;
    refreshing_ = true;
    try {
        RefreshTree();
    } catch (...) {
        refreshing_ = false;
        if (!kit::FormHost)
            throw;
        kit::FormHost->HandleException(this); // as at the start; a Cancel says nothing
        return;
    }
    refreshing_ = false;
}

void TFTreeView::RefreshTree()
{
    const TInstallation installation = TInstallation::Load();
    // A server's connection goes on where the settings still name it; a
    // catalog file is opened again, as the file at its name may be another.
    if (!(installation == DM->Installation)) {
        kit::TComponent* owner = DM->Owner();
        delete DM;
        DM = nullptr;
        DM = new TDM(owner, installation);
    } else if (!installation.File.empty()) {
        DM->Con1->Close();
    }
    kit::TTreeNodes fresh;
    try {
        kit::TProgress progress(windowTitle().toStdString());
        TFilling(*DM->Con1, fresh, &progress, DM->BatchedFilling).Run();
    } catch (const kit::EAbort&) {
        throw;
    } catch (...) {
        TellFailure(std::current_exception(), fresh,
                    "what had been read again was dropped to give it back; the tree shown is kept.");
    }
    const TTreeState state = TTreeState::Of(*tr);
    tr->Items.Take(fresh);
    state.Restore(*tr);
    // Said to a screen reader, as the tree's description changes.
    kit::SetAccessibleDescription(tr, kit::TPlainText::From("Refreshed: " + std::to_string(tr->Items.Count()) +
                                                            " nodes. " + std::string(kDescription)));
}
