#include "VKTTestAPIMain.h"

#include "FormTexts.h"
#include "LibraryBinding.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QShowEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QSpacerItem>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QResizeEvent>
#include <QPushButton>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <cstring>

using namespace checktool;

// Assigned by main once the constructor has returned, so it is still null while the creation
// sequence runs.
TForm1* Form1 = nullptr;

void widenToCaption(QMessageBox& box)
{
    // A box sizes itself to its text; a short text under a longer caption
    // would cut the caption.
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    // The constant part leaves room for the frame, icon and close button: a caption 60 pixels wide
    // in a font 15 high gives 60 + 60 + 40 = 160.
    const int width = metrics.horizontalAdvance(box.windowTitle()) + 4 * metrics.height() + 40;
    // QMessageBox computes its own size from its layout, so a plain resize would not last. An
    // empty item in a new last row, spanning every column, forces the width instead. This must
    // happen before exec().
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

namespace {

FormServices defaultServices()
{
    FormServices s;
    // exec() blocks the caller but keeps delivering events, timer ticks included. The chosen
    // button is not reported, so OK and Cancel have the same effect.
    s.apiErrorBox = [](QWidget* parent, const QString& caption, const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
        widenToCaption(box);
        box.exec();
    };
    // The parent may be null: errors during program start are shown before there is a form to
    // attach to.
    s.errorDisplay = [](QWidget* parent, const QString& message) {
        QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message, QMessageBox::Ok, parent);
        widenToCaption(box);
        box.exec();
    };
    // Sleeps on the calling thread, so nothing is redrawn meanwhile; whatever must be visible
    // during the pause has to be repainted beforehand.
    s.pause = [](int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); };
    return s;
}

// Keeps the count of open boxes right even when a box's code throws.
class BoxOpen {
public:
    // A count rather than a flag, because a second box can open from the event loop of the first:
    // 1, 2, then back to 1 while the first is still open.
    explicit BoxOpen(int& count) : count_(count) { ++count_; }
    ~BoxOpen() { --count_; }
    // A copy would decrement the count without having incremented it.
    BoxOpen(const BoxOpen&) = delete;
    BoxOpen& operator=(const BoxOpen&) = delete;

private:
    int& count_;
};

// The library's functions, each bound on its first call.
const LibraryFunctions kLibrary = {dll::VKT_GetDLLInfo,   dll::VKT_IsDatenloggerPluged, dll::VKT_RecordGetStatus,
                                   dll::VKT_RecordStart,  dll::VKT_RecordStop,          dll::VKT_RecordTrigger};

QIcon applicationIcon()
{
    // A logger with a green light on its front.
    QPixmap pixmap(32, 32);
    // A new pixmap has undefined content, so it is cleared before anything is drawn.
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
    // Painting has to end before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

QLineEdit* edit(QWidget* parent, const char* name, int left, int top, int width, int height, const QString& text = {})
{
    auto* e = new QLineEdit(text, parent);
    e->setObjectName(QLatin1String(name));
    e->setGeometry(left, top, width, height);
    // Setting a text leaves the cursor at its end, which would scroll a long text so that its
    // start is hidden.
    e->setCursorPosition(0);
    return e;
}

// The form's font, made smaller in quarter points until `text` fits `width`
// pixels: the positions are made for MS Sans Serif, and a wider substitute
// would cut a label that must be read in full.
QFont fittingFont(const QFont& font, const QString& text, int width)
{
    QFont f = font;
    // pointSizeF() is -1 for a font sized in pixels; the search then starts from 8 points.
    qreal size = f.pointSizeF() > 0 ? f.pointSizeF() : 8.0;
    // Stops at 5 points even if the text is still too wide, so from 8 points there are at most 12
    // steps.
    while (QFontMetrics(f).horizontalAdvance(text) > width && size > 5.0) {
        size -= 0.25;
        f.setPointSizeF(size);
    }
    return f;
}

QGroupBox* groupBox(QWidget* parent, const char* name, const QString& caption, int height)
{
    auto* g = new QGroupBox(caption, parent);
    g->setObjectName(QLatin1String(name));
    // With the height fixed, the form's vertical layout can stretch the box only in width.
    g->setFixedHeight(height);
    return g;
}

// Face::setText has the same name and hides this function, so it calls it with a leading "::".
void setText(QLineEdit* e, const QString& text)
{
    e->setText(text);
    // The start of a long text stays in view, as in a fresh field.
    e->setCursorPosition(0);
}

} // namespace

