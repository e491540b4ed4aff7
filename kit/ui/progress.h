// A small window of its own for long work on the user-interface thread. It
// appears only once the work has run for a while (a fast piece of work never
// shows it), shows the lines of text the work gives it, and offers Cancel;
// Esc and closing the window do the same. Beside the text, a bar shows how
// many of how many parts are done, once the work knows how many there are
// (until then it shows that work goes on). The work calls Show between its
// pieces: until the window is due that costs one clock read; after that,
// Show updates the window and lets it paint and take input at most every
// few tens of milliseconds. A Cancel throws nothing by itself: the work asks
// Cancelled() where it can stop (work with results in hand still to show
// may end that piece first); the window stays, saying it is stopping,
// while the work stops, which may take a while when what it waits for does
// not answer.
#pragma once

#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kit {

class TProgress {
public:
    explicit TProgress(std::string caption, std::chrono::milliseconds delay = std::chrono::seconds(1));
    ~TProgress();
    TProgress(const TProgress&) = delete;
    TProgress& operator=(const TProgress&) = delete;

    // lines() gives the window's text, one string a line; it is called only
    // when the window is about to show it.
    template <class Lines> void Show(Lines&& lines)
    {
        if (clock_.elapsed() >= next_)
            Update(lines());
    }
    // Whether the person has cancelled.
    bool Cancelled() const { return cancelled_; }

    // How many parts of how many are done; a total below 1 is not known
    // yet. Costs two stores: the bar follows at the next update.
    void Count(int done, int total)
    {
        done_ = done;
        total_ = total;
    }
    // What the bar is called, for a screen reader.
    std::string CountName = "Parts done";
    // Called at once when the person cancels (the button, Esc or closing the
    // window), before the window goes (which may take a while): for work
    // going on elsewhere meanwhile, to be stopped there.
    std::function<void()> OnCancel;

    bool Shown() const { return dialog_ != nullptr; }

    // After a Cancel, keeps the window up, saying it is stopping, until next
    // (the window the work was for, not shown yet) paints or goes, so that
    // something is on the screen all along. Otherwise nothing.
    void HandOver(QWidget* next) noexcept;

private:
    void Update(const std::vector<std::string>& lines);
    void Pressed();

    std::string caption_;
    QElapsedTimer clock_;
    qint64 next_;
    std::unique_ptr<QDialog> dialog_;
    std::vector<QLabel*> labels_;
    QLabel* stopping_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QProgressBar* bar_ = nullptr;
    int done_ = 0;
    int total_ = 0;
    bool cancelled_ = false;
};

} // namespace kit
