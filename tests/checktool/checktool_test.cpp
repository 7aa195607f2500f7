// The check tool as its user sees it: against a scripted stand-in library,
// without any library, and once against the real library and the emulator.
#include "standin_script.h"

#include "FormTexts.h"
#include "LibraryBinding.h"
#include "VKTTestAPIMain.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QMessageBox>
#include <QMap>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {

// The build passes both folders in as macros. The library in the second one cannot supply
// VKT_RecordGetStatus, which lackingExport relies on.
const QString kStandIn = QStringLiteral(STANDIN_DIR);
const QString kLacking = QStringLiteral(LACKING_DIR);

// The script of the stand-in file at path, the very instance the tool calls.
StandinScript& scriptOf(const QString& folder)
{
    // Loading a file that is already loaded yields the same instance, so what a test sets here is
    // what the form's calls meet. The QLibrary object going out of scope does not unload the
    // library, which keeps the returned reference valid.
    QLibrary lib(folder + QStringLiteral("/libVKT_API.so"));
    if (!lib.load())
        qFatal("stand-in: %s", qPrintable(lib.errorString()));
    auto fn = reinterpret_cast<StandinScriptFn>(lib.resolve("VktStandin_Script"));
    return *fn();
}

using Texts = QMap<QString, QString>;

// The text of every edit on screen.
Texts fieldTexts()
{
    // The search covers the whole application because a form under construction has not yet been
    // handed to the test, and hidden widgets are found too. The key is the object name, so with
    // two forms alive the edits of one would overwrite those of the other.
    Texts texts;
    for (QWidget* w : QApplication::allWidgets())
        if (auto* e = qobject_cast<QLineEdit*>(w))
            texts[e->objectName()] = e->text();
    return texts;
}

// Records the text that each edit showed whenever it was painted.
class PaintLog : public QObject {
public:
    // Only the edits that exist at this moment are watched. Create the log after the form has
    // built its controls.
    explicit PaintLog(QWidget* form)
    {
        for (QLineEdit* e : form->findChildren<QLineEdit*>())
            e->installEventFilter(this);
    }
    // A name that was never painted gives an empty list and adds no entry.
    QStringList of(const QString& name) const { return log_.value(name); }
    void clear() { log_.clear(); }

protected:
    // The filter runs before the edit handles the event, so the text recorded is the one about to
    // be drawn. The cast needs no check because the filter is installed on line edits alone, and
    // returning false lets the painting go ahead.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            log_[watched->objectName()].append(static_cast<QLineEdit*>(watched)->text());
        return false;
    }

private:
    QMap<QString, QStringList> log_;
};

// What the replaced message boxes were asked to show since the last init(). whileOpen runs inside
// the box call, before it returns to the form, and so stands for the time a modal box is on
// screen.
struct Boxes {
    QStringList api;    // "caption|text" of each "API_DLL" box
    QStringList errors; // text of each default error display
    std::function<void()> whileOpen;
};

// The groups from the top, each at full width.
struct Group {
    // The object name finds the group box, the caption is its title, and the height is in pixels.
    // The top is not stored: it is the sum of the heights before it.
    const char* name;
    const char* caption;
    int height;
};
// The order matters, since the tests add up the heights to get each top: 0, 49, 98, 177 and 225,
// with the last group ending at 273.
const Group kGroups[] = {{"GroupBox1", "VKT_API.dll Version", 49}, {"gbgetFileinfo", "Plug Status", 49},
                         {"GroupBox3", "Record Status", 79}, {"GroupBox2", "Start / Stop", 48},
                         {"gbTriggerInfo", "Trigger ", 48}};

// The two colours come from different palettes: the first is what the edit itself carries, the
// second the application's default for such a widget, which a colour set on the edit does not
// change.
QColor baseOf(QLineEdit* e) { return e->palette().color(QPalette::Base); }
QColor windowColourOf(QLineEdit* e) { return QApplication::palette(e).color(QPalette::Base); }

// The functions called, in order, by their names (the stand-in records each
// call with its arguments), and the test's own entries.
QStringList calls(const StandinScript& s)
{
    // An entry without a parenthesis, such as "pause 300", is kept whole: find() then gives npos
    // and substr() takes everything.
    QStringList list;
    for (const auto& c : s.calls)
        list << QString::fromStdString(c.substr(0, c.find('(')));
    return list;
}

} // namespace

class CheckToolTest : public QObject {
    Q_OBJECT

    Boxes boxes_;
    std::vector<std::string>* pauseLog_ = nullptr;

    // Constructing the form already calls the library for the version and the plug state, so the
    // library folder and the script values for those calls must be set before this.
    std::unique_ptr<TForm1> makeForm() { return std::make_unique<TForm1>(); }

    // A failing check returns from this helper only; the test is marked as failed, but its caller
    // still runs on.
    void showForm(TForm1& form)
    {
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
    }

private slots:
    void initTestCase()
    {
        prepareApplication();
        // The services are held by reference and replaced once for all tests. None of the
        // replacements waits for a user or for time to pass.
        FormServices& s = formServices();
        // The box is recorded before whileOpen runs, so code running "while the box is open"
        // already finds it in the list.
        s.apiErrorBox = [this](QWidget*, const QString& caption, const QString& text) {
            boxes_.api << caption + QLatin1Char('|') + text;
            if (boxes_.whileOpen)
                boxes_.whileOpen();
        };
        s.errorDisplay = [this](QWidget*, const QString& message) {
            boxes_.errors << message;
            if (boxes_.whileOpen)
                boxes_.whileOpen();
        };
        // Returns at once, so a form is created without the real delay; the length is noted only
        // when a test asks for it.
        s.pause = [this](int ms) {
            if (pauseLog_)
                pauseLog_->push_back("pause " + std::to_string(ms));
        };
    }

