/*
 * Builds the Qt form, binds its buttons and timer to handlers, and shows what the library calls
 * return. The constructor creates the controls and then runs FormCreate, which asks for the
 * version, checks for the logger and starts the timer. Each tick then moves the progress bar,
 * queries the recorder if the last plug check found a logger, and checks the plug again. Timer
 * ticks and clicks pass through runHandler, which turns an escaped exception into a box. All of it
 * runs on the GUI thread, so fields are repainted explicitly before a library call blocks it.
 */
#include "VKTTestAPIMain.h"

#include "FormTexts.h"
#include "LibraryBinding.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

using namespace checktool;

TForm1* Form1 = nullptr;

// The library calls write into these variables and the handlers read them back, some only on a
// later tick; Plugged, for one, decides whether the next tick queries the recorder.
int RetCode = 0;
char DLLVersionBuf[256];
char DLLTimeDateBuf[256];
unsigned char Plugged = 0;
unsigned char StartStopToggle = 0;
unsigned char isRunning = 0;
unsigned short TriggerCount = 0;
unsigned short wRecordNr = 0;
int ProgressCount = 0;
int ProgressMax = 30;
QString StatusText;

namespace {

// The boxes and the pause sit behind replaceable functions, so a caller can swap them through
// formServices and run the form without real boxes or waiting.
FormServices defaultServices()
{
    FormServices s;
    s.apiErrorBox = [](QWidget* parent, const QString& caption, const QString& text) {
        // Ok and Cancel have the same effect, as the result of exec is not used. While exec runs
        // its own event loop, timer ticks still arrive.
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
        box.exec();
    };
    s.errorDisplay = [](QWidget* parent, const QString& message) {
        QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message, QMessageBox::Ok, parent);
        box.exec();
    };
    // This blocks the GUI thread, so nothing is painted or clicked meanwhile. The value must not
    // be negative, because the cast would make it a very long sleep.
    s.pause = [](int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); };
    return s;
}

// Keeps the count of open boxes right even when a box's code throws.
class BoxOpen {
public:
    explicit BoxOpen(int& count) : count_(count) { ++count_; }
    ~BoxOpen() { --count_; }
    // A copy would lower the count a second time when it is destroyed, and ticks could then run
    // while a box is still open.
    BoxOpen(const BoxOpen&) = delete;
    BoxOpen& operator=(const BoxOpen&) = delete;

private:
    int& count_;
};

// The buffers are the library's to fill; a text that fills the whole buffer
// without a terminating zero is cut at its end.
QString bufferText(const char* buffer, std::size_t size)
{
    const void* end = std::memchr(buffer, 0, size);
    const auto length = end ? static_cast<const char*>(end) - buffer : static_cast<std::ptrdiff_t>(size);
    // The QByteArray copy ends in a zero even when the buffer has none, which the %s conversion
    // needs to find the end. The bytes are read as UTF-8.
    return QString::asprintf("%s", QByteArray(buffer, static_cast<qsizetype>(length)).constData());
}

// Drawn in code, so no image file is needed. It needs a running QApplication, because it paints on
// a QPixmap.
QIcon applicationIcon()
{
    // A logger with a green light on its front.
    QPixmap pixmap(32, 32);
    // A new pixmap has undefined contents; without this the corners around the case could show
    // garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 1.5));
    painter.setBrush(QColor(0x3a, 0x5f, 0x9f));
    painter.drawRoundedRect(QRectF(3.5, 6.5, 25, 19), 3, 3);
    painter.setBrush(QColor(0xd0, 0xd0, 0xd0));
    painter.drawRect(QRectF(13.5, 2.5, 5, 4));
    painter.setBrush(QColor(0x00, 0xc0, 0x00));
    painter.drawEllipse(QRectF(7.5, 16.5, 5, 5));
    painter.setPen(QPen(QColor(0xf0, 0xf0, 0xf0), 1.5));
    painter.drawLine(QPointF(15, 19), QPointF(18, 12));
    painter.drawLine(QPointF(18, 12), QPointF(21, 17));
    painter.drawLine(QPointF(21, 17), QPointF(25, 10));
    // The painter must let go of the pixmap before the icon takes its copy.
    painter.end();
    return QIcon(pixmap);
}

