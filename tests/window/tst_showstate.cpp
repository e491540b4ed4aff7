// The program started the ways Windows starts a program: with no show state,
// or with one in its start-up information (CreateProcess's wShowWindow, and
// cmd's "start /max" and "start /min"). Only the maximised state and the
// minimised one without activation change how its window first shows; any
// other, minimised with activation among them, gives the stored place and
// size, active. Observed from outside, through the window manager's own
// state of the program's one window; then the window is closed and the
// program must end with exit code 0. Its window shows the program's own
// icon, not Windows' default one.
#include "testkit.h"

#include <QDir>
#include <QImage>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QtTest>

#ifdef _WIN32
#include "kit/core/winapi.h"

#include <cstring>
#endif

using namespace testkit;

namespace {

#ifdef _WIN32
struct Shown {
    HWND window = nullptr;
    DWORD process = 0;
    int windows = 0; // visible top-level windows of that program
};

// The program's visible top-level windows, whoever started it.
Shown FindShown(const QString& exe)
{
    Shown s;
    struct Search {
        QString exe;
        Shown* out;
    } search{QDir::toNativeSeparators(exe), &s};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* search = reinterpret_cast<Search*>(p);
            if (!IsWindowVisible(w) || GetWindow(w, GW_OWNER))
                return TRUE;
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
            if (!h)
                return TRUE;
            wchar_t image[MAX_PATH * 2];
            DWORD n = static_cast<DWORD>(std::size(image));
            const bool ours = QueryFullProcessImageNameW(h, 0, image, &n) &&
                              QString::fromWCharArray(image, int(n)).compare(search->exe, Qt::CaseInsensitive) == 0;
            CloseHandle(h);
            if (ours) {
                search->out->window = w;
                search->out->process = pid;
                ++search->out->windows;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return s;
}
#endif

} // namespace

class TestShowState : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void firstShow_data();
    void firstShow();
    void windowIcon();

private:
    QTemporaryDir dir_;
    QString exe_;
    QRect stored_; // the window without a show state
};

void TestShowState::initTestCase()
{
#ifndef _WIN32
    QSKIP("only Windows hands a process a show state to start with");
#endif
    // As unzipped: the program with its settings and catalog beside it.
    QVERIFY(dir_.isValid());
    MakeCatalog(dir_, "sample.db", std::string(kSchema) + R"(
        INSERT INTO ADMMA VALUES ('A1','Alpha');
        INSERT INTO FADMMC VALUES ('C1','One');
        INSERT INTO FADMMB VALUES ('B1','x','C1','A1');
    )");
    exe_ = dir_.filePath("Korvalun.exe");
    QVERIFY(QFile::copy(KORVALUN_PROGRAM, exe_));
    QFile ini(dir_.filePath("korvalun.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[Catalog]\nFile=sample.db\n");
}

void TestShowState::firstShow_data()
{
    // How it is started: "-" none, "start /max" through cmd, else the
    // show command of the start-up information (SW_*).
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("state"); // normal, maximized, minimized
    QTest::addColumn<bool>("active");

    QTest::newRow("no show state") << "-" << 0 << "normal" << true; // first: the others compare with it
    QTest::newRow("SW_SHOWNORMAL") << "" << 1 << "normal" << true;
    QTest::newRow("SW_SHOWDEFAULT") << "" << 10 << "normal" << true;
    QTest::newRow("SW_SHOWMAXIMIZED") << "" << 3 << "maximized" << true;
    QTest::newRow("SW_SHOWMINNOACTIVE") << "" << 7 << "minimized" << false;
    QTest::newRow("SW_SHOWMINIMIZED") << "" << 2 << "normal" << true;
    QTest::newRow("SW_MINIMIZE") << "" << 6 << "normal" << true;
    QTest::newRow("SW_SHOWNOACTIVATE") << "" << 4 << "normal" << true;
    QTest::newRow("start /max") << "start /max" << 0 << "maximized" << true;
    // wine's start passes SW_SHOWMINIMIZED here (Windows' cmd passes
    // SW_SHOWMINNOACTIVE): minimised with activation.
    QTest::newRow("start /min under wine") << "start /min" << 0 << "normal" << true;
}

void TestShowState::firstShow()
{
#ifdef _WIN32
    QFETCH(QString, how);
    QFETCH(int, command);
    QFETCH(QString, state);
    QFETCH(bool, active);
    if (how.startsWith("start") && !GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        QSKIP("what cmd's start passes is told here for wine's");

    QProcess starter;
    if (how.startsWith("start")) {
        starter.setProgram("cmd.exe");
        starter.setNativeArguments("/c " + how + " \"\" \"" + QDir::toNativeSeparators(exe_) + "\"");
    } else {
        starter.setProgram(exe_);
        starter.setCreateProcessArgumentsModifier([command, how](QProcess::CreateProcessArguments* a) {
            if (how != "-") {
                a->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
                a->startupInfo->wShowWindow = static_cast<WORD>(command);
            }
        });
    }
    starter.start();
    QVERIFY2(starter.waitForStarted(), qPrintable(starter.errorString()));

    // Its window, once shown and settled.
    Shown s;
    for (QDeadlineTimer t(60000); !t.hasExpired() && !s.window; QThread::msleep(50))
        s = FindShown(exe_);
    QVERIFY2(s.window, "its window never showed");
    QThread::msleep(500);
    s = FindShown(exe_);
    QCOMPARE(s.windows, 1);

    const QString seen = IsIconic(s.window) ? "minimized" : IsZoomed(s.window) ? "maximized" : "normal";
    const bool foreground = GetForegroundWindow() == s.window;
    RECT r{};
    GetWindowRect(s.window, &r);
    HANDLE program = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s.process);
    PostMessageW(s.window, WM_CLOSE, 0, 0);
    DWORD code = 259;
    const bool ended =
        program && WaitForSingleObject(program, 30000) == WAIT_OBJECT_0 && GetExitCodeProcess(program, &code);
    if (program)
        CloseHandle(program);
    starter.waitForFinished(30000);

    QCOMPARE(seen, state);
    QCOMPARE(foreground, active);
    if (state == "normal") {
        // The stored place and size: as without a show state, where the
        // frame stands at 303, 189 (its border may reach a few pixels out).
        const QRect rect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
        if (how == "-")
            stored_ = rect;
        QVERIFY2(qAbs(stored_.left() - 303) <= 8 && qAbs(stored_.top() - 189) <= 8,
                 qPrintable(QString("%1,%2").arg(stored_.left()).arg(stored_.top())));
        QCOMPARE(rect, stored_);
    }
    QVERIFY2(ended, "did not end after its window was closed");
    QCOMPARE(code, DWORD(0));
#endif
}

#ifdef _WIN32
// An icon's pixels at 32 x 32 on white, as a title bar draws it.
static QImage Drawn(HICON icon)
{
    QImage out(32, 32, QImage::Format_RGB32);
    out.fill(Qt::white);
    if (!icon)
        return out;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 32, -32, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT all{0, 0, 32, 32};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    DrawIconEx(dc, 0, 0, icon, 32, 32, 0, nullptr, DI_NORMAL);
    GdiFlush();
    std::memcpy(out.bits(), bits, 32 * 32 * 4);
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return out;
}

// How far apart two images are, per pixel on average (0..765).
static double Distance(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            sum += qAbs(p.red() - q.red()) + qAbs(p.green() - q.green()) + qAbs(p.blue() - q.blue());
        }
    return sum / (a.width() * a.height());
}
#endif