FormServices& formServices()
{
    // Built on first use and returned by reference, so a service replaced by a test stays in force
    // for later calls.
    static FormServices services = defaultServices();
    return services;
}

// Needs an existing QApplication. The name set here is also the caption of the default error box.
void prepareApplication()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
    QCoreApplication::setApplicationName(QStringLiteral("VKTTestAPI"));
    QApplication::setWindowIcon(applicationIcon());
}

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    createControls();
    // Runs outside runHandler, so an exception from the creation sequence leaves the constructor
    // and reaches main, which reports it and ends the program.
    FormCreate();
}

void TForm1::createControls()
{
    const rules::FormWindow& window = rules::formWindow();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromLatin1(window.caption));
    // Without MS Sans Serif, the platform's sans-serif face in its condensed
    // cut comes closest to its widths, for which the positions are made.
    QFont formFont;
    formFont.setFamilies({QString::fromLatin1(window.fontFace), QStringLiteral("DejaVu Sans Condensed")});
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPointSize(8);
    setFont(formFont);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);
    // The sizes are the outer window's; until the window manager tells the
    // frame (showEvent, moveEvent), the client area takes them.
    setMinimumSize(window.minWidth, window.minHeight);
    resize(window.width, window.height);
    move(window.left, window.top);

    for (const rules::FormGroup& group : rules::formGroups()) {
        QGroupBox* box = groupBox(this, group.box.name, QString::fromLatin1(group.box.text), group.box.height);
        groups_.push_back(box);
        for (const rules::Component& c : group.controls)
            createControl(box, c, formFont);
    }
    placeGroups();

    GroupBox1 = findChild<QGroupBox*>(QStringLiteral("GroupBox1"));
    Label3 = findChild<QLabel*>(QStringLiteral("Label3"));
    edRetcode1 = findChild<QLineEdit*>(QStringLiteral("edRetcode1"));
    edDLLVersion = findChild<QLineEdit*>(QStringLiteral("edDLLVersion"));
    Label1 = findChild<QLabel*>(QStringLiteral("Label1"));
    edDLLTimeDate = findChild<QLineEdit*>(QStringLiteral("edDLLTimeDate"));
    gbgetFileinfo = findChild<QGroupBox*>(QStringLiteral("gbgetFileinfo"));
    Label4 = findChild<QLabel*>(QStringLiteral("Label4"));
    edRetcode2 = findChild<QLineEdit*>(QStringLiteral("edRetcode2"));
    edPlug = findChild<QLineEdit*>(QStringLiteral("edPlug"));
    GroupBox3 = findChild<QGroupBox*>(QStringLiteral("GroupBox3"));
    Label5 = findChild<QLabel*>(QStringLiteral("Label5"));
    Label2 = findChild<QLabel*>(QStringLiteral("Label2"));
    edRetcode3 = findChild<QLineEdit*>(QStringLiteral("edRetcode3"));
    edRecordStatus = findChild<QLineEdit*>(QStringLiteral("edRecordStatus"));
    ProgressBar1 = findChild<QProgressBar*>(QStringLiteral("ProgressBar1"));
    GroupBox2 = findChild<QGroupBox*>(QStringLiteral("GroupBox2"));
    bbStartStop = findChild<QPushButton*>(QStringLiteral("bbStartStop"));
    edRetcode5 = findChild<QLineEdit*>(QStringLiteral("edRetcode5"));
    edStartStop = findChild<QLineEdit*>(QStringLiteral("edStartStop"));
    gbTriggerInfo = findChild<QGroupBox*>(QStringLiteral("gbTriggerInfo"));
    bbTrigger = findChild<QPushButton*>(QStringLiteral("bbTrigger"));
    edRetcode4 = findChild<QLineEdit*>(QStringLiteral("edRetcode4"));

    edRecordStatus->setAutoFillBackground(true);
    ProgressBar1->setTextVisible(false); // a smooth bar without a percentage
    ProgressBar1->setRange(0, 10);
    ProgressBar1->setProperty("Step", 1);

    QWidget* previous = nullptr;
    for (const char* name : rules::tabOrder()) {
        QWidget* next = findChild<QWidget*>(QLatin1String(name));
        if (previous)
            setTabOrder(previous, next);
        previous = next;
    }
    // The first control of the tab order has the focus when the window opens.
    bbTrigger->setFocus(Qt::OtherFocusReason);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(rules::kTimerIntervalMs);

    connect(Timer1, &QTimer::timeout, this, [this] { runHandler(&TForm1::Timer1Timer); });
    connect(bbStartStop, &QPushButton::clicked, this, [this] { runHandler(&TForm1::bbStartStopClick); });
    connect(bbTrigger, &QPushButton::clicked, this, [this] { runHandler(&TForm1::bbTriggerClick); });
}