// The parent widget owns the field and deletes it. Positions are relative to that parent, which
// for this form is a group box.
QLineEdit* edit(QWidget* parent, const char* name, int left, int top, int width, int height, const QString& text = {})
{
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(QLatin1String(name));
    e->setGeometry(left, top, width, height);
    e->setCursorPosition(0);
    return e;
}

QLabel* label(QWidget* parent, const char* name, const QString& text, int left, int top)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->move(left, top);
    // The size is taken from the text and font in force now; a later font change would need
    // another call.
    l->adjustSize();
    return l;
}

QGroupBox* groupBox(QWidget* parent, const char* name, const QString& caption, int height)
{
    auto* g = new QGroupBox(caption, parent);
    g->setObjectName(QLatin1String(name));
    // Only the height is fixed; the form's layout sets the width.
    g->setFixedHeight(height);
    return g;
}

void setText(QLineEdit* e, const QString& text)
{
    e->setText(text);
    // The start of a long text stays in view, as in a fresh field.
    e->setCursorPosition(0);
}

} // namespace

FormServices& formServices()
{
    // One object is shared by the whole program, so a service assigned through the reference
    // applies to every later call. Replace the pause before creating the form, as the constructor
    // already uses it.
    static FormServices services = defaultServices();
    return services;
}

// Call this after the QApplication exists, for the icon's sake, and before the form is created, so
// that its controls are measured in the right style. The application name is also the caption of
// the box for unexpected errors.
void prepareApplication()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
    QCoreApplication::setApplicationName(QStringLiteral("VKTTestAPI"));
    QApplication::setWindowIcon(applicationIcon());
}

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    // The controls must exist before FormCreate writes to them. As FormCreate calls the library
    // and pauses, construction takes at least the length of the pause and may already open an
    // error box.
    createControls();
    FormCreate();
}

