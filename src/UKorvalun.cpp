#include "UKorvalun.h"

#include "UDM.h"
#include "UTreeTools.h"
#include "kit/core/abort.h"
#include "kit/core/failure.h"
#include "kit/ui/placement.h"
#include "kit/ui/plaintext.h"

#include <QIcon>

#include <new>
#include <string>

TFTreeView* FTreeView = nullptr;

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
    kit::SetAccessibleName(tr, "Catalog");
    kit::SetAccessibleDescription(tr, "The catalog's groups, their modules and the modules' entries");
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

    OnCreate = [this](kit::TObject* s) { FormCreate(s); };
    OnClose = [this](kit::TObject* s, kit::TCloseAction& a) { FormClose(s, a); };
}

void TFTreeView::FormCreate(kit::TObject*)
{
    try {
        FillTree({});
    } catch (const kit::EAbort&) {
        throw;
    } catch (...) {
        TellFailure(std::current_exception());
    }
}

void TFTreeView::TellFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        // The tree holds what took the memory: given back, so that the box
        // and the window can be drawn at all.
        const int read = tr->Items.Count();
        FreeNodeData();
        tr->Items.Clear();
        throw kit::EFailure("The memory ran out after " + std::to_string(read) +
                                " nodes of the catalog had been read; the tree was emptied to give it back.",
                            DM->Con1->Tried);
    } catch (const kit::EFailure& e) {
        if (e.Own().find(DM->Con1->Tried) != std::string::npos)
            throw;
        throw kit::EFailure(e.Said(), e.Own().empty() ? DM->Con1->Tried : e.Own() + "\n" + DM->Con1->Tried);
    } catch (const std::exception& e) {
        throw kit::EFailure(e.what(), DM->Con1->Tried);
    }
}

void TFTreeView::FormClose(kit::TObject*, kit::TCloseAction&) { FreeNodeData(); }

TFTreeView::~TFTreeView()
{
    // Closed, or never filled: nothing left, and no node to look at.
    if (RecordPool().Live() > 0)
        FreeNodeData();
}

void TFTreeView::FreeNodeData()
{
    const int count = tr->Items.Count();
    for (int i = 0; i < count; ++i) {
        kit::TTreeNode node = tr->Items.Item(i);
        delete static_cast<trec*>(node.Data());
        node.SetData(nullptr);
    }
}
