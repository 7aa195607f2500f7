// The demo dialog against the scripted stand-in library: every handler's
// results, the polling timers, the selector, the keys and the About entry.
#include "AboutDlg.h"
#include "DemoShell.h"
#include "LoggerDemoApp.h"
#include "LoggerDemoDlg.h"
#include "LoggerDemo_rc.h"
#include "UpDownCtrl.h"
#include "demo_test_support.h"
#include "resource.h"
#include "standin_script.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleFactory>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Builds a row as the library would fill it. Each text is copied up to the width of its field and
// without a terminator of its own: a shorter text is ended by the zero bytes already in the row, a
// text as long as its field or longer has no zero byte after it. "RC000010VKT" has 11 characters
// and so leaves one zero byte in the 12-byte name.
FileInfoRow MakeRow(const char* name, const char* date, const char* time, const char* size)
{
    // The zero fill has to come first, since it supplies the terminators that the copies below
    // leave out.
    FileInfoRow row{};
    std::memcpy(row.name, name, std::min(std::strlen(name), sizeof row.name));
    std::memcpy(row.date, date, std::min(std::strlen(date), sizeof row.date));
    std::memcpy(row.time, time, std::min(std::strlen(time), sizeof row.time));
    std::memcpy(row.size, size, std::min(std::strlen(size), sizeof row.size));
    return row;
}

StandinScript& Script()
{
    return *VktStandin_Script();
}

// Counts the paints a widget gets while it is disabled.
class PaintWatch : public QObject {
public:
    // The watch does not own the widget. It must be built on a living widget, and it sees just the
    // events delivered after this point.
    explicit PaintWatch(QWidget* widget) : m_widget(widget) { widget->installEventFilter(this); }
    // Runs before the widget handles the event. A paint is counted if the widget is disabled at
    // that moment, and returning false lets every event go on to the widget, so watching does not
    // change what is drawn.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint && !m_widget->isEnabled())
            ++whileDisabled;
        return false;
    }
    int whileDisabled = 0;

private:
    QWidget* m_widget;
};

}  // namespace

// Drives the real dialog with its two outer sides replaced: library calls are answered and
// recorded by the script, while message boxes, the save dialog and modal boxes go to the scripted
// shell. Qt Test runs each private slot as a test, once per row where a slot of the same name with
// _data exists, with init before and cleanup after each run. A test usually creates the dialog
// with Make, sets the script, clicks a button or calls a handler, and then compares the controls,
// the timers and the recorded calls.
class DemoDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedShell> shell;
    // Declared after the shell, so it is destroyed before it, which is the order cleanup keeps
    // too.
    std::unique_ptr<CLoggerDemoDlg> dlg;

    // Creates the dialog but does not show it; tests that depend on painting, visibility or focus
    // call show themselves. The version is read from the library while the dialog is being made,
    // so script values meant for that call must be set before Make, and the recorded calls then
    // already hold one entry.
    CLoggerDemoDlg& Make(const DialogTemplate& tpl = LoggerDemoDialogTemplate())
    {
        dlg = std::make_unique<CLoggerDemoDlg>(tpl, nullptr);
        dlg->Create();
        return *dlg;
    }
    // Reads either kind of text control. An id that is not a label is taken for a line edit
    // without a check, so the id must belong to one of the two and must exist in the template in
    // use.
    QString Text(int id) const
    {
        if (auto* label = qobject_cast<QLabel*>(dlg->GetDlgItem(id)))
            return label->text();
        return static_cast<QLineEdit*>(dlg->GetDlgItem(id))->text();
    }
    // Gives null for an id that is missing or is not a push button, so callers pass ids of push
    // buttons that the template holds.
    QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(dlg->GetDlgItem(id)); }
    void Range(int& lo, int& hi) const { dlg->m_spinIndex->GetRange(lo, hi); }
    // Scripts n recordings and presses the directory button. Row i = 0 becomes "RC000010VKT" with
    // size "1000", row i = 1 "RC000020VKT" with "2000". With a negative n the loop does not run:
    // the library then reports the negative count and has no rows. The result codes are left as
    // the test set them, so a failing count or listing can be run through here as well.
    void ListRows(int n)
    {
        Script().count = n;
        Script().rows.clear();
        for (int i = 0; i < n; ++i)
            Script().rows.push_back(MakeRow(QByteArray("RC0000").append(QByteArray::number(i + 1)).append("0VKT"),
                                            "01.02.2024", "10:11:12", QByteArray::number(1000 * (i + 1))));
        Button(IDC_BTN_GETDIR)->click();
    }