    // This also drops whileOpen, which may hold references to local variables of the test that has
    // just ended.
    void init() { boxes_ = {}; }

    // Whether the window's frame is known: a window manager on a busy machine
    // may frame the window a while after it shows.
    static bool waitForFrame(TForm1& form)
    {
        // Qt Test does not take this function for a test, as it has a parameter and returns a
        // value. The frame counts as known once the outer size differs from the client size. The
        // wait ends as soon as that happens, so only an unframed window uses up the whole time.
        const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
        return QTest::qWaitFor([&] { return form.frameGeometry().size() != form.size(); }, offscreen ? 2000 : 30000);
    }

    void outerSize()
    {
        // 477 x 310 is the whole window's size. Where a window manager frames
        // the window, the client area gives way to the frame; where none does,
        // the client area keeps the full size.
        checktool::dll::setLibraryFolder(kStandIn);
        auto form = makeForm();
        showForm(*form);
        // The outcome picks the check below: a framed window is compared by its outer size, with
        // retries because the window may still be adjusted, and an unframed one by its client size
        // at once.
        const bool framed = waitForFrame(*form);
        if (framed)
            QTRY_COMPARE(form->frameGeometry().size(), QSize(477, 310));
        else
            QCOMPARE(form->size(), QSize(477, 310));
        std::printf("frame %s: outer %dx%d, client %dx%d\n", framed ? "known" : "unknown",
                    form->frameGeometry().width(), form->frameGeometry().height(), form->width(), form->height());
    }

    void groupsKeepTheirPlaces_data()
    {
        QTest::addColumn<QSize>("client");
        // The smallest the window may be: 400 x 280 with its frame.
        QTest::newRow("minimum size") << QSize();
        // Lower than the groups' stack, as a thicker frame at the minimum makes it.
        QTest::newRow("lower than the groups") << QSize(396, 230);
    }

    void groupsKeepTheirPlaces()
    {
        // As on a fixed form, the groups follow the window's width only: each
        // keeps its top and height whatever the height, and what the window
        // does not hold is cut off at its bottom.
        QFETCH(QSize, client);
        checktool::dll::setLibraryFolder(kStandIn);
        auto form = makeForm();
        showForm(*form);
        const bool framed = waitForFrame(*form);
        if (client.isEmpty()) {
            // Taken after the wait for the frame, because the minimum client size gives way to the
            // frame while the outer minimum stays 400 x 280.
            client = form->minimumSize();
        } else {
            // Without a lower minimum, resize() would be held at the form's own limit and the
            // requested height would never be reached.
            form->setMinimumSize(client);
        }
        form->resize(client);
        QTRY_COMPARE(form->size(), client);
        // Only this row keeps the form's own minimum; the other row has replaced it, so the outer
        // size says nothing there.
        if (framed && QTest::currentDataTag() == QLatin1String("minimum size"))
            QTRY_COMPARE(form->frameGeometry().size(), QSize(400, 280));
        // The running top repeats the stacking rule: each group starts where the previous one
        // ends, whatever the height of the window.
        int top = 0;
        for (const Group& g : kGroups) {
            auto* box = form->findChild<QGroupBox*>(QLatin1String(g.name));
            QCOMPARE(box->geometry(), QRect(0, top, client.width(), g.height));
            top += g.height;
        }
        // Positions in the form are the group's top plus the place inside the group: 177 + 16 =
        // 193 for the edit in GroupBox2, and 98 + 56 = 154 for the bar in GroupBox3.
        QCOMPARE(form->edRetcode5->mapTo(form.get(), QPoint(0, 0)), QPoint(72, 193));
        QCOMPARE(form->ProgressBar1->mapTo(form.get(), QPoint(0, 0)), QPoint(144, 154));
        std::printf("frame %s: client %dx%d\n", framed ? "known" : "unknown", form->width(), form->height());
    }

    void boxWidth()
    {
        // A box with a short text is still as wide as its caption.
        const QString caption = QStringLiteral("A caption much longer than the text of its box");
        // The one-letter text makes the box narrow by itself, so that the width can only come from
        // the caption.
        QMessageBox box(QMessageBox::NoIcon, caption, QStringLiteral("x"), QMessageBox::Ok | QMessageBox::Cancel);
        widenToCaption(box);
        box.show();
        QCoreApplication::processEvents();
        // The caption beside the window icon and three caption buttons.
        const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
        // The icon and the three buttons are each reckoned as wide as the title font is high,
        // hence four heights on top of the caption's own width.
        const int titleWidth = metrics.horizontalAdvance(caption) + 4 * metrics.height();
        QVERIFY2(box.width() >= titleWidth, qPrintable(QStringLiteral("%1 < %2").arg(box.width()).arg(titleWidth)));
    }