void TForm1::createControls()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("VKT API Check"));
    // Without MS Sans Serif, the platform's sans-serif face in its condensed
    // cut comes closest to its widths, for which the positions are made.
    QFont formFont;
    formFont.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans Condensed")});
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPointSize(8);
    // The font is set before any child is made, because labels inherit it and fix their size when
    // created.
    setFont(formFont);
    QPalette pal = palette();
    // The form takes the colour of button faces as its background; setAutoFillBackground makes Qt
    // paint it.
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);
    setMinimumSize(400, 280);
    resize(477, 310);
    move(381, 196);

    GroupBox1 = groupBox(this, "GroupBox1", QStringLiteral("VKT_API.dll Version"), 49);
    Label3 = label(GroupBox1, "Label3", QStringLiteral("return code:"), 8, 18);
    edRetcode1 = edit(GroupBox1, "edRetcode1", 72, 16, 50, 21);
    edRetcode1->setReadOnly(true);
    edDLLVersion = edit(GroupBox1, "edDLLVersion", 144, 16, 67, 21, QStringLiteral("0"));
    // Built without the label helper, because the larger font has to be set before the size is
    // adjusted.
    Label1 = new QLabel(QStringLiteral("/"), GroupBox1);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont slashFont = formFont;
    slashFont.setPointSize(12);
    Label1->setFont(slashFont);
    Label1->move(216, 16);
    Label1->adjustSize();
    edDLLTimeDate = edit(GroupBox1, "edDLLTimeDate", 230, 16, 171, 21);

    gbgetFileinfo = groupBox(this, "gbgetFileinfo", QStringLiteral("Plug Status"), 49);
    Label4 = label(gbgetFileinfo, "Label4", QStringLiteral("return code:"), 8, 16);
    edRetcode2 = edit(gbgetFileinfo, "edRetcode2", 72, 16, 50, 21);
    edPlug = edit(gbgetFileinfo, "edPlug", 144, 12, 320, 21);

    GroupBox3 = groupBox(this, "GroupBox3", QStringLiteral("Record Status"), 79);
    Label5 = new QLabel(QStringLiteral("0=Stopped 1=Recording 2=Waiting vor Stop 3=Waiting vor Record "), GroupBox3);
    Label5->setObjectName(QStringLiteral("Label5"));
    // The width is fixed to that of the field below it; only the height follows the font.
    Label5->setGeometry(144, 8, 320, Label5->sizeHint().height());
    Label2 = label(GroupBox3, "Label2", QStringLiteral("return code:"), 8, 40);
    edRetcode3 = edit(GroupBox3, "edRetcode3", 72, 32, 50, 21);
    edRetcode3->setReadOnly(true);
    edRecordStatus = edit(GroupBox3, "edRecordStatus", 144, 32, 320, 21);
    edRecordStatus->setAutoFillBackground(true);
    ProgressBar1 = new QProgressBar(GroupBox3);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(144, 56, 320, 17);
    ProgressBar1->setTextVisible(false); // a smooth bar without a percentage
    // A provisional range, which FormCreate replaces with ProgressMax.
    ProgressBar1->setRange(0, 10);
    // QProgressBar has no step of its own, so this only stores a dynamic property; the bar moves
    // through setValue alone.
    ProgressBar1->setProperty("Step", 1);

    GroupBox2 = groupBox(this, "GroupBox2", QStringLiteral("Start / Stop"), 48);
    bbStartStop = new QPushButton(QStringLiteral("Start"), GroupBox2);
    bbStartStop->setObjectName(QStringLiteral("bbStartStop"));
    bbStartStop->setGeometry(8, 16, 57, 25);
    edRetcode5 = edit(GroupBox2, "edRetcode5", 72, 16, 50, 21);
    edStartStop = edit(GroupBox2, "edStartStop", 144, 16, 320, 21);

    gbTriggerInfo = groupBox(this, "gbTriggerInfo", QStringLiteral("Trigger "), 48);
    bbTrigger = new QPushButton(QStringLiteral("Trigger"), gbTriggerInfo);
    bbTrigger->setObjectName(QStringLiteral("bbTrigger"));
    bbTrigger->setGeometry(6, 16, 62, 25);
    edRetcode4 = edit(gbTriggerInfo, "edRetcode4", 72, 16, 50, 21);

    // Each group is aligned to the top edge: they stack at full width.
    auto* stack = new QVBoxLayout(this);
    // With no margins or gaps the five groups take 49 + 49 + 79 + 48 + 48 = 273 pixels. The
    // stretch added last takes what is left, 37 pixels at the initial height of 310, so the groups
    // stay at the top.
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    for (QGroupBox* g : {GroupBox1, gbgetFileinfo, GroupBox3, GroupBox2, gbTriggerInfo})
        stack->addWidget(g);
    stack->addStretch(1);

    QWidget* const tabOrder[] = {bbTrigger,  edRetcode4,     edRetcode2, edPlug,       bbStartStop,   edRetcode5,
                                 edStartStop, edRetcode3, edRecordStatus, edRetcode1, edDLLVersion, edDLLTimeDate};
    // Each call links one control to the next, so the pairs must be made in order to form a single
    // chain.
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    // The timer is set up here but not started, so no tick can reach a form that is still being
    // built.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);

    // The handlers go through runHandler because an exception must not escape into Qt's event
    // loop. Giving the form as context ends the connections when it is destroyed.
    connect(Timer1, &QTimer::timeout, this, [this] { runHandler(&TForm1::Timer1Timer); });
    connect(bbStartStop, &QPushButton::clicked, this, [this] { runHandler(&TForm1::bbStartStopClick); });
    connect(bbTrigger, &QPushButton::clicked, this, [this] { runHandler(&TForm1::bbTriggerClick); });
}

