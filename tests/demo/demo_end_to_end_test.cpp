// The demo dialog with the real library against the emulated logger:
// counting, listing, a download compared with the command-line tool's copy,
// and erasing all recordings.
#include "LoggerDemoDlg.h"
#include "UpDownCtrl.h"
#include "demo_test_support.h"
#include "resource.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

class DemoEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    QProcess sim;
    std::unique_ptr<ScriptedShell> shell;
    std::unique_ptr<CLoggerDemoDlg> dlg;

    QString Text(int id) const { return qobject_cast<QLabel*>(dlg->GetDlgItem(id))->text(); }
    void Click(int id) { qobject_cast<QPushButton*>(dlg->GetDlgItem(id))->click(); }
    // Returns the tool's standard output, or an empty array when it does not finish within 60
    // seconds or exits with a nonzero code.
    QByteArray Cli(const QStringList& args)
    {
        QProcess cli;
        cli.start(QStringLiteral(VKT_CLI_PATH), args);
        if (!cli.waitForFinished(60000) || cli.exitCode() != 0)
            return QByteArray();
        return cli.readAllStandardOutput();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        const QString dev = work.filePath(QStringLiteral("dev"));
        // Set before any child starts, because QProcess hands down this process's environment: the
        // emulator, the tool and the library loaded here then all see the same directory.
        qputenv("EZUSB_DEVICE_DIR", QFile::encodeName(dev));
        sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sim.start(QStringLiteral(VKT_SIM_PATH),
                  {QStringLiteral("--erase-time"), QStringLiteral("200"), QStringLiteral("--recording"),
                   QStringLiteral("1000000"), QStringLiteral("--recording"), QStringLiteral("56321"),
                   QStringLiteral("--recording"), QStringLiteral("300000")});
        QVERIFY(sim.waitForStarted());
        QByteArray out;
        // Output is accumulated over the polls, since "ready" may arrive split between two reads.
        QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).contains("ready"), 30000);
        // The shell installs itself in its constructor, so it has to exist before the dialog can
        // ask for a box.
        shell = std::make_unique<ScriptedShell>();
        dlg = std::make_unique<CLoggerDemoDlg>();
        dlg->Create();
    }
    void cleanupTestCase()
    {
        // Teardown reverses the setup: the dialog goes while the shell is still installed, and the
        // emulator stops last.
        dlg.reset();
        shell.reset();
        sim.terminate();
        sim.waitForFinished();
    }

    void countAndRowsAsTheLibraryLists()
    {
        // The command-line tool's listing: "recordings: N", a heading, one line per row.
        const QList<QByteArray> lines = Cli({QStringLiteral("list")}).trimmed().split('\n');
        QVERIFY(lines.size() >= 2 && lines[0].startsWith("recordings: "));
        const int count = lines[0].mid(12).toInt();
        QVERIFY(count > 0);
        Click(IDC_BTN_GETINFO);
        QCOMPARE(Text(IDC_FILECOUNT), QStringLiteral("VKT-Dateien: %1").arg(count));
        Click(IDC_BTN_GETDIR);
        QCOMPARE(Text(IDC_DIR_STATUS), QString());
        QTreeWidget* list = dlg->m_listRecords;
        QCOMPARE(list->topLevelItemCount(), count);
        for (int r = 0; r < count; ++r) {
            const QList<QByteArray> fields = lines[2 + r].simplified().split(' ');
            QCOMPARE(fields.size(), 5);
            const QTreeWidgetItem* item = list->topLevelItem(r);
            QCOMPARE(item->text(0), QString::number(r + 1));
            QCOMPARE(item->text(0).toLatin1(), fields[0]);
            // The demo shows the exports' name text, the entry's eight and three
            // characters without a dot; vkt the stored name with its dot. The
            // emulator's names fill all eight and three, so they differ by the dot.
            QCOMPARE(item->text(1).toLatin1(), QByteArray(fields[1]).replace(".", ""));
            QCOMPARE(item->text(3).toLatin1(), fields[2]);
            QCOMPARE(item->text(4).toLatin1(), fields[3]);
            QCOMPARE(item->text(2).toLatin1(), fields[4]);
        }
        QCOMPARE(dlg->m_editIndex->text(), QStringLiteral("1"));
    }

    void downloadEndsWithFertigAndTheRecording()
    {
        const QString reference = work.filePath(QStringLiteral("reference.bin"));
        QVERIFY(!Cli({QStringLiteral("download"), QStringLiteral("2"), reference}).isEmpty());
        QFile ref(reference);
        QVERIFY(ref.open(QIODevice::ReadOnly));
        const QByteArray expected = ref.readAll();
        QVERIFY(!expected.isEmpty());

        // The listing slot left the index at 1, so one key press selects recording 2, the one the
        // tool has just downloaded.
        QTest::keyClick(dlg->m_editIndex, Qt::Key_Up);
        QCOMPARE(dlg->m_editIndex->text(), QStringLiteral("2"));
        shell->savePath = work.filePath(QStringLiteral("Muster.qz3"));
        Click(IDC_BTN_DOWNLOAD);
        QVERIFY(shell->boxes.empty());
        QCOMPARE(dlg->m_nDownloadTimer, kDownloadTimerId);
        // The ticks of the download timer, without waiting a second for each.
        QTRY_VERIFY_WITH_TIMEOUT((dlg->m_nDownloadTimer == 0 || (dlg->OnTimer(kDownloadTimerId), false)), 60000);
        QCOMPARE(Text(IDC_PROGRESS), QStringLiteral("Fertig"));
        // "Fertig" can come before the worker's last chunk; the file then completes.
        QFile target(shell->savePath);
        // Each poll builds a new QFileInfo, because an existing one may keep a cached size. The
        // contents are compared only once the length matches.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(shell->savePath).size(), qint64(expected.size()), 60000);
        QVERIFY(target.open(QIODevice::ReadOnly));
        QVERIFY(target.readAll() == expected);
    }

    void deleteAllEndsWithReadyAndAnEmptyList()
    {
        Click(IDC_BTN_DELETEALL);
        QVERIFY(shell->boxes.empty());
        QCOMPARE(dlg->m_nDeleteTimer, kDeleteTimerId);
        // A poll that finds the timer still set delivers one tick; the comma expression then
        // yields false, so polling goes on until a tick has cleared m_nDeleteTimer.
        QTRY_VERIFY_WITH_TIMEOUT((dlg->m_nDeleteTimer == 0 || (dlg->OnTimer(kDeleteTimerId), false)), 60000);
        QCOMPARE(shell->boxes.size(), std::size_t(1));
        QCOMPARE(shell->boxes[0].text, QStringLiteral("Ready!"));
        Click(IDC_BTN_GETDIR);
        QCOMPARE(dlg->m_listRecords->topLevelItemCount(), 0);
        QCOMPARE(Text(IDC_DIR_STATUS), QString());
        // With nothing recorded, the count query shows an error text and not a zero, although the
        // listing above succeeds with no rows.
        Click(IDC_BTN_GETINFO);
        QCOMPARE(Text(IDC_FILECOUNT), QStringLiteral("Fehler!"));
    }
};

QTEST_MAIN(DemoEndToEndTest)
#include "demo_end_to_end_test.moc"