private slots:
    void init()
    {
        // The script outlives each test, so it is put back to its defaults here. This also drops a
        // `during` callback of the previous test, whose captures refer to local variables that no
        // longer exist.
        Script() = StandinScript{};
        shell = std::make_unique<ScriptedShell>();
        // The path the scripted save dialog returns; downloadStart expects exactly this text in
        // the recorded library call.
        shell->savePath = QDir::temp().filePath(QStringLiteral("demo-target.qz3"));
    }
    void cleanup()
    {
        // The dialog goes first, while the shell it works with still exists.
        dlg.reset();
        shell.reset();
    }

    // Compares the created controls with the template in three ways: position and enabled state by
    // id, the joined edit and up-down by their own arithmetic, and the tab order by walking Qt's
    // focus chain. Pixel values are computed from the dialog's own base units, so the test does
    // not depend on the font.
    void layoutFollowsTemplate()
    {
        Make();
        const DialogTemplate& tpl = LoggerDemoDialogTemplate();
        const QSize base = DialogBaseUnits(dlg->font());
        QCOMPARE(dlg->BaseUnits(), base);
        QCOMPARE(dlg->windowTitle(), QStringLiteral("Demoprogramm für VKT_API.DLL"));
        QCOMPARE(dlg->size(), MapDialogRect(QRect(0, 0, tpl.cx, tpl.cy), base).size());
        std::vector<QWidget*> tabStops;
        for (const DialogItem& item : tpl.items) {
            // IDC_STATIC does not identify a single control, and the edit and the up-down are
            // moved away from their template rectangles when they are joined; these are checked
            // further down.
            if (item.id == IDC_STATIC || item.id == IDC_EDIT_INDEX || item.id == IDC_SPIN_INDEX)
                continue;
            QWidget* w = dlg->GetDlgItem(item.id);
            QVERIFY2(w, qPrintable(QString::number(item.id)));
            QCOMPARE(w->geometry(), MapDialogRect(QRect(item.x, item.y, item.cx, item.cy), base));
            QCOMPARE(w->isEnabled(), !(item.style & WS_DISABLED));
        }
        // The up-down sits at its buddy's right edge; the buddy gives up its room.
        const QRect edit = dlg->GetDlgItem(IDC_EDIT_INDEX)->geometry();
        const QRect spin = dlg->GetDlgItem(IDC_SPIN_INDEX)->geometry();
        const QRect editUnits = MapDialogRect(QRect(20, 279, 40, 14), base);
        // Example with base units 6x13: the edit's template rectangle covers x 30 to 89 (60 wide),
        // and the up-down's runs from 89 to 105, so 16 wide. The edit shrinks to 44 and ends at
        // pixel 73. The up-down starts at 72 and ends at 89, so it is 18 wide and overlaps the
        // edit by two pixels.
        const int spinWidth = MapDialogRect(QRect(59, 279, 11, 14), base).width();
        QCOMPARE(edit.width(), editUnits.width() - spinWidth);
        QCOMPARE(spin.right(), editUnits.right());
        QCOMPARE(spin.left(), edit.right() - 1);
        QCOMPARE(spin.height(), edit.height());
        QCOMPARE(dlg->m_spinIndex->GetBuddy(), dlg->m_editIndex);

        // Tab order: the template's tab stops in template order, from 1007.
        std::vector<QWidget*> expected;
        std::vector<QWidget*> created;
        // A dialog's child list follows the stacking order, with the topmost widget last. Menus
        // are left out because they are children of the dialog but no template items.
        for (QObject* child : dlg->children())
            if (auto* w = qobject_cast<QWidget*>(child); w && !qobject_cast<QMenu*>(w))
                created.push_back(w);
        // Must hold before the loop below, which uses a template index to index the widgets.
        QCOMPARE(created.size(), tpl.items.size());
        std::vector<QWidget*> byTemplate(created.rbegin(), created.rend());  // topmost first
        for (std::size_t i = 0; i < tpl.items.size(); ++i)
            if (tpl.items[i].style & WS_TABSTOP)
                expected.push_back(byTemplate[i]);
        QCOMPARE(byTemplate[0]->geometry(), MapDialogRect(QRect(142, 3, 218, 32), base));  // "2. Plug-Status" on top
        QCOMPARE(expected.front(), dlg->GetDlgItem(IDC_BTN_STARTSTOP));
        QWidget* w = expected.front();
        // The focus chain is a ring that also passes through widgets inside the controls and
        // widgets the Tab key skips. The inner loop steps on until it meets a direct child of the
        // dialog that accepts Tab, and that one has to be the next tab stop of the template.
        for (std::size_t i = 1; i < expected.size(); ++i) {
            do
                w = w->nextInFocusChain();
            while (!(w->focusPolicy() & Qt::TabFocus) || w->parentWidget() != dlg.get());
            QCOMPARE(w, expected[i]);
        }
    }

    void dialogUnits_data()
    {
        QTest::addColumn<QRect>("units");
        QTest::addColumn<QSize>("base");
        QTest::addColumn<QRect>("pixels");
        // Horizontal units count quarters and vertical units eighths of the base size: 367 * 6 / 4
        // = 550.5 becomes 551, and 327 * 13 / 8 = 531.375 becomes 531.
        QTest::newRow("dialog 102 at 6x13") << QRect(0, 0, 367, 327) << QSize(6, 13) << QRect(0, 0, 551, 531);
        // Shows that the edges are mapped and the size is their difference. The top is 146 * 13 /
        // 8 = 237.25, so 237, and the bottom 260 * 13 / 8 = 422.5, so 423, which gives a height of
        // 186. Mapping the height 114 by itself would give 185.
        QTest::newRow("list view at 7x13") << QRect(20, 146, 330, 114) << QSize(7, 13) << QRect(35, 237, 578, 186);
        // The left edge 1.5 becomes 2 and the right edge is 3, so the width is 1. The top edge 0.5
        // becomes 1 and the bottom edge is 1, so the height is 0.
        QTest::newRow("rounding halves up") << QRect(1, 1, 1, 1) << QSize(6, 4) << QRect(2, 1, 1, 0);
    }
    void dialogUnits()
    {
        QFETCH(QRect, units);
        QFETCH(QSize, base);
        QFETCH(QRect, pixels);
        QCOMPARE(MapDialogRect(units, base), pixels);
    }

    void initialState()
    {
        Make();
        QCOMPARE(Text(IDC_DLLVERSION), QString::fromStdString(Script().version + "  -  " + Script().date));
        QCOMPARE(Button(IDC_BTN_STARTSTOP)->text(), QStringLiteral("Start"));
        QVERIFY(!Button(IDC_BTN_TRIGGER)->isEnabled());
        QCOMPARE(Text(IDC_PROGRESS), QStringLiteral("0%"));
        QCOMPARE(Text(IDC_EDIT_INDEX), QString());
        QVERIFY(!dlg->m_chkDebugApi->isChecked());
        // The presets differ from the expected 0, so a GetRange that wrote nothing would be
        // noticed. The other tests that read the range do the same.
        int lo = -1, hi = -1;
        Range(lo, hi);
        QCOMPARE(lo, 0);
        QCOMPARE(hi, 0);
        QCOMPARE(dlg->m_nRecording, 0);
        QVERIFY(dlg->m_pRows == nullptr);
        QCOMPARE(dlg->m_nDownloadTimer, 0u);
        QCOMPARE(dlg->m_nDeleteTimer, 0u);
        // value(0) yields an invalid size when the icon has no sizes at all, so a missing icon
        // fails the comparison instead of reading past the end of the list.
        QCOMPARE(dlg->windowIcon().availableSizes().value(0), QSize(16, 16));
        // Only the version is read at start.
        QCOMPARE(Script().calls, std::vector<std::string>{"VKT_GetDLLInfo()"});

        struct Column {
            const char* heading;
            Qt::Alignment alignment;
            int width;
        };
        const Column columns[] = {{"#", Qt::AlignLeft, 40},
                                  {"Name", Qt::AlignLeft, 150},
                                  {"Größe", Qt::AlignRight, 100},
                                  {"Datum", Qt::AlignHCenter, 80},
                                  {"Uhrzeit", Qt::AlignHCenter, 80}};
        QTreeWidget* list = dlg->m_listRecords;
        QCOMPARE(list->columnCount(), 5);
        QCOMPARE(list->topLevelItemCount(), 0);
        for (int c = 0; c < 5; ++c) {
            QCOMPARE(list->headerItem()->text(c), QString::fromUtf8(columns[c].heading));
            // The stored alignment can also carry a vertical part, which the mask removes before
            // the comparison.
            QCOMPARE(list->headerItem()->textAlignment(c) & Qt::AlignHorizontal_Mask, int(columns[c].alignment));
            QCOMPARE(list->columnWidth(c), columns[c].width);
        }
    }

    void versionLine_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("expected");
        QTest::newRow("done") << 0 << QStringLiteral("9.87  -  01.02.2003");
        QTest::newRow("failed") << 1 << QStringLiteral("?  -  ?");
    }
    void versionLine()
    {
        QFETCH(int, result);
        QFETCH(QString, expected);
        // Set before Make, because the version line is filled in while the dialog is created.
        Script().dllInfoResult = result;
        Make();
        QCOMPARE(Text(IDC_DLLVERSION), expected);
    }

    void plugState_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("flag");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plugged") << 0 << 1 << QStringLiteral("Datenlogger vorhanden!");
        QTest::newRow("not plugged") << 0 << 0 << QStringLiteral("Kein Datenlogger vorhanden!");
        QTest::newRow("other flag") << 0 << 7 << QStringLiteral("?");
        // The flag says "plugged" here, which shows that a failed call decides the text and the
        // flag is then not looked at.
        QTest::newRow("call failed") << 1 << 1 << QStringLiteral("PnP-Fehler");
    }
    void plugState()
    {
        QFETCH(int, result);
        QFETCH(int, flag);
        QFETCH(QString, expected);
        Make();
        Script().pluggedResult = result;
        Script().plugged = static_cast<char>(flag);
        Button(IDC_BTN_READPLUG)->click();
        QCOMPARE(Text(IDC_PLUGSTATE), expected);
        QCOMPARE(Script().calls.back(), std::string("VKT_IsDatenloggerPluged(0)"));  // flag preset to 0
    }

    void debugApiSwitchesLog()
    {
        Make();
        dlg->m_chkDebugApi->click();
        dlg->m_chkDebugApi->click();
        QCOMPARE(Script().calls, (std::vector<std::string>{"VKT_GetDLLInfo()", "VKT_LogDLL(1)", "VKT_LogDLL(0)"}));
    }

    void startStop_data()
    {
        QTest::addColumn<int>("startResult");
        QTest::addColumn<int>("stopResult");
        QTest::addColumn<int>("clicks");
        QTest::addColumn<int>("recording");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("result");
        QTest::newRow("start") << 0 << 0 << 1 << 1 << "Stop" << "Start erfolgreich!";
        QTest::newRow("start then stop") << 0 << 0 << 2 << 0 << "Start" << "Stop erfolgreich!";
        QTest::newRow("start fails") << 1 << 0 << 1 << 0 << "Start" << "Fehler Start!";
        // Any result other than 0 counts as a failed start, not just 1.
        QTest::newRow("start reports 2") << 2 << 0 << 1 << 0 << "Start" << "Fehler Start!";
        // A failed stop leaves the dialog in the recording state: the caption stays "Stop" and the
        // trigger button stays enabled, so the user can try again.
        QTest::newRow("stop fails") << 0 << 1 << 2 << 1 << "Stop" << "Fehler Stop!";
    }
    // One button starts and stops, so the number of clicks selects the case: one click starts, a
    // second one stops. The recording flag, the caption and the trigger button have to agree after
    // each of them.
    void startStop()
    {
        QFETCH(int, startResult);
        QFETCH(int, stopResult);
        QFETCH(int, clicks);
        QFETCH(int, recording);
        QFETCH(QString, caption);
        QFETCH(QString, result);
        Make();
        Script().startResult = startResult;
        Script().stopResult = stopResult;
        for (int i = 0; i < clicks; ++i)
            Button(IDC_BTN_STARTSTOP)->click();
        QCOMPARE(dlg->m_nRecording, recording);
        QCOMPARE(Button(IDC_BTN_STARTSTOP)->text(), caption);
        QCOMPARE(Button(IDC_BTN_TRIGGER)->isEnabled(), recording == 1);
        QCOMPARE(Text(IDC_RECORD_RESULT), result);
        QCOMPARE(Script().Calls("VKT_RecordStart"), 1);
        // Rows with a second click are those whose start succeeded, so each click after the first
        // is expected to be one stop call.
        QCOMPARE(Script().Calls("VKT_RecordStop"), clicks - 1);
    }

    void trigger_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<int>("triggerResult");
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("result");
        QTest::newRow("done") << true << 0 << 1 << "Setze Trigger";
        QTest::newRow("failed") << true << 1 << 1 << "Fehler Trigger";
        QTest::newRow("not recording") << false << 0 << 0 << "";
    }
    void trigger()
    {
        QFETCH(bool, recording);
        QFETCH(int, triggerResult);
        QFETCH(int, calls);
        QFETCH(QString, result);
        Make();
        if (recording) {
            Button(IDC_BTN_STARTSTOP)->click();
            // The successful start has written its own message into this field, which would
            // otherwise be mistaken for a result of the trigger.
            dlg->m_txtRecordResult->clear();
        }
        Script().triggerResult = triggerResult;
        // Calls the handler directly, since click() on a disabled button does nothing and the "not
        // recording" row is there to test the handler's own check.
        dlg->OnTrigger();
        QCOMPARE(Script().Calls("VKT_RecordTrigger"), calls);
        QCOMPARE(Text(IDC_RECORD_RESULT), result);
    }

    void status_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("boxes");
        QTest::newRow("done") << 0 << "Status=3\nTigger=65535\nRecordNr=7\n" << 0;
        QTest::newRow("failed") << 1 << "earlier" << 1;
    }
    void status()
    {
        QFETCH(int, result);
        QFETCH(QString, text);
        QFETCH(int, boxes);
        Make();
        // A known text in the field makes the failing case visible: the handler has to leave it as
        // it was and report through an error box.
        dlg->m_txtStatus->setText(QStringLiteral("earlier"));
        Script().statusResult = result;
        Script().recordState = 3;
        Script().triggerCount = 65535;
        Script().recordNr = 7;
        dlg->show();
        // A window that is not exposed gets no paints, and without them the watch would have
        // nothing to count.
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        PaintWatch paints(dlg->m_btnStatus);
        // Both flags start with the value that fails the test, so a callback that is never reached
        // cannot pass for a good result.
        bool enabledDuringCall = true;
        bool paintedDisabled = false;
        // Runs inside the library call, the one moment at which the state of the button and the
        // paints so far show whether the handler disabled and repainted it beforehand.
        Script().during = [&](const std::string& name) {
            if (name == "VKT_RecordGetStatus") {
                enabledDuringCall = dlg->m_btnStatus->isEnabled();
                paintedDisabled = paints.whileDisabled > 0;
            }
        };
        Button(IDC_BTN_STATUS)->click();
        QVERIFY(!enabledDuringCall);
        // The blocking call comes after the disabled button has been painted.
        QVERIFY(paintedDisabled);
        QVERIFY(dlg->m_btnStatus->isEnabled());
        QCOMPARE(Text(IDC_STATUS), text);
        QCOMPARE(int(shell->boxes.size()), boxes);
        if (boxes) {
            QCOMPARE(shell->boxes[0].text, QStringLiteral("Fehler in VKT_RecordGetStatus()"));
            QCOMPARE(shell->boxes[0].caption, QStringLiteral("Abbruch"));
            QCOMPARE(shell->boxes[0].type, unsigned(MB_OK | MB_ICONERROR));
        }
    }

    void focusReturnsToPressedButton_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("statusResult");
        QTest::newRow("Auslesen") << IDC_BTN_READPLUG << 0;
        QTest::newRow("Start") << IDC_BTN_STARTSTOP << 0;
        QTest::newRow("Status") << IDC_BTN_STATUS << 0;
        QTest::newRow("Status with its error box") << IDC_BTN_STATUS << 1;
        QTest::newRow("GetInfo") << IDC_BTN_GETINFO << 0;
        QTest::newRow("GetDir") << IDC_BTN_GETDIR << 0;
        QTest::newRow("Lösche alles") << IDC_BTN_DELETEALL << 0;
        QTest::newRow("Download Start") << IDC_BTN_DOWNLOAD << 0;
        QTest::newRow("Download Start2") << IDC_BTN_DOWNLOAD2 << 0;
    }
    void focusReturnsToPressedButton()
    {
        // A button pressed from the keyboard keeps the focus, also one that
        // is disabled while its call runs (the disabled button hands the
        // focus on), so that the next Enter presses it again rather than
        // ending the dialog from wherever the focus went.
        QFETCH(int, button);
        QFETCH(int, statusResult);
        Script().statusResult = statusResult;
        Make();
        dlg->show();
        dlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
        QWidget* pressed = dlg->GetDlgItem(button);
        pressed->setFocus();
        QCOMPARE(dlg->focusWidget(), pressed);
        // Space presses the focused button as a keyboard user would, so the handler runs to its
        // end before the focus is looked at.
        QTest::keyClick(pressed, Qt::Key_Space);
        QVERIFY(pressed->isEnabled());
        QCOMPARE(dlg->focusWidget(), pressed);
        // The dialog must stay open and the library must be called once more; together these show
        // that Enter went to the button and not to the dialog's default action.
        const std::size_t calls = Script().calls.size();
        QTest::keyClick(dlg->focusWidget(), Qt::Key_Return);
        QVERIFY(dlg->isVisible());
        QVERIFY2(Script().calls.size() > calls, "Enter pressed the button again");
        QCOMPARE(dlg->focusWidget(), pressed);
    }

    void getInfo_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("upper");
        QTest::addColumn<QString>("edit");
        QTest::newRow("five") << 0 << 5 << "VKT-Dateien: 5" << 5 << "1";
        QTest::newRow("call failed") << 1 << 5 << "Fehler!" << 0 << "";
        // A count of 0 is shown as an error just like a failed call, and the selector keeps its
        // empty edit and its range 0 to 0.
        QTest::newRow("no recordings") << 0 << 0 << "Fehler!" << 0 << "";
        QTest::newRow("negative count") << 0 << -4 << "VKT-Dateien: -4" << -4 << "1";
        // 0x10003 is 65539. The text shows the whole number, while the selector's upper limit
        // keeps its low 16 bits, which are 3.
        QTest::newRow("low 16 bits") << 0 << 0x10003 << "VKT-Dateien: 65539" << 3 << "1";
    }
    void getInfo()
    {
        QFETCH(int, result);
        QFETCH(int, count);
        QFETCH(QString, text);
        QFETCH(int, upper);
        QFETCH(QString, edit);
        Make();
        Script().countResult = result;
        Script().count = count;
        Button(IDC_BTN_GETINFO)->click();
        QCOMPARE(Text(IDC_FILECOUNT), text);
        int lo = -1, hi = -1;
        Range(lo, hi);
        QCOMPARE(lo, edit.isEmpty() ? 0 : 1);
        QCOMPARE(hi, upper);
        QCOMPARE(Text(IDC_EDIT_INDEX), edit);
        // The recorded argument is the value the count variable held on entry, so this also checks
        // that the handler sets it to 0 beforehand.
        QCOMPARE(Script().calls.back(), std::string("VKT_GetNumberOfRecords(0)"));
        QVERIFY(shell->boxes.empty());
    }

    void getDir_data()
    {
        QTest::addColumn<int>("countResult");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("infoResult");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("items");
        QTest::addColumn<bool>("block");
        QTest::addColumn<int>("infoCalls");
        QTest::addColumn<int>("upper");  // -1000: selector unchanged
        QTest::newRow("listed") << 0 << 3 << 0 << "" << 3 << true << 1 << 3;
        QTest::newRow("counting fails") << 1 << 3 << 0 << "Fehler in YLD_API_GetNumberOfRecords!" << 0 << false << 0
                                        << -1000;
        // The selector takes its new range from the count before the rows are read, so it ends at
        // 3 although the listing fails and the list stays empty.
        QTest::newRow("listing fails") << 0 << 3 << 1 << "Fehler in YLD_API_GetFileInfo!" << 0 << true << 1 << 3;
        // With 0 recordings the block is still allocated and the listing still called, and the
        // selector gets the range 1 to 0. A negative count, in the next row, stops before all of
        // that and reports nothing.
        QTest::newRow("no recordings") << 0 << 0 << 0 << "" << 0 << true << 1 << 0;
        QTest::newRow("negative count") << 0 << -4 << 0 << "" << 0 << false << 0 << -1000;
    }
    // Each row runs a second listing on top of a successful first one, so it shows both what the
    // handler fills in and what it clears when it gives up early: the old items and the old row
    // block must be gone in every case.
    void getDir()
    {
        QFETCH(int, countResult);
        QFETCH(int, count);
        QFETCH(int, infoResult);
        QFETCH(QString, status);
        QFETCH(int, items);
        QFETCH(bool, block);
        QFETCH(int, infoCalls);
        QFETCH(int, upper);
        Make();
        ListRows(2);  // an earlier listing, emptied by the next one
        QCOMPARE(dlg->m_listRecords->topLevelItemCount(), 2);
        // A range that no listing here would set. Finding 7 to 9 afterwards means that the handler
        // left the selector alone, which the table marks with -1000.
        dlg->m_spinIndex->SetRange(7, 9);
        // Drops the calls of the first listing, so that the counts below belong to the second one.
        Script().calls.clear();
        Script().countResult = countResult;
        Script().fileInfoResult = infoResult;
        ListRows(count);
        QCOMPARE(Text(IDC_DIR_STATUS), status);
        QCOMPARE(dlg->m_listRecords->topLevelItemCount(), items);
        QCOMPARE(dlg->m_pRows != nullptr, block);
        QCOMPARE(Script().Calls("VKT_GetFileInfo"), infoCalls);
        if (infoCalls)
            QCOMPARE(Script().calls.back(), "VKT_GetFileInfo(" + std::to_string(count) + ")");
        int lo = -1, hi = -1;
        Range(lo, hi);
        QCOMPARE(lo, upper == -1000 ? 7 : 1);
        QCOMPARE(hi, upper == -1000 ? 9 : upper);
        QVERIFY(shell->boxes.empty());
    }

    // The fields are read as zero-terminated text starting at each field, not cut at the field's
    // width, so a full field shows the text of the field behind it as well.
    void rowsReadUpToZeroBytes()
    {
        Make();
        Script().count = 3;
        Script().rows = {MakeRow("RC000010VKT", "01.02.2024", "10:11:12", "1000000"),
                         MakeRow("RC000020VKT", "03.04.2024", "13:14:15", "56321"),
                         FileInfoRow{}};
        // The overlong row is the last one on purpose: its size text runs up to the end of the
        // block, where the reading has to stop without a zero byte. In an earlier row it would run
        // on into the next row's name.
        FileInfoRow& runOn = Script().rows[2];
        std::memcpy(runOn.name, "ABCDEFGHIJKL", 12);  // no zero byte of its own
        std::strcpy(runOn.date, "05.06.2024");
        std::strcpy(runOn.time, "07:08:09");
        std::memcpy(runOn.size, "123456789012", 12);  // runs on into the reserved bytes ...
        std::memset(runOn.reserved, 'x', 12);         // ... and to the end of the block
        Button(IDC_BTN_GETDIR)->click();
        QTreeWidget* list = dlg->m_listRecords;
        QCOMPARE(list->topLevelItemCount(), 3);
        // In the third row the name takes in the date, up to the zero byte after "05.06.2024", and
        // the size shows its 12 digits followed by the 12 reserved bytes. Date and time end inside
        // their own fields and stay as they are.
        const QStringList expected[] = {
            {"1", "RC000010VKT", "1000000", "01.02.2024", "10:11:12"},
            {"2", "RC000020VKT", "56321", "03.04.2024", "13:14:15"},
            {"3", "ABCDEFGHIJKL05.06.2024", "123456789012xxxxxxxxxxxx", "05.06.2024", "07:08:09"},
        };
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 5; ++c)
                QCOMPARE(list->topLevelItem(r)->text(c), expected[r][c]);
        QCOMPARE(list->topLevelItem(0)->textAlignment(2) & Qt::AlignHorizontal_Mask, int(Qt::AlignRight));
        QCOMPARE(list->topLevelItem(0)->textAlignment(3) & Qt::AlignHorizontal_Mask, int(Qt::AlignHCenter));
    }

    void listHighlightsColumnZero_data()
    {
        QTest::addColumn<QString>("style");
        QTest::newRow("Windows") << QStringLiteral("Windows");
        QTest::newRow("Fusion") << QStringLiteral("Fusion");
    }
    void listHighlightsColumnZero()
    {
        // A selected row shows the highlight in column 0 only, as the
        // Windows face's report view does without full-row selection.
        QFETCH(QString, style);
        QStyle* previous = QApplication::style();
        // The name is kept because setStyle takes over the new style and deletes the old one; at
        // the end a fresh style is created from this name.
        const QString previousName = previous->name();
        QApplication::setStyle(QStyleFactory::create(style));
        Make();
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        ListRows(3);
        QTreeWidget* list = dlg->m_listRecords;
        QTreeWidgetItem* row = list->topLevelItem(1);
        list->setFocus();
        list->setCurrentItem(row);
        QVERIFY(row->isSelected());
        // The grabbed image is in device pixels and the widget rectangles are in logical ones, so
        // the point is multiplied by the device pixel ratio before its colour is read.
        const QImage image = list->viewport()->grab().toImage();
        const QColor base = list->palette().color(QPalette::Base);
        for (int column = 0; column < kListColumnCount; ++column) {
            // A point of the cell that no text covers.
            const QRect cell = list->visualItemRect(row).intersected(
                QRect(list->header()->sectionViewportPosition(column), 0, list->columnWidth(column), image.height()));
            // The blank point lies opposite the text: three pixels from the left edge in a
            // right-aligned column, three pixels from the right edge in the others.
            const bool right = kListColumns[column].align == ColumnAlign::Right;
            const QPoint blank(right ? cell.left() + 3 : cell.right() - 3, cell.center().y());
            const QColor shown = image.pixelColor(blank * image.devicePixelRatio());
            // Column 0 must differ from the base colour and each other column must equal it; one
            // comparison covers both directions.
            QVERIFY2((shown != base) == (column == 0),
                     qPrintable(QStringLiteral("column %1 at %2,%3 shows %4 on base %5")
                                    .arg(column).arg(blank.x()).arg(blank.y()).arg(shown.name(), base.name())));
        }
        dlg.reset();
        QApplication::setStyle(QStyleFactory::create(previousName));
    }

    // The range is 1 to 3 after the listing. Down from 1 wraps to 3 and Up from 3 wraps to 1, by
    // key and by the up-down's own buttons. The edit is read-only for typing, but it still has to
    // pass the arrow keys on.
    void upDownWraps()
    {
        Make();
        ListRows(3);
        QLineEdit* edit = dlg->m_editIndex;
        QCOMPARE(edit->text(), QStringLiteral("1"));
        const struct {
            Qt::Key key;
            const char* text;
        } steps[] = {{Qt::Key_Down, "3"}, {Qt::Key_Up, "1"}, {Qt::Key_Up, "2"}, {Qt::Key_Up, "3"}, {Qt::Key_Up, "1"}};
        for (const auto& step : steps) {
            QTest::keyClick(edit, step.key);
            QCOMPARE(edit->text(), QString::fromLatin1(step.text));
        }
        dlg->m_spinIndex->DownButton()->click();
        QCOMPARE(edit->text(), QStringLiteral("3"));
        dlg->m_spinIndex->UpButton()->click();
        QCOMPARE(edit->text(), QStringLiteral("1"));
        QVERIFY(edit->isReadOnly());
    }

    // When the erase is refused, the error box is the whole outcome: no polling may start, since
    // there is nothing to wait for.
    void deleteAllFails()
    {
        Make();
        Script().deleteResult = 1;
        Button(IDC_BTN_DELETEALL)->click();
        QCOMPARE(shell->boxes.size(), std::size_t(1));
        QCOMPARE(shell->boxes[0].text, QStringLiteral("Fehler in YLD_API_DeleteAllFiles()"));
        QCOMPARE(shell->boxes[0].caption, QStringLiteral("Abbruch"));
        QCOMPARE(shell->boxes[0].type, unsigned(MB_OK | MB_ICONERROR));
        QCOMPARE(dlg->m_nDeleteTimer, 0u);
        QVERIFY(!dlg->IsTimerRunning(kDeleteTimerId));
    }

    void deleteAllPollsUntilReadyOnce()
    {
        Make();
        // One answer per poll: busy, busy, done. The number of polls checked at the end also shows
        // that pressing the button does not poll by itself.
        Script().isWorking = {1, 1, 0};
        Button(IDC_BTN_DELETEALL)->click();
        QCOMPARE(dlg->m_nDeleteTimer, kDeleteTimerId);
        QVERIFY(dlg->IsTimerRunning(kDeleteTimerId));
        Button(IDC_BTN_DELETEALL)->click();  // called again, no second timer
        QCOMPARE(Script().Calls("VKT_DeleteAllFiles"), 2);
        QCOMPARE(dlg->m_nDeleteTimer, kDeleteTimerId);
        bool runningWhileBoxOpen = true;
        // The timer has to be stopped before the box opens. A modal box runs its own event loop,
        // so a timer still running would tick behind it, poll again and could open a second
        // "Ready!" box.
        shell->whileBoxOpen = [&] { runningWhileBoxOpen = dlg->IsTimerRunning(kDeleteTimerId) || dlg->m_nDeleteTimer; };
        for (int tick = 0; tick < 2; ++tick) {
            // The tick is delivered by hand, so the test does not wait for the timer interval and
            // decides itself how many polls take place.
            dlg->OnTimer(kDeleteTimerId);
            QVERIFY(shell->boxes.empty());
            QVERIFY(dlg->IsTimerRunning(kDeleteTimerId));
        }
        dlg->OnTimer(kDeleteTimerId);
        QCOMPARE(shell->boxes.size(), std::size_t(1));
        QCOMPARE(shell->boxes[0].text, QStringLiteral("Ready!"));
        QCOMPARE(shell->boxes[0].caption, AfxGetAppName());
        QCOMPARE(shell->boxes[0].type, unsigned(MB_OK));
        QVERIFY(!runningWhileBoxOpen);
        QCOMPARE(dlg->m_nDeleteTimer, 0u);
        QCOMPARE(Script().Calls("VKT_DeleteAllFiles_IsWorking"), 3);
    }

    void saveDialogCancelled()
    {
        Make();
        shell->saveAccepted = false;
        // Creating the dialog has already recorded the version call. After this, an empty list
        // means that cancelling reached the library with nothing at all.
        Script().calls.clear();
        Button(IDC_BTN_DOWNLOAD)->click();
        QCOMPARE(shell->saveRequests.size(), std::size_t(1));
        const SaveFileRequest& request = shell->saveRequests[0];
        QCOMPARE(request.defaultExt, QStringLiteral("qz3"));
        QCOMPARE(request.fileName, QStringLiteral("Muster"));
        QCOMPARE(request.filter, QStringLiteral("QZ3-Datei (*.qz3)|*.qz3|"));
        QCOMPARE(request.flags, unsigned(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_ENABLESIZING));
        QVERIFY(Script().calls.empty());
        QCOMPARE(dlg->m_nDownloadTimer, 0u);
        QVERIFY(!dlg->IsTimerRunning(kDownloadTimerId));
        QCOMPARE(Text(IDC_PROGRESS), QStringLiteral("0%"));
        QVERIFY(shell->boxes.empty());
    }

    void downloadStart_data()
    {
        QTest::addColumn<bool>("second");  // Start2 instead of Start
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("polling");
        QTest::addColumn<int>("boxes");
        QTest::newRow("start runs") << false << 0 << true << 0;
        QTest::newRow("start fails") << false << 1 << false << 0;
        // The two buttons treat code 3 differently: Start shows the message and stops polling,
        // Start2 shows nothing and goes on polling, as it does for a successful start.
        QTest::newRow("start: too little space") << false << 3 << false << 1;
        // A code that is neither 1 nor 3 is handled like success, so the timer stays on.
        QTest::newRow("start: other code") << false << 2 << true << 0;
        QTest::newRow("start2 runs") << true << 0 << true << 0;
        QTest::newRow("start2 fails") << true << 1 << false << 0;
        QTest::newRow("start2: too little space") << true << 3 << true << 0;
    }
    void downloadStart()
    {
        QFETCH(bool, second);
        QFETCH(int, result);
        QFETCH(bool, polling);
        QFETCH(int, boxes);
        Make();
        ListRows(3);
        // The listing sets the selector to 1 and one step up makes it 2, an index that differs
        // from the start value and so shows that the selection reaches the library.
        QTest::keyClick(dlg->m_editIndex, Qt::Key_Up);  // recording 2
        Script().downloadResult = result;
        Script().download2Result = result;
        bool timerDuringCall = false;
        Script().during = [&](const std::string& name) {
            // A match at position 0 is a prefix test, so the callback answers for both
            // VKT_DownloadStart and VKT_DownloadStart2.
            if (name.rfind("VKT_DownloadStart", 0) == 0)
                timerDuringCall = dlg->IsTimerRunning(kDownloadTimerId);
        };
        bool timerWhileBoxOpen = false;
        shell->whileBoxOpen = [&] { timerWhileBoxOpen = dlg->IsTimerRunning(kDownloadTimerId); };
        Button(second ? IDC_BTN_DOWNLOAD2 : IDC_BTN_DOWNLOAD)->click();
        const std::string expectedCall = second ? "VKT_DownloadStart2(2)"
                                                : "VKT_DownloadStart(2," + shell->savePath.toStdString() + ")";
        QCOMPARE(Script().calls.back(), expectedCall);
        // The timer is already set when the library is called and is taken back after a failure,
        // so a start that fails still passes through a moment with the timer running.
        QVERIFY(timerDuringCall);
        QCOMPARE(dlg->IsTimerRunning(kDownloadTimerId), polling);
        QCOMPARE(dlg->m_nDownloadTimer, polling ? kDownloadTimerId : 0u);
        QCOMPARE(int(shell->boxes.size()), boxes);
        if (boxes) {
            QCOMPARE(shell->boxes[0].text, QStringLiteral("Zu wenig Speicherplatz auf dem Ziellaufwerk!"));
            QCOMPARE(shell->boxes[0].caption, AfxGetAppName());
            QCOMPARE(shell->boxes[0].type, unsigned(MB_OK));
            // Here the box opens while the timer still runs, and the timer is stopped after it. In
            // the delete handler the order is the other way round.
            QVERIFY(timerWhileBoxOpen);
        }
        QCOMPARE(Text(IDC_PROGRESS), QStringLiteral("0%"));
    }

    // Before the first listing the edit is empty, and an empty text is passed on as index 0.
    void downloadIndexBeforeListingIsZero()
    {
        Make();
        Button(IDC_BTN_DOWNLOAD2)->click();
        QCOMPARE(Script().calls.back(), std::string("VKT_DownloadStart2(0)"));
    }

    void downloadPathTooLongForItsBuffer()
    {
        Make();
        // The path has 5 + 300 + 4 = 309 characters. The handler has to give up without calling
        // the library and without leaving a timer behind.
        shell->savePath = QStringLiteral("/tmp/") + QString(300, QLatin1Char('a')) + QStringLiteral(".qz3");
        Script().calls.clear();
        Button(IDC_BTN_DOWNLOAD)->click();
        QVERIFY(Script().calls.empty());
        QVERIFY(!dlg->IsTimerRunning(kDownloadTimerId));
    }

    void progressTicks_data()
    {
        QTest::addColumn<QList<int>>("progress");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("completes") << QList<int>{0, 42, 100, -1} << QStringList{"0 %", "42 %", "100 %", "Fertig"};
        QTest::newRow("drive full") << QList<int>{17, -10} << QStringList{"17 %", "No space left on device!"};
        QTest::newRow("nothing running") << QList<int>{-1} << QStringList{"Fertig"};
        // Just -1 and -10 end the polling. Another negative value is shown like a percentage and
        // the next tick follows.
        QTest::newRow("other negative") << QList<int>{-3, -1} << QStringList{"-3 %", "Fertig"};
    }
    // Feeds one scripted progress value to each tick. The timer must be running before every tick
    // and stopped after the last one, so a value that ended the polling too early would fail at
    // the next pass of the loop.
    void progressTicks()
    {
        QFETCH(QList<int>, progress);
        QFETCH(QStringList, texts);
        Make();
        Script().progress.assign(progress.begin(), progress.end());
        Button(IDC_BTN_DOWNLOAD2)->click();
        Button(IDC_BTN_DOWNLOAD2)->click();  // a second start keeps the running timer
        QCOMPARE(dlg->m_nDownloadTimer, kDownloadTimerId);
        for (qsizetype i = 0; i < texts.size(); ++i) {
            QVERIFY(dlg->IsTimerRunning(kDownloadTimerId));
            dlg->OnTimer(kDownloadTimerId);
            QCOMPARE(Text(IDC_PROGRESS), texts[i]);
        }
        QVERIFY(!dlg->IsTimerRunning(kDownloadTimerId));
        QCOMPARE(dlg->m_nDownloadTimer, 0u);
        QCOMPARE(Script().Calls("VKT_DownloadGetProgress"), int(texts.size()));
    }

    // The other tests call OnTimer by hand; this one shows that a real timer gets there through
    // the event loop with the id it was set with.
    void timerMessagesReachOnTimer()
    {
        struct Probe : TemplateDialog {
            using TemplateDialog::TemplateDialog;
            std::vector<unsigned> ticks;
            void OnTimer(unsigned id) override { ticks.push_back(id); }
        };
        Probe probe(AboutDialogTemplate());
        probe.Create();
        QCOMPARE(probe.SetTimer(0x8001, 1), 0x8001u);
        // Runs the event loop until the first tick arrives. More ticks may follow, which is why
        // the next check looks at the first one and not at the number.
        QTRY_VERIFY(!probe.ticks.empty());
        QCOMPARE(probe.ticks.front(), 0x8001u);
        QVERIFY(probe.KillTimer(0x8001));
        // The second call finds no timer with this id and has to say so.
        QVERIFY(!probe.KillTimer(0x8001));
    }

    void missingStaticsStopTheirHandlers()
    {
        // A copy of the template, so that removing items does not change the template the other
        // tests use.
        DialogTemplate lacking = LoggerDemoDialogTemplate();
        std::erase_if(lacking.items, [](const DialogItem& item) {
            return item.id == IDC_PLUGSTATE || item.id == IDC_DLLVERSION || item.id == IDC_FILECOUNT ||
                   item.id == IDC_DIR_STATUS;
        });
        Make(lacking);
        // The library is asked for its version even without a label to show it in; the handler
        // then has to get by without the label.
        QCOMPARE(Script().Calls("VKT_GetDLLInfo"), 1);
        ListRows(2);
        dlg->m_spinIndex->SetRange(1, 2);
        Button(IDC_BTN_READPLUG)->click();
        Button(IDC_BTN_GETINFO)->click();
        Button(IDC_BTN_GETDIR)->click();
        QCOMPARE(Script().Calls("VKT_IsDatenloggerPluged"), 1);  // called before the lookup
        // These handlers look up their label first and return when it is missing, so neither the
        // count nor the listing is requested, although the directory button is pressed twice.
        QCOMPARE(Script().Calls("VKT_GetNumberOfRecords"), 0);
        QCOMPARE(Script().Calls("VKT_GetFileInfo"), 0);
        QCOMPARE(dlg->m_listRecords->topLevelItemCount(), 0);
        QVERIFY(shell->boxes.empty());
    }

    void aboutEntry()
    {
        Make();
        QMenu* menu = dlg->GetSystemMenu();
        QVERIFY(menu);
        QAction* about = nullptr;
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                about = action;
        QVERIFY(about);
        QCOMPARE(about->text(), QStringLiteral("&Info über LoggerDemo..."));
        QCOMPARE(about->data().toUInt(), unsigned(IDM_ABOUTBOX));
        // The context menu that stands in for the system menu has nothing
        // above the entry to separate it from.
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().front(), about);
        QString caption;
        // Takes the place of the modal loop: it notes the caption, presses OK in the box and
        // returns its result, so the test does not block on a window that waits for a user.
        shell->runModal = [&](TemplateDialog& box) {
            caption = box.windowTitle();
            qobject_cast<QPushButton*>(box.GetDlgItem(IDOK))->click();
            return box.result();
        };
        about->trigger();
        // The handler has to mask these bits out before it compares the id, otherwise the box
        // would not open a second time.
        dlg->OnSysCommand(IDM_ABOUTBOX | 0x3, 0);  // the low four bits belong to the system
        QCOMPARE(shell->modalTemplates, (std::vector<int>{IDD_ABOUTBOX, IDD_ABOUTBOX}));
        QCOMPARE(caption, QStringLiteral("Info über LoggerDemo"));
    }

    void aboutOkClosesTheBox()
    {
        CAboutDlg about;
        about.Create();
        about.show();
        // Enter closes the box through its default button, so OK must be that button as well as
        // react to the mouse.
        auto* ok = qobject_cast<QPushButton*>(about.GetDlgItem(IDOK));
        QVERIFY(ok && ok->isDefault());
        QTest::mouseClick(ok, Qt::LeftButton);
        QVERIFY(!about.isVisible());
        QCOMPARE(about.result(), IDOK);
    }

    void noAboutEntryWithoutString101()
    {
        // The string table is shared by the whole program, so the entry is saved and put back
        // right after the dialog is made and before the check, which leaves the function at once
        // when it fails.
        const QString saved = StringTable()[IDS_ABOUTBOX];
        StringTable().erase(IDS_ABOUTBOX);
        Make();
        StringTable()[IDS_ABOUTBOX] = saved;
        QVERIFY(dlg->GetSystemMenu()->actions().isEmpty());
    }

    void enterAndEscape_data()
    {
        QTest::addColumn<int>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<int>("result");
        QTest::newRow("Escape") << IDC_BTN_STARTSTOP << int(Qt::Key_Escape) << true << IDCANCEL;
        QTest::newRow("Enter on the check box") << IDC_CHK_DEBUGAPI << int(Qt::Key_Return) << true << IDOK;
        QTest::newRow("Enter on the edit") << IDC_EDIT_INDEX << int(Qt::Key_Enter) << true << IDOK;
        QTest::newRow("Enter on the list") << IDC_LIST_RECORDS << int(Qt::Key_Return) << true << IDOK;
        // The exception to the rows above: with the focus on a push button, Enter presses that
        // button and the dialog stays open.
        QTest::newRow("Enter on a push button") << IDC_BTN_READPLUG << int(Qt::Key_Return) << false << 0;
    }
    void messageBoxAsWideAsCaption()
    {
        // "Ready!" under the caption "LoggerDemo" (the program's name).
        const QString caption = QStringLiteral("LoggerDemo");
        QMessageBox box(QMessageBox::NoIcon, caption, QStringLiteral("Ready!"), QMessageBox::Ok);
        // Done before the box is shown, so that the width checked below is the one it comes up
        // with.
        WidenToCaption(box);
        box.show();
        QCoreApplication::processEvents();
        // The title bar holds the caption beside the window icon and three
        // caption buttons, each about a line high.
        const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
        const int titleWidth = metrics.horizontalAdvance(caption) + 4 * metrics.height();
        QVERIFY2(box.width() >= titleWidth, qPrintable(QStringLiteral("%1 < %2").arg(box.width()).arg(titleWidth)));
    }

    void germanTranslation()
    {
        // Qt's own dialogs speak German in the German program.
        QVERIFY(InstallGermanTranslation(*QCoreApplication::instance()));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Save As"), QStringLiteral("Speichern unter"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    }

    void enterAndEscape()
    {
        QFETCH(int, focus);
        QFETCH(int, key);
        QFETCH(bool, ends);
        QFETCH(int, result);
        Make();
        dlg->show();
        QWidget* target = dlg->GetDlgItem(focus);
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key));
        // A row that ends the dialog is then checked by its result. For the push button, the plug
        // text is the proof that Enter pressed the focused button rather than being lost.
        QCOMPARE(!dlg->isVisible(), ends);
        if (ends)
            QCOMPARE(dlg->result(), result);
        else
            QCOMPARE(Text(IDC_PLUGSTATE), QStringLiteral("Datenlogger vorhanden!"));
    }

    void closeFreesRowsAndLeavesWorkersAlone()
    {
        Make();
        dlg->show();
        ListRows(2);
        // The erase still reports busy, so at the moment of closing both timers are running and
        // both jobs count as unfinished.
        Script().isWorking = {1};
        Button(IDC_BTN_DOWNLOAD2)->click();
        Button(IDC_BTN_DELETEALL)->click();
        QVERIFY(dlg->m_pRows);
        const std::size_t callsBefore = Script().calls.size();
        dlg->close();
        QVERIFY(!dlg->isVisible());
        QCOMPARE(dlg->result(), IDCANCEL);
        QVERIFY(dlg->m_pRows == nullptr);
        QVERIFY(!dlg->IsTimerRunning(kDownloadTimerId));
        QVERIFY(!dlg->IsTimerRunning(kDeleteTimerId));
        // Closing stops the polling and frees the rows but makes no library call, so a running
        // download or erase is neither asked about nor stopped.
        QCOMPARE(Script().calls.size(), callsBefore);
    }
};

// Supplies a main function that creates the application object and runs the test class. The
// include after it brings in the meta-object code, which a Q_OBJECT class defined in a .cpp file
// needs in that same file, after the class.
QTEST_MAIN(DemoDialogTest)
#include "demo_dialog_test.moc"
