/*
 * Builds Qt dialogs from template tables and gives them the behaviour of Windows dialogs. Create
 * sets the font, derives the base units from it, makes one widget per template item, places it in
 * pixels and records it by id, then runs OnInitDialog, where derived classes bind and fill their
 * controls. Afterwards events are translated into virtual calls: keys and buttons reach OnOK or
 * OnCancel, a close request OnClose, and Qt timer events OnTimer under the program's own ids. OnOK
 * and OnCancel finish through done, which also stops the timers. Controls are available only after
 * Create.
 */
#include "DialogTemplate.h"

#include "DemoShell.h"
#include "LoggerDemo_rc.h"
#include "UpDownCtrl.h"
#include "resource.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimerEvent>
#include <QTreeWidget>

namespace {

// Rounds to the nearest integer, halves away from zero: 5 * 6 / 4 = 7.5 gives 8, and -5 * 6 / 4
// gives -8. The product is formed in 64 bits so that it cannot overflow, and the denominator must
// be positive.
int MulDiv(int value, int numerator, int denominator)
{
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

// A report view without full-row selection: a selected row shows the
// highlight on its first column only, the other columns as unselected.
class ReportViewDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // Only the painting changes; the row remains selected in the model of the view.
        if (index.column() > 0)
            option->state &= ~QStyle::State_Selected;
    }
};