    void layout()
    {
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        // Must be set before the form is made, since its constructor reads both texts.
        s.version = "7.42";  // the texts of the table below
        s.date = "24.12.2023";
        auto form = makeForm();
        QCOMPARE(form->objectName(), QStringLiteral("Form1"));
        QCOMPARE(form->windowTitle(), QStringLiteral("VKT API Check"));
        QCOMPARE(form->size(), QSize(477, 310));
        QCOMPARE(form->pos(), QPoint(381, 196));
        QCOMPARE(form->minimumSize(), QSize(400, 280));
        QVERIFY(!QApplication::windowIcon().isNull());
        showForm(*form);
        // The tab order starts at the Trigger button; so does the focus.
        QCOMPARE(form->focusWidget(), form->bbTrigger);
        // The offscreen platform frames the window (2 pixels on each side):
        // the outer size is the form's.
        QCOMPARE(form->frameGeometry().size(), QSize(477, 310));

        // The same stacking as in groupsKeepTheirPlaces, here at the form's initial size and with
        // the captions.
        int top = 0;
        for (const Group& g : kGroups) {
            auto* box = form->findChild<QGroupBox*>(QLatin1String(g.name));
            QVERIFY2(box, g.name);
            QCOMPARE(box->title(), QLatin1String(g.caption));
            QCOMPARE(box->geometry(), QRect(0, top, form->width(), g.height));
            top += g.height;
        }

        struct Control { const char* name; const char* group; const char* text; QRect rect; bool readOnly; };
        // These are the texts between creation and the first timer tick. With a logger plugged, a
        // tick would replace the "****" in edRetcode3 and fill edRecordStatus. The rectangles are
        // relative to the group box, not to the form.
        const Control controls[] = {
            {"edRetcode1", "GroupBox1", "OK", {72, 16, 50, 21}, true},
            {"edDLLVersion", "GroupBox1", "7.42", {144, 16, 67, 21}, false},
            {"edDLLTimeDate", "GroupBox1", "24.12.2023", {230, 16, 171, 21}, false},
            {"edRetcode2", "gbgetFileinfo", "OK", {72, 16, 50, 21}, false},
            {"edPlug", "gbgetFileinfo", "Datenlogger plugged", {144, 12, 320, 21}, false},
            {"edRetcode3", "GroupBox3", "****", {72, 32, 50, 21}, true},
            {"edRecordStatus", "GroupBox3", "", {144, 32, 320, 21}, false},
            {"edRetcode5", "GroupBox2", "", {72, 16, 50, 21}, false},
            {"edStartStop", "GroupBox2", "", {144, 16, 320, 21}, false},
            {"edRetcode4", "gbTriggerInfo", "", {72, 16, 50, 21}, false},
        };
        for (const Control& c : controls) {
            auto* e = form->findChild<QLineEdit*>(QLatin1String(c.name));
            QVERIFY2(e, c.name);
            QCOMPARE(e->parentWidget()->objectName(), QLatin1String(c.group));
            QCOMPARE(e->text(), QLatin1String(c.text));
            QCOMPARE(e->geometry(), c.rect);
            QCOMPARE(e->isReadOnly(), c.readOnly);
        }
        struct Caption { const char* name; const char* group; const char* text; QPoint pos; };
        const Caption labels[] = {{"Label3", "GroupBox1", "return code:", {8, 18}},
                                  {"Label1", "GroupBox1", "/", {216, 16}},
                                  {"Label4", "gbgetFileinfo", "return code:", {8, 16}},
                                  {"Label5", "GroupBox3", "0=Stopped 1=Recording 2=Waiting vor Stop 3=Waiting vor Record ", {144, 8}},
                                  {"Label2", "GroupBox3", "return code:", {8, 40}}};
        for (const Caption& c : labels) {
            auto* l = form->findChild<QLabel*>(QLatin1String(c.name));
            QVERIFY2(l, c.name);
            QCOMPARE(l->parentWidget()->objectName(), QLatin1String(c.group));
            QCOMPARE(l->text(), QLatin1String(c.text));
            QCOMPARE(l->pos(), c.pos);
        }
        QCOMPARE(form->Label5->width(), 320);
        // The legend is read in full within its 320 pixels.
        QVERIFY2(QFontMetrics(form->Label5->font()).horizontalAdvance(form->Label5->text()) <= 320,
                 qPrintable(QString::number(QFontMetrics(form->Label5->font()).horizontalAdvance(form->Label5->text()))));
        QVERIFY(form->Label1->font().pointSize() > form->Label3->font().pointSize());
        QCOMPARE(form->Label3->font().pointSize(), 8);

        QCOMPARE(form->bbStartStop->text(), QStringLiteral("Start"));
        QCOMPARE(form->bbStartStop->geometry(), QRect(8, 16, 57, 25));
        QCOMPARE(form->bbStartStop->parentWidget(), form->GroupBox2);
        QCOMPARE(form->bbTrigger->text(), QStringLiteral("Trigger"));
        QCOMPARE(form->bbTrigger->geometry(), QRect(6, 16, 62, 25));
        QCOMPARE(form->bbTrigger->parentWidget(), form->gbTriggerInfo);
        QCOMPARE(form->ProgressBar1->geometry(), QRect(144, 56, 320, 17));
        QCOMPARE(form->ProgressBar1->parentWidget(), form->GroupBox3);
        QCOMPARE(form->ProgressBar1->minimum(), 0);
        // The range matches the tick counter, which runs up to 30 and then starts over at 1; see
        // progressOverTicks.
        QCOMPARE(form->ProgressBar1->maximum(), 30);
        QCOMPARE(form->ProgressBar1->value(), 0);
        QCOMPARE(form->Timer1->objectName(), QStringLiteral("Timer1"));
        QCOMPARE(form->Timer1->interval(), 100);
        QVERIFY(form->Timer1->isActive());

        QStringList tabChain;
        // The focus chain is a ring through all widgets of the window, including ones the Tab key
        // skips, so those are filtered out by their policy. The loop tests its end after the first
        // step because it starts on the very widget it ends at.
        QWidget* w = form->bbTrigger;
        do {
            if (w->focusPolicy() & Qt::TabFocus)
                tabChain << w->objectName();
            w = w->nextInFocusChain();
        } while (w != form->bbTrigger);
        QCOMPARE(tabChain, (QStringList{"bbTrigger", "edRetcode4", "edRetcode2", "edPlug", "bbStartStop", "edRetcode5",
                                        "edStartStop", "edRetcode3", "edRecordStatus", "edRetcode1", "edDLLVersion",
                                        "edDLLTimeDate"}));
    }