void TForm1::FormCreate()
{
    // Masking and painting these fields first shows activity before the calls below block the
    // thread.
    for (QLineEdit* e : {edRetcode1, edRetcode2, edRetcode3}) {
        setText(e, asterisks(kCreationRetcodeMask));
        e->repaint();
    }
    bbGetStatusClick();
    formServices().pause(300);
    bbConnectClick();
    // The range changes from 0 to 10 to 0 to 30 with the default ProgressMax, matching what
    // progressTick returns.
    ProgressBar1->setRange(0, ProgressMax);
    ProgressBar1->setValue(0);
    ProgressBar1->setProperty("Step", 0);
    ProgressBar1->repaint();
    // This starts polling even when no logger was found. If the plug check already started the
    // timer, its interval begins anew here.
    Timer1->start();
}

void TForm1::bbGetStatusClick()
{
    try {
        // Both buffers are zeroed so that text from an earlier call cannot show through if the
        // library writes less or nothing.
        std::memset(DLLVersionBuf, 0, sizeof DLLVersionBuf);
        std::memset(DLLTimeDateBuf, 0, sizeof DLLTimeDateBuf);
        setText(edDLLVersion, asterisks(kVersionMask));
        setText(edDLLTimeDate, asterisks(kVersionMask));
        setText(edRetcode1, asterisks(kVersionRetcodeMask));
        edDLLVersion->repaint();
        edDLLTimeDate->repaint();
        edRetcode1->repaint();
        // A throw from this call skips the lines below, so the masks stay in the fields behind the
        // error box.
        RetCode = dll::VKT_GetDLLInfo(DLLVersionBuf, DLLTimeDateBuf);
        setText(edRetcode1, returnCodeText(RetCode));
        StatusText = bufferText(DLLVersionBuf, sizeof DLLVersionBuf);
        setText(edDLLVersion, StatusText);
        StatusText = bufferText(DLLTimeDateBuf, sizeof DLLTimeDateBuf);
        setText(edDLLTimeDate, StatusText);
        edRetcode1->repaint();
        edDLLVersion->repaint();
        edDLLTimeDate->repaint();
    } catch (...) {
        showApiError("VKT_GetDLLInfo");
    }
}

void TForm1::bbConnectClick()
{
    try {
        setText(edRetcode2, asterisks(kPlugRetcodeMask));
        setText(edPlug, asterisks(kPlugMask));
        edRetcode2->repaint();
        edPlug->repaint();
        // The variable's address goes out as a char pointer to suit the library's signature; the
        // library fills in one byte.
        RetCode = dll::VKT_IsDatenloggerPluged(reinterpret_cast<char*>(&Plugged));
        setText(edRetcode2, returnCodeText(RetCode));
        // For a code that plugText does not know, the asterisks written above remain.
        if (const auto text = plugText(RetCode, Plugged))
            setText(edPlug, *text);
        edRetcode2->repaint();
        edPlug->repaint();
        // Enabling a running timer must not restart its interval.
        if (Plugged == 1 && !Timer1->isActive())
            Timer1->start();
    } catch (...) {
        showApiError("VKT_IsDatenloggerPluged");
    }
}

void TForm1::bbRecordStatusClick()
{
    try {
        StatusDisplay display;
        // Relies on the most recent plug check. When it found no logger, the library is left alone
        // and RetCode and the recorder values keep their old contents.
        if (Plugged == 1) {
            RetCode = dll::VKT_RecordGetStatus(&isRunning, &TriggerCount, &wRecordNr);
            setText(edRetcode3, returnCodeText(RetCode));
            display = recordStatusDisplay(RetCode, isRunning, TriggerCount, wRecordNr);
        } else {
            setText(edRetcode3, asterisks(kStatusRetcodeMask));
            display = unpluggedStatusDisplay();
        }
        QPalette pal = edRecordStatus->palette();
        // The window colour is read from the application's palette, because the field's own
        // palette may still hold the red or green of the last tick.
        pal.setColor(QPalette::Base, colourOf(display.colour, QApplication::palette(edRecordStatus).color(QPalette::Base)));
        edRecordStatus->setPalette(pal);
        StatusText = display.text;
        setText(edRecordStatus, StatusText);
        edRetcode3->repaint();
        edRecordStatus->repaint();
    } catch (...) {
        showApiError("VKT_RecordGetStatus");
    }
}

