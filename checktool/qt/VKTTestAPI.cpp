// Program start of the check tool.
//
//   VKTTestAPI                       the window, polling until it is closed
//   VKTTestAPI --render FILE [--ticks N]
//                                    creates the window, runs N ticks of the
//                                    poll (2 unless given), writes the window
//                                    to FILE (PNG), prints the fields and ends;
//                                    runs on QT_QPA_PLATFORM=offscreen
#include "VKTTestAPIMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace {

int render(const char* file, int ticks)
{
    // The ticks are counted here, not by the clock: the plug check switches
    // a stopped timer on again, so the timer is cut off from its handler.
    QObject::disconnect(Form1->Timer1, nullptr, nullptr, nullptr);
    Form1->show();
    QCoreApplication::processEvents();
    for (int i = 0; i < ticks; ++i)
        Form1->Timer1Timer();
    QCoreApplication::processEvents();
    for (QLineEdit* e : Form1->findChildren<QLineEdit*>())
        std::printf("%s=%s\n", qPrintable(e->objectName()), qPrintable(e->text()));
    std::printf("ProgressBar1=%d\nbbStartStop=%s\n", Form1->ProgressBar1->value(), qPrintable(Form1->bbStartStop->text()));
    if (!Form1->grab().save(QString::fromLocal8Bit(file), "PNG")) {
        std::fprintf(stderr, "VKTTestAPI: cannot write %s\n", file);
        return 1;
    }
    return 0;
}

void showStartError(const QString& message)
{
    formServices().errorDisplay(nullptr, message);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const char* renderFile = nullptr;
    int ticks = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--render") == 0 && i + 1 < argc) {
            renderFile = argv[++i];
        } else if (std::strcmp(argv[i], "--ticks") == 0 && i + 1 < argc) {
            ticks = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: VKTTestAPI [--render FILE.png [--ticks N]]\n");
            return 2;
        }
    }
    try {
        prepareApplication();
        Form1 = new TForm1;
        if (renderFile)
            return render(renderFile, ticks);
        Form1->show();
        const int result = QApplication::exec();
        delete Form1;
        return result;
    } catch (const std::exception& e) {
        showStartError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showStartError(QString());
    }
    return 1;
}