// The parent owns the widget returned. A new ItemKind needs its own case, because Create uses the
// result at once.
QWidget* CreateItem(const DialogItem& item, QWidget* parent)
{
    const QString text = QString::fromUtf8(item.text ? item.text : "");
    switch (item.kind) {
    case ItemKind::GroupBox: {
        auto* w = new QGroupBox(text, parent);
        // A group box listed before its controls lies above them in the stacking order, so it must
        // let mouse clicks through to them.
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        return w;
    }
    case ItemKind::Static: {
        auto* w = new QLabel(text, parent);
        // By default QLabel guesses whether a text is rich text; this shows characters such as "<"
        // as they are.
        w->setTextFormat(Qt::PlainText);
        w->setWordWrap(true);
        w->setAlignment(Qt::AlignTop | ((item.style & SS_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft));
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        return w;
    }
    case ItemKind::Icon: {
        auto* w = new QLabel(parent);
        // The image is fixed at 32 pixels and does not grow with the item's rectangle.
        w->setPixmap(LoadIconImage(item.image, 32));
        w->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        return w;
    }
    case ItemKind::PushButton:
    case ItemKind::DefPushButton: {
        auto* w = new QPushButton(text, parent);
        // Enter is the dialog's business (see keyPressEvent).
        w->setAutoDefault(false);
        // DefaultButton finds the button for Enter by this property.
        w->setDefault(item.kind == ItemKind::DefPushButton);
        return w;
    }
    case ItemKind::CheckBox:
        return new QCheckBox(text, parent);
    case ItemKind::Edit: {
        auto* w = new QLineEdit(text, parent);
        w->setReadOnly(item.style & ES_READONLY);
        w->setFrame(item.style & WS_BORDER);
        if (item.style & ES_READONLY) {
            // A read-only edit shows the dialog's face colour.
            QPalette pal = w->palette();
            pal.setColor(QPalette::Base, pal.color(QPalette::Window));
            w->setPalette(pal);
        }
        return w;
    }
    case ItemKind::ListView: {
        auto* w = new QTreeWidget(parent);
        w->setRootIsDecorated(false);
        w->setItemsExpandable(false);
        w->setUniformRowHeights(true);
        w->setColumnCount(0);
        // Without this the last column would be widened to fill the view instead of keeping its
        // own width.
        w->header()->setStretchLastSection(false);
        w->header()->setSectionsMovable(false);
        w->setSelectionMode(QAbstractItemView::ExtendedSelection);
        // A view does not own its delegate, so the delegate gets the view as parent to be deleted
        // with it.
        w->setItemDelegate(new ReportViewDelegate(w));
        w->setFrameShape((item.style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
        return w;
    }
    case ItemKind::UpDown:
        return new UpDownCtrl(item.style, parent);
    }
    return nullptr;
}

}  // namespace

// Dividing the width of 52 letters by 26 gives twice the average, and adding one before halving
// rounds it. A width of 338 gives 13, then 14 / 2 = 7.
QSize DialogBaseUnits(const QFont& font)
{
    const QFontMetrics fm(font);
    const int cx = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((cx / 26 + 1) / 2, fm.height());
}

// The edges are mapped, not the sizes, so items that touch in dialog units also touch in pixels.
// With a base width of 6, x = 5 and width 5 give the edges 8 and 15, hence a width of 7, though 5
// units alone would round to 8. The sum is used because QRect::right() is one less.
QRect MapDialogRect(const QRect& units, const QSize& base)
{
    const int left = MulDiv(units.left(), base.width(), 4);
    const int top = MulDiv(units.top(), base.height(), 8);
    const int right = MulDiv(units.left() + units.width(), base.width(), 4);
    const int bottom = MulDiv(units.top() + units.height(), base.height(), 8);
    return QRect(left, top, right - left, bottom - top);
}

QFont DialogFont(const DialogTemplate& tpl)
{
    // The template's shell font is a Windows name; elsewhere the nearest
    // sans serif stands in for it.
    static const bool substituted = [] {
        QFont::insertSubstitutions(QStringLiteral("MS Shell Dlg"),
                                   {QStringLiteral("Tahoma"), QStringLiteral("Microsoft Sans Serif"),
                                    QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
        return true;
    }();
    (void)substituted;
    QFont font(QString::fromUtf8(tpl.fontFace));
    font.setPointSize(tpl.pointSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// The template is kept by reference and must outlive the dialog. Controls are left to Create,
// since a virtual OnInitDialog called from here would not reach the derived class.
TemplateDialog::TemplateDialog(const DialogTemplate& tpl, QWidget* parent)
    : QDialog(parent), m_template(tpl)
{
    // CustomizeWindowHint switches off the default title bar hints, so that only those the
    // template asks for are added.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if (tpl.style & WS_CAPTION)
        flags |= Qt::WindowTitleHint;
    if (tpl.style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    setWindowFlags(flags);
}

TemplateDialog::~TemplateDialog() = default;

bool TemplateDialog::Create()
{
    if (m_created)
        return true;
    // Set before the work, so that a Create called from within OnInitDialog returns at once
    // instead of building twice.
    m_created = true;

    const QFont font = DialogFont(m_template);
    setFont(font);
    m_baseUnits = DialogBaseUnits(font);
    setWindowTitle(QString::fromUtf8(m_template.caption));
    setFixedSize(MapDialogRect(QRect(0, 0, m_template.cx, m_template.cy), m_baseUnits).size());

    QWidget* previous = nullptr;
    QWidget* previousTabStop = nullptr;
    std::vector<QWidget*> created;
    for (const DialogItem& item : m_template.items) {
        QWidget* w = CreateItem(item, this);
        w->setGeometry(MapDialogRect(QRect(item.x, item.y, item.cx, item.cy), m_baseUnits));
        w->setEnabled(!(item.style & WS_DISABLED));
        if (item.style & WS_TABSTOP) {
            w->setFocusPolicy(Qt::StrongFocus);
            if (previousTabStop)
                setTabOrder(previousTabStop, w);
            // Each tab stop is chained to the one before it, which makes the tab order follow the
            // template.
            previousTabStop = w;
            m_tabStops.push_back(w);
        } else if (item.kind == ItemKind::GroupBox || item.kind == ItemKind::Static ||
                   item.kind == ItemKind::Icon || item.kind == ItemKind::UpDown) {
            w->setFocusPolicy(Qt::NoFocus);
        } else {
            // Such a control takes the focus by mouse but is skipped by the Tab key.
            w->setFocusPolicy(Qt::ClickFocus);
        }
        if (auto* updown = dynamic_cast<UpDownCtrl*>(w); updown && (item.style & UDS_AUTOBUDDY)) {
            // The buddy is the item directly before the up-down in the template; if that is no
            // edit, the up-down stays where it is.
            if (auto* buddy = dynamic_cast<QLineEdit*>(previous)) {
                updown->SetBuddy(buddy);
                if (item.style & UDS_ALIGNRIGHT) {
                    // The up-down moves to the buddy's right edge, over its
                    // border, and the buddy gives up the room it takes.
                    constexpr int kBuddyBorder = 2;
                    // The pair keeps the edit's old outer edges. An edit at x = 10 with width 60
                    // and an up-down 15 wide give an edit of width 45 ending at 55, and an up-down
                    // from 53 with width 17, ending at 70.
                    QRect b = buddy->geometry();
                    const int udWidth = w->width();
                    b.setWidth(b.width() - udWidth);
                    buddy->setGeometry(b);
                    w->setGeometry(b.right() + 1 - kBuddyBorder, b.top(), udWidth + kBuddyBorder, b.height());
                }
            }
        }
        // If an id occurs twice, emplace keeps the first widget, and GetDlgItem returns that one.
        if (item.id != IDC_STATIC)
            m_controls.emplace(item.id, w);
        created.push_back(w);
        previous = w;
    }
    // The first item of the template lies on top, as dialog templates stack them.
    for (QWidget* w : created)
        w->lower();

    if (m_template.style & WS_SYSMENU) {
        m_sysMenu = new QMenu(this);
        // QMenu would otherwise hide separators at the ends or next to each other.
        m_sysMenu->setSeparatorsCollapsible(false);
    }

    // The buttons OK and Cancel end the dialog as the keys do.
    if (auto* ok = qobject_cast<QPushButton*>(GetDlgItem(IDOK)))
        connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    if (auto* cancel = qobject_cast<QPushButton*>(GetDlgItem(IDCANCEL)))
        connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });

    // Runs after all controls exist, because the data exchange looks them up by id. A return of
    // false means the dialog has chosen the focus itself.
    m_focusFirstTabStop = OnInitDialog();
    if (m_focusFirstTabStop && !m_tabStops.empty())
        m_tabStops.front()->setFocus(Qt::OtherFocusReason);
    return true;
}

int TemplateDialog::DoModal()
{
    Create();
    return DemoShell::Current().RunModal(*this);
}

QWidget* TemplateDialog::GetDlgItem(int id) const
{
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// Must come after Create, which makes the menu; before that, or without WS_SYSMENU, the call does
// nothing.
void TemplateDialog::AppendSystemMenuCommand(unsigned command, const QString& text)
{
    if (!m_sysMenu)
        return;
    QAction* action = m_sysMenu->addAction(text);
    action->setData(command);
    connect(action, &QAction::triggered, this, [this, command] { OnSysCommand(command, 0); });
}

unsigned TemplateDialog::SetTimer(unsigned id, unsigned milliseconds)
{
    if (id == 0)
        return 0;
    // An old timer of this id must go first; once its map entry is overwritten, neither KillTimer
    // nor done could stop it.
    KillTimer(id);
    const int qtId = startTimer(static_cast<int>(milliseconds));
    if (qtId == 0)
        return 0;
    m_timers[id] = qtId;
    return id;
}

bool TemplateDialog::KillTimer(unsigned id)
{
    const auto it = m_timers.find(id);
    if (it == m_timers.end())
        return false;
    killTimer(it->second);
    m_timers.erase(it);
    return true;
}

bool TemplateDialog::IsTimerRunning(unsigned id) const
{
    return m_timers.count(id) != 0;
}

void TemplateDialog::OnSysCommand(unsigned id, long)
{
    // The low four bits of a system command are reserved by Windows, so they are masked off before
    // comparing.
    switch (id & 0xFFF0) {
    case SC_CLOSE:
        // Leads through closeEvent to OnClose, so the menu command and the window's close button
        // take the same way.
        close();
        break;
    default:
        break;
    }
}

void TemplateDialog::OnOK()
{
    if (UpdateData(true))
        done(IDOK);
}

void TemplateDialog::OnCancel()
{
    done(IDCANCEL);
}

void TemplateDialog::OnClose()
{
    OnCancel();
}

void TemplateDialog::OnTimer(unsigned) {}

void TemplateDialog::done(int result)
{
    // The window's timers end with it.
    for (const auto& [id, qtId] : m_timers)
        killTimer(qtId);
    // Emptying the map makes IsTimerRunning answer false and lets a later SetTimer start afresh.
    m_timers.clear();
    QDialog::done(result);
}

void TemplateDialog::DoDataExchange(CDataExchange*) {}

bool TemplateDialog::OnInitDialog()
{
    UpdateData(false);
    return true;
}

// With false the controls are bound and filled, with true they are read; the direction is passed
// on to DoDataExchange.
bool TemplateDialog::UpdateData(bool saveAndValidate)
{
    CDataExchange dx{this, saveAndValidate};
    DoDataExchange(&dx);
    return true;
}

QPushButton* TemplateDialog::DefaultButton() const
{
    for (QPushButton* b : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        if (b->isDefault())
            return b;
    return nullptr;
}

void TemplateDialog::keyPressEvent(QKeyEvent* e)
{
    // Enter on the number pad carries the keypad modifier even when no other key is held.
    const bool plain = e->modifiers() == Qt::NoModifier ||
                       (e->modifiers() == Qt::KeypadModifier && e->key() == Qt::Key_Enter);
    if (plain && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
        // Enter clicks the push button that has the focus, else the default
        // button, and without one it ends the dialog as OK.
        QPushButton* target = qobject_cast<QPushButton*>(focusWidget());
        if (!target)
            target = DefaultButton();
        if (target) {
            // A disabled button still uses up the key, so Enter does not fall through to OnOK.
            if (target->isEnabled())
                target->click();
        } else {
            OnOK();
        }
        return;
    }
    if (plain && e->key() == Qt::Key_Escape) {
        OnCancel();
        return;
    }
    // Calls QWidget and not QDialog, whose own handling of Enter and Escape would bypass the rules
    // above.
    QWidget::keyPressEvent(e);
}

void TemplateDialog::timerEvent(QTimerEvent* e)
{
    for (const auto& [id, qtId] : m_timers) {
        if (qtId == e->timerId()) {
            // OnTimer may stop this timer and erase the map entry, so the loop is left right after
            // it.
            OnTimer(id);
            return;
        }
    }
    QDialog::timerEvent(e);
}

void TemplateDialog::closeEvent(QCloseEvent* e)
{
    OnClose();
    // The event is accepted whatever an override of OnClose does.
    e->accept();
}

void TemplateDialog::contextMenuEvent(QContextMenuEvent* e)
{
    if (m_sysMenu && !m_sysMenu->isEmpty())
        m_sysMenu->popup(e->globalPos());
}

void TemplateDialog::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // A focus set by OnInitDialog or left from an earlier showing is kept.
    if (m_focusFirstTabStop && !m_tabStops.empty() && !focusWidget())
        m_tabStops.front()->setFocus(Qt::OtherFocusReason);
}
