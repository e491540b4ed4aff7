// The filling: the catalog's tree read into a node store, a query per node
// with children (the top pass over ADMMA, a nested pass over the FADMMC rows
// under each group, a step over the FADMMB entries under each module), or,
// for a server far away, the same statements sent many to a request (the
// batched filling). It is handed the connection, the store, whose nodes'
// records it leaves the store to release, and the progress window, where a
// long filling shows how far it is and can be cancelled; it needs no window.
#pragma once

#include "kit/ui/treenodes.h"

namespace kit {
class TADOConnection;
class TADOQuery;
class TProgress;
} // namespace kit

class TFilling {
public:
    // progress may be null: then nothing shows and nothing cancels.
    TFilling(kit::TADOConnection& connection, kit::TTreeNodes& items, kit::TProgress* progress, bool batched);
    ~TFilling();
    TFilling(const TFilling&) = delete;
    TFilling& operator=(const TFilling&) = delete;

    // Reads the whole tree into the store, empty as given. A failure is
    // thrown (kit::EAbort for a Cancel), the store keeping the nodes read
    // before it.
    void Run();

private:
    void Read();
    void FillRuns(kit::TADOQuery& top);
    void FillBatched(kit::TADOQuery& top);
    bool Cancelled() const;
    // The progress window's count and text. ShowProgress throws EAbort after
    // a Cancel; ShowAppending leaves the stop to the filling, which first
    // appends what was read before the Cancel.
    void ShowProgress();
    void ShowAppending();

    kit::TADOConnection& connection_;
    kit::TTreeNodes& items_;
    kit::TProgress* progress_;
    bool batched_;
    int topDone_ = 0;
    int topCount_ = 0;
};