    void creation()
    {
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        // From here on the pauses of the constructor are written between the library calls, which
        // lets the test check where the pause falls.
        pauseLog_ = &s.calls;
        QMap<QString, Texts> seen;
        s.during = [&](const std::string& name) { seen[QString::fromStdString(name)] = fieldTexts(); };
        auto form = makeForm();
        pauseLog_ = nullptr;
        // The hook refers to a local map of this test, while the script lives on in the loaded
        // library, so it must be removed before the test returns.
        s.during = nullptr;

        // The pause lies between the two calls: version first, then 300 ms, then the plug state.
        QCOMPARE(calls(s), (QStringList{"VKT_GetDLLInfo", "pause 300", "VKT_IsDatenloggerPluged"}));
        const Texts& version = seen.value("VKT_GetDLLInfo");
        QCOMPARE(version.value("edDLLVersion"), QStringLiteral("****************"));
        QCOMPARE(version.value("edDLLTimeDate"), QStringLiteral("****************"));
        QCOMPARE(version.value("edRetcode1"), QStringLiteral("****"));
        // The plug field still has the four stars of the start here. Its six-star mask appears
        // only just before the plug call, as the second snapshot shows.
        QCOMPARE(version.value("edRetcode2"), QStringLiteral("****"));
        QCOMPARE(version.value("edRetcode3"), QStringLiteral("****"));
        const Texts& plug = seen.value("VKT_IsDatenloggerPluged");
        QCOMPARE(plug.value("edRetcode2"), QStringLiteral("******"));
        QCOMPARE(plug.value("edPlug"), QStringLiteral("****************"));
        // By the time of the plug check the version has already replaced its mask, so the first
        // result is on screen before the second call begins.
        QCOMPARE(plug.value("edDLLVersion"), QString::fromStdString(s.version));
        QVERIFY(boxes_.api.isEmpty());
    }

