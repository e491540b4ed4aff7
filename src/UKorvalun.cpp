#include "UKorvalun.h"

#include "UDM.h"
#include "UFilling.h"
#include "UTreeTools.h"
#include "kit/ui/progress.h"
#include "kit/ui/placement.h"
#include "kit/ui/plaintext.h"

#include <QIcon>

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
    tr->Items.FreeData = FreeRecord;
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

void TFTreeView::FormCreate(kit::TObject*) { FillTree(); }

void TFTreeView::FormClose(kit::TObject*, kit::TCloseAction&) { FreeNodeData(); }

void TFTreeView::FillTree()
{
    // A long filling shows how far it is, and can be cancelled there.
    kit::TProgress progress(windowTitle().toStdString());
    TFilling(*DM->Con1, tr->Items, &progress, DM->BatchedFilling).Run();
}

void TFTreeView::FreeNodeData() { tr->Items.FreeAllData(); }
