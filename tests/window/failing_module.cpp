// The data module of a program whose start cannot complete: its creation
// fails as it would when memory runs out. Linked with the program's own
// entry and window in place of UDM.cpp.
#include "UDM.h"

#include <new>

TDM* DM = nullptr;

TDM::TDM(kit::TComponent* owner) : kit::TDataModule(owner), Con1(nullptr) { throw std::bad_alloc(); }

// What the window's refresh names, never reached: the start fails first.
TInstallation::TInstallation() = default;
TInstallation TInstallation::Load() { return {}; }
TDM::TDM(kit::TComponent* owner, const TInstallation&) : TDM(owner) {}