void TForm1::createControl(QWidget* box, const rules::Component& c, const QFont& formFont)
{
    const QString text = QString::fromLatin1(c.text);
    switch (c.kind) {
    case rules::Kind::Label: {
        auto* l = new QLabel(text, box);
        l->setObjectName(QLatin1String(c.name));
        if (c.fontHeight != 0) {
            // A negative height is the character height in pixels at 96 dpi:
            // -16 is 12 point, as the form's -11 is 8.
            QFont f = formFont;
            // The sign is dropped and the division rounds down: 11 * 72 / 96 is 8.25 and gives 8.
            f.setPointSize((c.fontHeight < 0 ? -c.fontHeight : c.fontHeight) * 72 / 96);
            l->setFont(f);
        }
        // With a width given, the text is shrunk to fit it; without one, the label grows to fit
        // its text.
        if (c.width > 0) {
            l->setFont(fittingFont(formFont, text, c.width));
            l->setGeometry(c.left, c.top, c.width, l->sizeHint().height());
        } else {
            l->move(c.left, c.top);
            l->adjustSize();
        }
        break;
    }
    case rules::Kind::Edit: {
        QLineEdit* e = edit(box, c.name, c.left, c.top, c.width, c.height, text);
        e->setReadOnly(c.readOnly);
        break;
    }
    case rules::Kind::ProgressBar: {
        auto* bar = new QProgressBar(box);
        bar->setObjectName(QLatin1String(c.name));
        bar->setGeometry(c.left, c.top, c.width, c.height);
        break;
    }
    case rules::Kind::Button: {
        auto* b = new QPushButton(text, box);
        b->setObjectName(QLatin1String(c.name));
        b->setGeometry(c.left, c.top, c.width, c.height);
        break;
    }
    // Nothing to do here: createControls builds the group boxes itself before it creates their
    // contents.
    case rules::Kind::GroupBox:
        break;
    }
}

// The checktool:: prefix is needed in these forwarders: the bare name would find the member
// function itself.
void TForm1::FormCreate() { checktool::FormCreate(face_, kLibrary); }
void TForm1::bbGetStatusClick() { checktool::bbGetStatusClick(face_, kLibrary); }
void TForm1::bbConnectClick() { checktool::bbConnectClick(face_, kLibrary); }
void TForm1::bbRecordStatusClick() { checktool::bbRecordStatusClick(face_, kLibrary); }
void TForm1::bbStartStopClick() { checktool::bbStartStopClick(face_, kLibrary); }
void TForm1::bbTriggerClick() { checktool::bbTriggerClick(face_, kLibrary); }
void TForm1::Timer1Timer() { checktool::Timer1Timer(face_, kLibrary); }

// The control is looked up by object name on each call. An unknown name, or a control that is
// neither edit field nor button, is ignored without an error.
void TForm1::Face::setText(const char* control, const std::string& text)
{
    QWidget* w = form_.findChild<QWidget*>(QLatin1String(control));
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (auto* e = qobject_cast<QLineEdit*>(w))
        ::setText(e, value);
    else if (auto* b = qobject_cast<QPushButton*>(w))
        b->setText(value);
}

void TForm1::Face::repaint(const char* control)
{
    // repaint() draws at once instead of queueing, so the change shows even if the handler then
    // blocks in a pause or a library call.
    if (QWidget* w = form_.findChild<QWidget*>(QLatin1String(control)))
        w->repaint();
}

