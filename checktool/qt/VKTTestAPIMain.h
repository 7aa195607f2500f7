// The check tool's only form: the library's version, the plug state, the
// recording status polled every 100 ms, and buttons to start, stop and
// trigger a recording.
#ifndef VKT_CHECKTOOL_VKTTESTAPIMAIN_H
#define VKT_CHECKTOOL_VKTTESTAPIMAIN_H

#include "FormHandlers.h"
#include "FormRules.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

// What the form hands to the outside world: its message boxes and its pause.
// The program uses the defaults; tests put their own in place.
struct FormServices {
    // The "API_DLL" box with OK and Cancel; returns when the user closes it.
    std::function<void(QWidget* parent, const QString& caption, const QString& text)> apiErrorBox;
    // The application's default error display: a box with the error's text.
    std::function<void(QWidget* parent, const QString& message)> errorDisplay;
    std::function<void(int milliseconds)> pause;
};
FormServices& formServices();

// Widens a message box to at least the width of its caption.
void widenToCaption(class QMessageBox& box);

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // Builds the controls and runs the creation sequence: version, pause,
    // plug check, progress bar, timer on.
    explicit TForm1(QWidget* parent = nullptr);

    QGroupBox* GroupBox1;
    QLabel* Label3;
    QLineEdit* edRetcode1;
    QLineEdit* edDLLVersion;
    QLabel* Label1;
    QLineEdit* edDLLTimeDate;
    QGroupBox* gbgetFileinfo;
    QLabel* Label4;
    QLineEdit* edRetcode2;
    QLineEdit* edPlug;
    QGroupBox* GroupBox3;
    QLabel* Label5;
    QLabel* Label2;
    QLineEdit* edRetcode3;
    QLineEdit* edRecordStatus;
    QProgressBar* ProgressBar1;
    QGroupBox* GroupBox2;
    QPushButton* bbStartStop;
    QLineEdit* edRetcode5;
    QLineEdit* edStartStop;
    QGroupBox* gbTriggerInfo;
    QPushButton* bbTrigger;
    QLineEdit* edRetcode4;
    QTimer* Timer1;

public slots:
    void bbGetStatusClick();
    void bbConnectClick();
    void bbRecordStatusClick();
    void bbStartStopClick();
    void bbTriggerClick();
    void Timer1Timer();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormClose();
    void createControls();
    void createControl(QWidget* box, const checktool::rules::Component& c, const QFont& formFont);
    void fitOuterSize();
    void placeGroups();
    void FormCreate();
    void showApiError(const char* exportName);
    // The form as the shared handlers see it.
    class Face final : public checktool::FormFace {
    public:
        explicit Face(TForm1& form) : form_(form) {}
        void setText(const char* control, const std::string& text) override;
        void repaint(const char* control) override;
        void setStatusColour(checktool::rules::StatusColour colour) override;
        void setProgress(int position) override;
        void resetProgress(int max) override;
        void startTimer() override;
        void pause(int milliseconds) override;
        void showApiError(const char* exportName) override;
        bool boxOpen() const override;
        void loggerPlugged() override;

    private:
        TForm1& form_;
    };
    Face face_{*this};
    // Runs an event handler as the application's message loop does: an error
    // that escapes it goes to the default error display, and the loop goes on.
    void runHandler(void (TForm1::*handler)());

    std::vector<QGroupBox*> groups_;  // in the order of rules::formGroups()
    int openBoxes_ = 0;
    bool outerSizeFitted_ = false;
};

// Style, name and icon of the application; before the form is created.
void prepareApplication();

extern TForm1* Form1;

#endif