void TForm1::bbStartStopClick()
{
    // The toggle, not the recorder's reported state, decides between start and stop. An exception
    // from either call goes to runHandler and leaves the toggle as it was.
    if (StartStopToggle == 0) {
        setText(edStartStop, QStringLiteral("Start pressed"));
        edStartStop->repaint();
        RetCode = dll::VKT_RecordStart();
    } else {
        setText(edStartStop, QStringLiteral("Stop pressed"));
        edStartStop->repaint();
        RetCode = dll::VKT_RecordStop();
    }
    // The number is painted for a moment, then OK or ERROR takes its place.
    setText(edRetcode5, QString::number(RetCode));
    edRetcode5->repaint();
    if (RetCode == 0) {
        // Toggle and caption change together and only after a 0, so a failed stop leaves the
        // button at Stop for another try.
        StartStopToggle = StartStopToggle == 0 ? 1 : 0;
        bbStartStop->setText(startStopCaption(StartStopToggle));
    }
    if (RetCode == 0) {
        setText(edRetcode5, QStringLiteral("OK"));
    } else {
        setText(edRetcode5, QStringLiteral("ERROR"));
        setText(edStartStop, asterisks(kStartStopMask));
    }
    edStartStop->repaint();
    edRetcode5->repaint();
}

void TForm1::bbTriggerClick()
{
    setText(edRetcode4, asterisks(kTriggerRetcodeMask));
    edRetcode4->repaint();
    // A throw here is caught by runHandler, which shows the general error box instead of the one
    // naming the export.
    RetCode = dll::VKT_RecordTrigger();
    setText(edRetcode4, returnCodeText(RetCode));
    edRetcode4->repaint();
}

void TForm1::Timer1Timer()
{
    // A box opened by an earlier tick runs its own message loop, in which the
    // timer keeps firing; those ticks would open box upon box.
    if (openBoxes_ > 0)
        return;
    // The bar shows 0 on the first tick, climbs to 30, and then runs from 1 to 30 over and over.
    ProgressBar1->setValue(progressTick(ProgressCount, ProgressMax));
    // This order means a newly plugged logger is first queried one tick after it is found, about
    // 100 ms later.
    bbRecordStatusClick();
    bbConnectClick();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    FormClose();
    event->accept();
}

// Ends the application's event loop, so closing the form closes the program even if other windows
// are open.
void TForm1::FormClose() { QCoreApplication::quit(); }

void TForm1::showApiError(const char* exportName)
{
    // Counted for as long as the box is up, so Timer1Timer returns early and a missing library
    // does not pile up boxes.
    BoxOpen open(openBoxes_);
    formServices().apiErrorBox(this, QStringLiteral("API_DLL"), apiErrorText(exportName));
}

// Takes a pointer to a member function, so one guard serves the timer and both buttons.
void TForm1::runHandler(void (TForm1::*handler)())
{
    QString message;
    try {
        (this->*handler)();
        return;
    } catch (const std::exception& e) {
        // The text of a standard exception is taken to be in the system's local encoding.
        message = QString::fromLocal8Bit(e.what());
    } catch (...) {
        // Not an error object of ours: shown with an empty message.
    }
    // The box opens after the catch blocks have ended, so the exception object is gone before the
    // box's event loop runs. The count holds back ticks here as well.
    BoxOpen open(openBoxes_);
    formServices().errorDisplay(this, message);
}
