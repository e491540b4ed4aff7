// The query component: TADOQuery runs one command text, or a batch of
// statements, on a TADOConnection and reads every row of every result into
// memory at once, so that several queries can be open on one connection
// while the outer ones are walked further. Text is UTF-8 in std::string
// here and UTF-16 on every ODBC call that carries it, so what arrives is
// exact whatever the driver, its name or the locale; narrow only where the
// driver shows it carries UTF-8 unchanged (a driver without wide calls takes
// commands so, and a catalog file's driver may hand values back so).
// Failures are EDatabaseError carrying the driver's own diagnostics.
#pragma once

#include "kit/core/component.h"
#include "kit/data/connection.h"
#include "kit/data/sqltext.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <cstddef>
#include <vector>

namespace kit {

class TADOQuery final : public TComponent {
public:
    explicit TADOQuery(TComponent* owner);
    ~TADOQuery() override;

    TADOConnection* Connection = nullptr;
    TStrings SQL;

    // Sends SQL.Text() and reads the first result's rows; the first row is current.
    void Open();
    // Sends SQL.Text(), a batch of statements, and reads every result, in
    // order; the first is current. A statement failing ends the reading
    // there: the results before it stay readable, and NextRecordset onto
    // it throws its failure.
    void OpenBatch();
    // A row of a result, as OpenAhead's follow sees it.
    class TRow {
    public:
        TRow(const std::vector<std::string>& names, const std::string* cells) : names_(names), cells_(cells) {}
        const std::string& FieldByName(std::string_view name) const;

    private:
        const std::vector<std::string>& names_;
        const std::string* cells_;
    };
    // The statement to send after a row of the result of OpenAhead's
    // texts[master]: Pieces[master] in turn, every second piece the name of
    // one of the row's fields, whose value goes in quoted. Data rather than
    // code: it is made on the connection's thread, under the reading's lock.
    // A value goes where a value goes (not in a select list), so that the
    // statements after one master's rows give the same columns: their
    // names are asked of the first of them only.
    struct TFollow {
        std::vector<std::vector<std::string>> Pieces; // none for a master: nothing sent after its rows
        explicit operator bool() const { return !Pieces.empty(); }
        // Whether anything is sent after the rows of texts[master].
        bool Follows(size_t master) const { return master < Pieces.size() && !Pieces[master].empty(); }
        // Into text, whose room is kept from statement to statement.
        void Make(size_t master, const TRow& row, std::string& text) const;
    };
    // Sends each of texts in turn and, after each, for every row of its
    // result, the statement follow makes of that row (none without follow),
    // each statement a request of its own and bounded as Open's is, all in
    // one wait: many small queries without a hand-off to the connection's
    // thread for each. No result is current afterwards: NextRecordset makes
    // each current in the order sent, and throws the failure of one that
    // failed (or was stopped: a timeout, a Cancel), where the reading ended.
    void OpenAhead(std::vector<std::string> texts, TFollow follow);
    // Waits for OpenAhead's reading to end; whether it read every statement
    // (no failure is to come).
    bool WaitAhead();
    // Makes the batch's next result current (its first row); false when
    // there is none left.
    bool NextRecordset();
    void Close();
    bool Active() const { return active_; }

    bool Eof() const { return row_ >= rows_; }
    void Next();
    int RecordCount() const { return static_cast<int>(rows_); }
    int FieldCount() const { return static_cast<int>(names_.size()); }

    // Current row's column as text, by position or by name.
    const std::string& Fields(int i) const;
    const std::string& FieldByName(std::string_view name) const;
    // The same, moved out for a text that is read once: the field reads
    // empty afterwards. Saves holding every text twice while it is kept.
    std::string TakeField(int i);
    std::string TakeFieldByName(std::string_view name);

private:
    struct Result {
        std::vector<std::string> names;
        std::vector<std::string> cells; // row-major
        size_t rows = 0;
    };
    enum class TWay { One, Batch, Ahead };
    void Start(std::vector<std::string> texts, TFollow follow, TWay way);
    void MakeCurrent(Result&& r);
    // The current result's vectors, emptied, kept for a result to come.
    void Recycle();
    static constexpr size_t kSpares = 4096;
    size_t Column(std::string_view name) const;
    size_t Cell(int i) const;
    // Open's work once the connection is open: the reading handed over, and
    // waited for but for OpenAhead's. Finish waits for it (stopNow: stops it
    // and drops what it read), in steps: Wait for the thread, Collect what
    // the reading left, Take it as the query's results.
    struct TInFlight;
    struct TOutcome {
        std::vector<Result> results;
        std::exception_ptr failure;
    };
    void Run(std::vector<std::string> texts, TFollow follow, TWay way);
    std::unique_ptr<TInFlight> Reading(std::vector<std::string> texts, TFollow follow, TWay way);
    void Finish(bool stopNow);
    void Wait(TInFlight& f, bool stopNow);
    TOutcome Collect(TInFlight& f);
    TOutcome Stopped(TInFlight& f);
    void Take(const TInFlight& f, TOutcome out);

    bool active_ = false;
    std::vector<std::string> names_;
    std::vector<std::string> cells_; // row-major
    size_t rows_ = 0;
    size_t row_ = 0;
    // A batch's results after the current one, and the failure that ended it.
    std::vector<Result> later_;
    size_t next_ = 0;
    std::exception_ptr failure_;
    // Vectors of results read before, emptied, whose room the next results take.
    std::vector<Result> spare_;
    std::unique_ptr<TInFlight> inFlight_;
};

} // namespace kit