void TestShowState::windowIcon()
{
#ifdef _WIN32
    QProcess program;
    program.setProgram(exe_);
    program.start();
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    Shown s;
    for (QDeadlineTimer t(60000); !t.hasExpired() && !s.window; QThread::msleep(50))
        s = FindShown(exe_);
    QVERIFY2(s.window, "its window never showed");
    // What the title bar and the taskbar draw: the window's own icon, else
    // its class's.
    DWORD_PTR got = 0;
    SendMessageTimeoutW(s.window, WM_GETICON, ICON_BIG, 0, SMTO_ABORTIFHUNG, 5000, &got);
    HICON shown = reinterpret_cast<HICON>(got);
    if (!shown)
        shown = reinterpret_cast<HICON>(GetClassLongPtrW(s.window, GCLP_HICON));
    const QImage window = Drawn(shown);
    PostMessageW(s.window, WM_CLOSE, 0, 0);
    QVERIFY(program.waitForFinished(30000));

    // The program's own icon, from its resources, as Explorer shows it.
    HMODULE file = LoadLibraryExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(exe_).utf16()), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    QVERIFY(file);
    HICON own = static_cast<HICON>(LoadImageW(file, L"IDI_ICON1", IMAGE_ICON, 32, 32, 0));
    QVERIFY2(own, "no icon IDI_ICON1 in the program");
    const QImage resource = Drawn(own);
    DestroyIcon(own);
    FreeLibrary(file);
    const QImage fallback = Drawn(LoadIconW(nullptr, IDI_APPLICATION));
    const QImage none = Drawn(nullptr);

    qInfo() << "window icon: from the resource" << Distance(window, resource) << "from the default"
            << Distance(window, fallback) << "from none" << Distance(window, none);
    QVERIFY(Distance(resource, fallback) > 40); // the program's own, not the default one
    // wine keeps an icon's pixels in the process that made it: another
    // process draws nothing of it. There the X side is looked at instead
    // (tools/windows-build.sh: the window's _NET_WM_ICON).
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") && Distance(window, none) == 0)
        QSKIP("under wine another process's icon cannot be drawn");
    QVERIFY2(Distance(window, resource) < 10, "the window does not show the program's icon");
#else
    QSKIP("Windows' own icons");
#endif
}

QTEST_GUILESS_MAIN(TestShowState)
#include "tst_showstate.moc"