    void versionResults_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("writes");
        QTest::addColumn<QString>("retcode");
        // The rows vary the result and the written texts separately, because the form decides on
        // them separately: the result alone picks "OK" or "ERROR", and the texts are shown as the
        // library left them.
        QTest::newRow("done") << 0 << true << "OK";
        QTest::newRow("failed, nothing written") << 1 << false << "ERROR";
        QTest::newRow("other code, texts written") << 4 << true << "ERROR";
    }

    void versionResults()
    {
        QFETCH(int, result);
        QFETCH(bool, writes);
        QFETCH(QString, retcode);
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        s.dllInfoResult = result;
        s.writeDllInfo = writes;
        auto form = makeForm();
        QCOMPARE(form->edRetcode1->text(), retcode);
        // When the library writes nothing the fields end up empty; the stars of the mask do not
        // stay.
        QCOMPARE(form->edDLLVersion->text(), writes ? QString::fromStdString(s.version) : QString());
        QCOMPARE(form->edDLLTimeDate->text(), writes ? QString::fromStdString(s.date) : QString());
    }

    void plugTable_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("plugged");
        QTest::addColumn<QString>("plug");
        QTest::addColumn<QString>("retcode");
        // The flag is looked at only when the result is 0, and only the value 1 means plugged:
        // flag 2 gives "unplugged". Results 1 and 2 have fixed texts whatever the flag says, and
        // any other code leaves the 16 stars standing.
        QTest::newRow("0, plugged") << 0 << 1 << "Datenlogger plugged" << "OK";
        QTest::newRow("0, not plugged") << 0 << 0 << "Datenlogger unplugged" << "OK";
        QTest::newRow("0, flag 2") << 0 << 2 << "Datenlogger unplugged" << "OK";
        QTest::newRow("2, plugged") << 2 << 1 << "No USB Device" << "ERROR";
        QTest::newRow("2, not plugged") << 2 << 0 << "No USB Device" << "ERROR";
        QTest::newRow("1, plugged") << 1 << 1 << "API_NO_SUCCESS" << "ERROR";
        QTest::newRow("1, not plugged") << 1 << 0 << "API_NO_SUCCESS" << "ERROR";
        QTest::newRow("3: mask stays") << 3 << 1 << "****************" << "ERROR";
        QTest::newRow("-1: mask stays") << -1 << 0 << "****************" << "ERROR";
    }

    void plugTable()
    {
        QFETCH(int, result);
        QFETCH(int, plugged);
        QFETCH(QString, plug);
        QFETCH(QString, retcode);
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        // Created without a logger, so the single tick below makes no status query and only the
        // plug check is at work.
        s.pluggedResult = 0;
        s.plugged = 0;
        auto form = makeForm();
        s.pluggedResult = result;
        s.plugged = plugged;
        // The handler is called directly, so the test has exactly one tick at a known moment and
        // does not depend on the clock.
        form->Timer1Timer();
        QCOMPARE(form->edPlug->text(), plug);
        QCOMPARE(form->edRetcode2->text(), retcode);
    }

    void statusTable_data()
    {
        QTest::addColumn<int>("plugged");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("triggers");
        QTest::addColumn<int>("recordNr");
        QTest::addColumn<bool>("queried");
        QTest::addColumn<QString>("retcode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("colour");
        // The mask of the status field is 28 stars. It stands both when no query is made and when
        // the query fails; the return code field tells the two apart, with "*****" against
        // "ERROR".
        const QString mask28(28, QLatin1Char('*'));
        using C = checktool::StatusColour;
        QTest::newRow("no logger") << 0 << 0 << 1 << 2 << 3 << false << "*****" << mask28 << int(C::Window);
        // Only state 0 is green. Every other state in the rows, 200 included, is red, and a failed
        // query goes back to the window's colour.
        QTest::newRow("stopped") << 1 << 0 << 0 << 2 << 5 << true << "OK" << "isRunning=0; TriggerCount=2; wRecordNr=5"
                                 << int(C::Green);
        QTest::newRow("recording") << 1 << 0 << 1 << 2 << 5 << true << "OK"
                                   << "isRunning=1; TriggerCount=2; wRecordNr=5" << int(C::Red);
        QTest::newRow("waiting for stop") << 1 << 0 << 2 << 0 << 0 << true << "OK"
                                          << "isRunning=2; TriggerCount=0; wRecordNr=0" << int(C::Red);
        // Read as signed 16-bit numbers, these would print as -1 and -25536, so the row shows that
        // both counters are taken as unsigned.
        QTest::newRow("waiting for record, unsigned") << 1 << 0 << 3 << 65535 << 40000 << true << "OK"
                                                      << "isRunning=3; TriggerCount=65535; wRecordNr=40000" << int(C::Red);
        // As a signed byte 200 would print as -56.
        QTest::newRow("state 200 unsigned") << 1 << 0 << 200 << 1 << 1 << true << "OK"
                                            << "isRunning=200; TriggerCount=1; wRecordNr=1" << int(C::Red);
        QTest::newRow("failed") << 1 << 1 << 1 << 2 << 3 << true << "ERROR" << mask28 << int(C::Window);
        QTest::newRow("other code") << 1 << 6 << 1 << 2 << 3 << true << "ERROR" << mask28 << int(C::Window);
    }

    void statusTable()
    {
        QFETCH(int, plugged);
        QFETCH(int, result);
        QFETCH(int, state);
        QFETCH(int, triggers);
        QFETCH(int, recordNr);
        QFETCH(bool, queried);
        QFETCH(QString, retcode);
        QFETCH(QString, status);
        QFETCH(int, colour);
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        s.pluggedResult = 0;
        s.plugged = plugged;
        s.statusResult = 0;
        s.recordState = 1; // a red field first, so that each row must set its own colour
        auto form = makeForm();
        // In the rows with a logger this tick makes a successful query in state 1. The values of
        // the row are put in only afterwards and are met by the second tick.
        form->Timer1Timer();
        s.statusResult = result;
        s.recordState = static_cast<unsigned char>(state);
        s.triggerCount = static_cast<unsigned short>(triggers);
        s.recordNr = static_cast<unsigned short>(recordNr);
        // Drops the calls of creation and of the first tick, so that the checks below see the
        // second tick alone.
        s.calls.clear();
        form->Timer1Timer();
        QCOMPARE(calls(s).contains("VKT_RecordGetStatus"), queried);
        // A tick ends with the plug check, after the status query if there is one.
        QCOMPARE(calls(s).last(), QStringLiteral("VKT_IsDatenloggerPluged"));
        QCOMPARE(form->edRetcode3->text(), retcode);
        QCOMPARE(form->edRecordStatus->text(), status);
        QCOMPARE(baseOf(form->edRecordStatus),
                 checktool::colourOf(checktool::StatusColour(colour), windowColourOf(form->edRecordStatus)));
        // The fixed colours are checked apart from colourOf(), since a wrong colour in that
        // function would satisfy the comparison above on both sides. The array is indexed by the
        // value of StatusColour, so its order must follow the enum: window, red, green.
        const QColor expected[] = {windowColourOf(form->edRecordStatus), QColor(255, 0, 0), QColor(0, 128, 0)};
        QCOMPARE(baseOf(form->edRecordStatus), expected[colour]);
    }

    void statusFollowsPreviousPlugCheck()
    {
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        // A tick first queries the status if the previous plug check found a logger, and then
        // checks the plug again. Both the coming and the going of a logger therefore reach the
        // status field one tick late.
        s.plugged = 0;
        auto form = makeForm();
        s.plugged = 1; // the logger comes
        s.calls.clear();
        form->Timer1Timer();
        QCOMPARE(calls(s), QStringList{"VKT_IsDatenloggerPluged"});
        QCOMPARE(form->edPlug->text(), QStringLiteral("Datenlogger plugged"));
        QCOMPARE(form->edRetcode3->text(), QStringLiteral("*****"));
        s.plugged = 0; // and goes
        s.calls.clear();
        form->Timer1Timer();
        QCOMPARE(calls(s), (QStringList{"VKT_RecordGetStatus", "VKT_IsDatenloggerPluged"}));
        QCOMPARE(form->edRetcode3->text(), QStringLiteral("OK"));
        QCOMPARE(form->edPlug->text(), QStringLiteral("Datenlogger unplugged"));
        s.calls.clear();
        form->Timer1Timer();
        QCOMPARE(calls(s), QStringList{"VKT_IsDatenloggerPluged"});
    }

    void progressOverTicks()
    {
        checktool::dll::setLibraryFolder(kStandIn);
        auto form = makeForm();
        QCOMPARE(form->ProgressBar1->value(), 0);
        QList<int> shown;
        // 35 ticks are enough to pass the wrap: one 0, then 1 to 30, then 1 to 4.
        for (int i = 0; i < 35; ++i) {
            form->Timer1Timer();
            shown << form->ProgressBar1->value();
        }
        // 0 again at the first tick, 1 to 30, then 1 to 30 over and over.
        QList<int> expected{0};
        // The size of the list is the index of the next tick. Index 30 gives 29 % 30 + 1 = 30, and
        // index 31 gives 30 % 30 + 1 = 1, so the bar never falls back to 0.
        while (expected.size() < 35)
            expected << (expected.size() - 1) % 30 + 1;
        QCOMPARE(shown, expected);
        QCOMPARE(*std::max_element(shown.begin(), shown.end()), 30);
    }

    void startStop()
    {
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        auto form = makeForm();
        showForm(*form);
        // Made after the form is shown, so the paints of its first appearance are not in the log.
        PaintLog painted(form.get());
        QMap<QString, Texts> seen;
        s.during = [&](const std::string& name) { seen[QString::fromStdString(name)] = fieldTexts(); };

        struct Press { int result; const char* call; const char* pressed; const char* field; const char* retcode;
                       const char* caption; };
        // The presses build on each other. A failed call leaves the caption and the next action as
        // they were, so after the failed start the second press starts again; only a result of 0
        // switches between Start and Stop.
        const Press presses[] = {
            {1, "VKT_RecordStart", "Start pressed", "**************", "ERROR", "Start"},
            {0, "VKT_RecordStart", "Start pressed", "Start pressed", "OK", "Stop"},
            {5, "VKT_RecordStop", "Stop pressed", "**************", "ERROR", "Stop"},
            {0, "VKT_RecordStop", "Stop pressed", "Stop pressed", "OK", "Start"},
            {0, "VKT_RecordStart", "Start pressed", "Start pressed", "OK", "Stop"},
        };
        for (const Press& p : presses) {
            // Both results are set alike, so a press that calls the wrong function is caught by
            // its name in the call list and not by its result.
            s.startResult = s.stopResult = p.result;
            // Everything recorded so far is dropped right before the click, including what earlier
            // ticks and presses left behind.
            s.calls.clear();
            seen.clear();
            painted.clear();
            QTest::mouseClick(form->bbStartStop, Qt::LeftButton);
            QCOMPARE(calls(s), QStringList{QLatin1String(p.call)});
            QCOMPARE(seen.value(QLatin1String(p.call)).value("edStartStop"), QLatin1String(p.pressed));
            // The first paint after the click must already show the new text, so the form has to
            // draw it without waiting for the event loop.
            QCOMPARE(painted.of("edStartStop").first(), QLatin1String(p.pressed));
            QCOMPARE(form->edStartStop->text(), QLatin1String(p.field));
            QCOMPARE(form->edRetcode5->text(), QLatin1String(p.retcode));
            // The number shows until "OK" or "ERROR" replaces it (later paints
            // of the event loop show the final text).
            const QStringList retcodes = painted.of("edRetcode5");
            QVERIFY2(retcodes.size() >= 2, qPrintable(retcodes.join(',')));
            QCOMPARE(retcodes.mid(0, 2), (QStringList{QString::number(p.result), QLatin1String(p.retcode)}));
            for (const QString& later : retcodes.mid(2))
                QCOMPARE(later, QLatin1String(p.retcode));
            QCOMPARE(form->bbStartStop->text(), QLatin1String(p.caption));
        }
        QVERIFY(boxes_.errors.isEmpty());
        // The hook holds a reference to the local map and would outlive it in the loaded library.
        s.during = nullptr;
    }

    void trigger()
    {
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        auto form = makeForm();
        showForm(*form);
        PaintLog painted(form.get());
        QString duringCall;
        s.during = [&](const std::string&) { duringCall = form->edRetcode4->text(); };
        // The codes 1 and 9 both give "ERROR": only 0 counts as success.
        for (const auto& [result, text] : {std::pair{0, "OK"}, std::pair{1, "ERROR"}, std::pair{9, "ERROR"}}) {
            s.triggerResult = result;
            s.calls.clear();
            painted.clear();
            QTest::mouseClick(form->bbTrigger, Qt::LeftButton);
            QCOMPARE(calls(s), QStringList{"VKT_RecordTrigger"});
            QCOMPARE(duringCall, QStringLiteral("*****"));
            // Exactly two paints are allowed, the mask and then the result. The mask is seen at
            // all only if the field is drawn before the library call returns.
            QCOMPARE(painted.of("edRetcode4"), (QStringList{"*****", QLatin1String(text)}));
        }
        s.during = nullptr;
    }

    void keysPressFocusedButton_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("call");
        QTest::newRow("Return on Start") << "bbStartStop" << int(Qt::Key_Return) << int(Qt::NoModifier)
                                         << "VKT_RecordStart";
        // Qt reports the Enter key of the number pad under its own key code and with the keypad
        // modifier, so it needs a row beside Return.
        QTest::newRow("keypad Enter on Start") << "bbStartStop" << int(Qt::Key_Enter) << int(Qt::KeypadModifier)
                                               << "VKT_RecordStart";
        QTest::newRow("Space on Start") << "bbStartStop" << int(Qt::Key_Space) << int(Qt::NoModifier)
                                        << "VKT_RecordStart";
        QTest::newRow("Return on Trigger") << "bbTrigger" << int(Qt::Key_Return) << int(Qt::NoModifier)
                                           << "VKT_RecordTrigger";
        QTest::newRow("Space on Trigger") << "bbTrigger" << int(Qt::Key_Space) << int(Qt::NoModifier)
                                          << "VKT_RecordTrigger";
    }

    void keysPressFocusedButton()
    {
        // Enter presses the push button that has the focus, as Space does,
        // and as in the Windows window and the platform's own dialogs.
        QFETCH(QString, button);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, call);
        checktool::dll::setLibraryFolder(kStandIn);
        StandinScript& s = scriptOf(kStandIn);
        s.startResult = 0;
        s.triggerResult = 0;
        StartStopToggle = 0;  // the unit's state outlives a form: each row starts
        auto form = makeForm();
        form->Timer1->stop();  // only the key's call
        showForm(*form);
        auto* pressed = form->findChild<QPushButton*>(button);
        // The key goes to the button itself, but the focus is set and checked first because the
        // rule under test speaks of the focused button.
        pressed->setFocus();
        QCOMPARE(form->focusWidget(), pressed);
        s.calls.clear();
        QTest::keyClick(pressed, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // The pattern leaves out other calls such as VKT_RecordGetStatus. Comparing with a list of
        // one also fails when a single key press triggers the action twice.
        QCOMPARE(calls(s).filter(QRegularExpression(QStringLiteral("^VKT_Record(Start|Stop|Trigger)$"))),
                 QStringList{call});
        QVERIFY(boxes_.errors.isEmpty());
    }

    void noLibrary()
    {
        // An empty folder and no loader's path: no library, whatever the
        // machine has installed.
        QTemporaryDir folder;
        checktool::dll::setLibraryFolder(folder.path());
        checktool::dll::setLoaderPathSearched(false);
        auto form = makeForm();
        // Two boxes in this order show that the constructor goes on to the plug check after the
        // version call has failed.
        QCOMPARE(boxes_.api, (QStringList{"API_DLL|Fehler VKT_GetDLLInfo()", "API_DLL|Fehler VKT_IsDatenloggerPluged()"}));
        const Texts afterCreation = fieldTexts();
        QCOMPARE(afterCreation.value("edDLLVersion"), QStringLiteral("****************"));
        QCOMPARE(afterCreation.value("edDLLTimeDate"), QStringLiteral("****************"));
        QCOMPARE(afterCreation.value("edRetcode1"), QStringLiteral("****"));
        // Six stars, not four: the plug check had put up its mask before the library turned out to
        // be missing.
        QCOMPARE(afterCreation.value("edRetcode2"), QStringLiteral("******"));
        QCOMPARE(afterCreation.value("edPlug"), QStringLiteral("****************"));
        QCOMPARE(afterCreation.value("edRetcode3"), QStringLiteral("****"));
        QVERIFY(form->Timer1->isActive());

        // Each tick's plug check fails again; no status query is tried.
        form->Timer1Timer();
        // Two boxes from creation and one from this tick. A failed plug check counts as no logger,
        // so the status part shows its masks and opens no box of its own.
        QCOMPARE(boxes_.api.size(), 3);
        QCOMPARE(boxes_.api.last(), QStringLiteral("API_DLL|Fehler VKT_IsDatenloggerPluged()"));
        QCOMPARE(form->edRetcode3->text(), QStringLiteral("*****"));
        QCOMPARE(form->edRecordStatus->text(), QString(28, QLatin1Char('*')));

        // Start and Trigger catch nothing: the application's error display shows the error.
        QTest::mouseClick(form->bbStartStop, Qt::LeftButton);
        QCOMPARE(boxes_.errors.size(), 1);
        // The error names the library file, so the user can tell what is missing.
        QVERIFY2(boxes_.errors.last().contains(checktool::dll::libraryFileName()), qPrintable(boxes_.errors.last()));
        QCOMPARE(form->edStartStop->text(), QStringLiteral("Start pressed"));
        // The error leaves the handler before any return code is written, and the caption below
        // stays "Start" because nothing was started.
        QCOMPARE(form->edRetcode5->text(), QString());
        QCOMPARE(form->bbStartStop->text(), QStringLiteral("Start"));
        QTest::mouseClick(form->bbTrigger, Qt::LeftButton);
        QCOMPARE(boxes_.errors.size(), 2);
        QCOMPARE(form->edRetcode4->text(), QStringLiteral("*****"));
        QCOMPARE(boxes_.api.size(), 3);

        // A library put in place later is found by the next call.
        QVERIFY(QFile::copy(kStandIn + "/libVKT_API.so", folder.filePath("libVKT_API.so")));
        StandinScript& s = scriptOf(folder.path());
        form->Timer1Timer();
        QCOMPARE(form->edPlug->text(), QStringLiteral("Datenlogger plugged"));
        form->Timer1Timer();
        // The first tick only finds the logger and the second one queries the status before
        // checking the plug again, which makes three calls over two ticks.
        QCOMPARE(calls(s), (QStringList{"VKT_IsDatenloggerPluged", "VKT_RecordGetStatus", "VKT_IsDatenloggerPluged"}));
        QCOMPARE(baseOf(form->edRecordStatus), QColor(0, 128, 0));
        QCOMPARE(boxes_.api.size(), 3);
    }

    void boxHoldsTicks()
    {
        // An empty folder and no loader's path: no library, whatever the
        // machine has installed.
        QTemporaryDir folder;
        checktool::dll::setLibraryFolder(folder.path());
        checktool::dll::setLoaderPathSearched(false);
        auto form = makeForm();
        // Forgets the two boxes that creation without a library has opened.
        boxes_ = {};
        // No progress count is negative, so -1 would show that the callback never ran.
        int progressWhileOpen = -1;
        // The callback runs inside the failing plug check of the tick below, so both ways of
        // ticking here are nested in a tick that has not finished.
        boxes_.whileOpen = [&] {
            // Ticks that fall due while the box is open, by the clock and by hand.
            QVERIFY(QMetaObject::invokeMethod(form->Timer1, "timeout", Qt::DirectConnection));
            form->Timer1Timer();
            progressWhileOpen = ProgressCount;
        };
        const int before = ProgressCount;
        form->Timer1Timer();
        QCOMPARE(boxes_.api, QStringList{"API_DLL|Fehler VKT_IsDatenloggerPluged()"});
        // The outer tick has counted itself before its box opened; the two nested ones add neither
        // to the count nor to the boxes.
        QCOMPARE(progressWhileOpen, before + 1);
        boxes_.whileOpen = nullptr;
        // Once the box is closed, ticks work again: one more box and one more step.
        form->Timer1Timer();
        QCOMPARE(boxes_.api.size(), 2);
        QCOMPARE(ProgressCount, before + 2);

        // The application's error display holds them as well.
        boxes_.whileOpen = [&] { form->Timer1Timer(); };
        QTest::mouseClick(form->bbTrigger, Qt::LeftButton);
        QCOMPARE(boxes_.errors.size(), 1);
        // Still two: had the tick inside the error display run, its plug check would have failed
        // and added a third box.
        QCOMPARE(boxes_.api.size(), 2);
    }

    void lackingExport()
    {
        checktool::dll::setLibraryFolder(kLacking);
        StandinScript& s = scriptOf(kLacking);
        auto form = makeForm();
        QCOMPARE(form->edPlug->text(), QStringLiteral("Datenlogger plugged"));
        QCOMPARE(form->edRetcode1->text(), QStringLiteral("OK"));
        s.calls.clear();
        form->Timer1Timer();
        QCOMPARE(boxes_.api, QStringList{"API_DLL|Fehler VKT_RecordGetStatus()"});
        // Both fields still show what creation left in them, unlike a query that returns an error
        // code, which gives "ERROR" and 28 stars.
        QCOMPARE(form->edRetcode3->text(), QStringLiteral("****"));
        QCOMPARE(form->edRecordStatus->text(), QString());
        // The plug check of the same tick still runs: each function is bound on its own.
        QCOMPARE(calls(s), QStringList{"VKT_IsDatenloggerPluged"});
        // Starting a recording works without the status function, as the missing export affects
        // only the calls that need it.
        QTest::mouseClick(form->bbStartStop, Qt::LeftButton);
        QCOMPARE(form->bbStartStop->text(), QStringLiteral("Stop"));
        QVERIFY(boxes_.errors.isEmpty());
    }

    void loaderPath()
    {
        // Nothing in the program's folder: the loader's path has the stand-in.
        QTemporaryDir folder;
        // The test does not switch the loader's path on itself, although noLibrary and
        // boxHoldsTicks switch it off earlier in the same process. It passes only if choosing a
        // folder switches the search on again.
        checktool::dll::setLibraryFolder(folder.path());
        auto form = makeForm();
        QVERIFY(boxes_.api.isEmpty());
        QCOMPARE(form->edDLLVersion->text(), QString::fromStdString(scriptOf(kStandIn).version));
        QCOMPARE(form->edPlug->text(), QStringLiteral("Datenlogger plugged"));
    }

    void closeEndsProgram()
    {
        checktool::dll::setLibraryFolder(kStandIn);
        auto form = makeForm();
        showForm(*form);
        // A timer of 0 ms fires only once the event loop runs, so the window closes inside exec().
        // If closing it did not end the loop, exec() would not return.
        QTimer::singleShot(0, form.get(), [&] { form->close(); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!form->isVisible());
    }

    void endToEnd()
    {
        QTemporaryDir run;
        const QString devices = run.filePath("ezusb");
        QVERIFY(QDir().mkdir(devices));
        // Leaves the folder to its owner alone, with no rights for group or others.
        QFile::setPermissions(devices, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Both variables must be set before the form makes its first library call below. They stay
        // set for the rest of the process; no test follows this one.
        qputenv("EZUSB_DEVICE_DIR", devices.toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", run.path().toLocal8Bit());
        QProcess sim;
        // With both channels in one, "ready" is found on either, and any error output of the
        // emulator appears in the failure message.
        sim.setProcessChannelMode(QProcess::MergedChannels);
        sim.start(QStringLiteral(SIM_PATH), {"--dir", devices});
        QByteArray out;
        // The output may arrive in pieces, so it is gathered until the word is complete. The loop
        // also ends when 10 seconds pass without output or the process has ended, and the check
        // after it then fails with what was read.
        while (!out.contains("ready") && sim.waitForReadyRead(10000))
            out += sim.readAll();
        QVERIFY2(out.contains("ready"), out.constData());

        // The library the program finds in its own folder.
        checktool::dll::setLibraryFolder(QStringLiteral(VKTTESTAPI_DIR));
        QVERIFY(QFileInfo::exists(QStringLiteral(VKTTESTAPI_DIR "/libVKT_API.so")));
        auto form = makeForm();
        QVERIFY(boxes_.api.isEmpty());
        QCOMPARE(form->edRetcode1->text(), QStringLiteral("OK"));
        QVERIFY(!form->edDLLVersion->text().isEmpty());
        QCOMPARE(form->edPlug->text(), QStringLiteral("Datenlogger plugged"));
        form->Timer1Timer();
        QCOMPARE(form->edRetcode3->text(), QStringLiteral("OK"));
        // Only the state and the start of the text are fixed here; the two numbers come from the
        // emulated logger.
        QVERIFY2(form->edRecordStatus->text().startsWith("isRunning=0; TriggerCount="),
                 qPrintable(form->edRecordStatus->text()));
        QCOMPARE(baseOf(form->edRecordStatus), QColor(0, 128, 0));
        QTest::mouseClick(form->bbStartStop, Qt::LeftButton);
        QCOMPARE(form->edRetcode5->text(), QStringLiteral("OK"));
        QCOMPARE(form->bbStartStop->text(), QStringLiteral("Stop"));

        sim.terminate();
        // Waits until the process is gone, so that the next tick cannot still find the logger.
        QVERIFY(sim.waitForFinished(10000));
        form->Timer1Timer();
        // A missing logger is a successful answer of the real library, result 0 with the flag
        // clear, hence "OK" in the return code field.
        QCOMPARE(form->edPlug->text(), QStringLiteral("Datenlogger unplugged"));
        QCOMPARE(form->edRetcode2->text(), QStringLiteral("OK"));
        // A second tick is needed, as the status part goes by the plug check of the tick before.
        form->Timer1Timer();
        QCOMPARE(form->edRetcode3->text(), QStringLiteral("*****"));
        QVERIFY(boxes_.errors.isEmpty());
    }
};

// Creates the QApplication and runs the slots of the class. The include after it brings in the
// code that moc generates, which is needed here because a class with Q_OBJECT is defined in a
// source file and not in a header.
QTEST_MAIN(CheckToolTest)
#include "checktool_test.moc"