void TForm1::Face::setStatusColour(rules::StatusColour colour)
{
    QLineEdit* field = form_.edRecordStatus;
    QPalette pal = field->palette();
    // The fallback is the application's default colour, not the field's current one: after Red,
    // the field's own palette would return red for Window and the field would never change back.
    pal.setColor(QPalette::Base, colourOf(colour, QApplication::palette(field).color(QPalette::Base)));
    field->setPalette(pal);
}

// Qt ignores a value outside the range: with 0 to 10, an 11 leaves the bar as it was.
void TForm1::Face::setProgress(int position) { form_.ProgressBar1->setValue(position); }

void TForm1::Face::resetProgress(int max)
{
    // The range is set before the value so that 0 is judged against the new limits. A max of 0
    // would turn the bar into Qt's busy indicator.
    form_.ProgressBar1->setRange(0, max);
    form_.ProgressBar1->setValue(0);
    form_.ProgressBar1->setProperty("Step", 0);
    form_.ProgressBar1->repaint();
}

// Restarts the interval if the timer is already running, unlike loggerPlugged.
void TForm1::Face::startTimer() { form_.Timer1->start(); }

void TForm1::Face::pause(int milliseconds) { formServices().pause(milliseconds); }

void TForm1::Face::showApiError(const char* exportName) { form_.showApiError(exportName); }

bool TForm1::Face::boxOpen() const { return form_.openBoxes_ > 0; }

void TForm1::Face::loggerPlugged()
{
    // Enabling a running timer must not restart its interval.
    if (!form_.Timer1->isActive())
        form_.Timer1->start();
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    // Enter presses the push button that has the focus, as Space does, as
    // in the Windows window and in the platform's own dialogs. A button
    // outside a dialog leaves Enter to its parents.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled()) {
            button->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeGroups();
}

void TForm1::placeGroups()
{
    // Not a layout: a layout would move the groups up over each other where
    // the window is lower than their stack.
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        const rules::Rect r = rules::groupRect(i, width());
        groups_[i]->setGeometry(r.left, r.top, r.width, r.height);
    }
}

// The frame may still be unknown at the first show, so moveEvent tries again.
void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    fitOuterSize();
}

void TForm1::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    fitOuterSize();
}

void TForm1::fitOuterSize()
{
    // The form's sizes are those of the whole window. The frame is known once
    // the window manager has framed the window; where none does (offscreen,
    // no window manager), the client area keeps the full size.
    if (outerSizeFitted_ || !isWindow())
        return;
    // The difference between outer and client size is the frame: 408 x 330 outside and 400 x 300
    // inside give 8 x 30.
    const QSize frame = frameGeometry().size() - size();
    if (frame.width() <= 0 && frame.height() <= 0)
        return;
    // Set before resizing, since the calls below can cause further events that lead back here. It
    // also keeps a size the user chooses later from being overwritten.
    outerSizeFitted_ = true;
    const rules::FormWindow& window = rules::formWindow();
    setMinimumSize(window.minWidth - frame.width(), window.minHeight - frame.height());
    resize(window.width - frame.width(), window.height - frame.height());
}

// Quitting ends exec() in main, which then deletes the form; the event is accepted so that the
// window closes.
void TForm1::closeEvent(QCloseEvent* event)
{
    FormClose();
    event->accept();
}

void TForm1::FormClose() { QCoreApplication::quit(); }

void TForm1::showApiError(const char* exportName)
{
    // Counts the box as open until the user has closed it, and also if the service throws.
    BoxOpen open(openBoxes_);
    formServices().apiErrorBox(this, QStringLiteral("API_DLL"), apiErrorText(exportName));
}

void TForm1::runHandler(void (TForm1::*handler)())
{
    QString message;
    try {
        (this->*handler)();
        // A handler that returns normally opens no box.
        return;
    } catch (const std::exception& e) {
        message = QString::fromLocal8Bit(e.what());
    } catch (...) {
        // Not an error object of ours: shown with an empty message.
    }
    // The box opens only after the catch block has ended, so the exception object is already gone
    // while the box's event loop runs; the text was copied into message for that reason.
    BoxOpen open(openBoxes_);
    formServices().errorDisplay(this, message);
}
