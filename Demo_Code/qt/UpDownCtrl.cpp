/*
 * Keeps a position between two bounds and shows it in a line edit. The arrow buttons and, with
 * UDS_ARROWKEYS, the up and down keys caught in the edit go through Step(), while SetPos() sets a
 * value directly. Both end in WriteBuddy(), which needs UDS_SETBUDDYINT to write; text typed into
 * the edit is not read back.
 */
#include "UpDownCtrl.h"

#include "DialogTemplate.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

UpDownCtrl::UpDownCtrl(unsigned style, QWidget* parent)
    : QWidget(parent), m_style(style), m_up(new QToolButton(this)), m_down(new QToolButton(this))
{
    for (QToolButton* b : {m_up, m_down}) {
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoRepeat(true);
        b->setIconSize(QSize(5, 5));
    }
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    connect(m_up, &QToolButton::clicked, this, [this] { Step(+1); });
    connect(m_down, &QToolButton::clicked, this, [this] { Step(-1); });
    setFocusPolicy(Qt::NoFocus);
}

void UpDownCtrl::SetRange(int lower, int upper)
{
    // The casts keep 16 bits, so 40000 turns into -25536. m_pos is not adjusted here; the next
    // SetPos() or Step() brings it into the range.
    m_lower = static_cast<short>(lower);
    m_upper = static_cast<short>(upper);
}

void UpDownCtrl::GetRange(int& lower, int& upper) const
{
    lower = m_lower;
    upper = m_upper;
}

int UpDownCtrl::SetPos(int pos)
{
    const int previous = m_pos;
    const int lo = std::min<int>(m_lower, m_upper);
    const int hi = std::max<int>(m_lower, m_upper);
    m_pos = std::clamp(pos, lo, hi);
    WriteBuddy();
    return previous;
}

void UpDownCtrl::SetBuddy(QLineEdit* buddy)
{
    if (m_buddy)
        m_buddy->removeEventFilter(this);
    m_buddy = buddy;
    if (m_buddy && (m_style & UDS_ARROWKEYS))
        m_buddy->installEventFilter(this);
}

void UpDownCtrl::Step(int direction)
{
    // With the bounds swapped the arrows swap their meaning too.
    const int delta = m_upper < m_lower ? -direction : direction;
    const int lo = std::min<int>(m_lower, m_upper);
    const int hi = std::max<int>(m_lower, m_upper);
    const bool wrap = (m_style & UDS_WRAP) != 0;
    // In a range of 0 to 4 a step up from 4 gives 5, which becomes 0 with UDS_WRAP and 4 without.
    int next = m_pos + delta;
    if (next > hi)
        next = wrap ? lo : hi;
    else if (next < lo)
        next = wrap ? hi : lo;
    m_pos = next;
    WriteBuddy();
}

void UpDownCtrl::WriteBuddy()
{
    if (m_buddy && (m_style & UDS_SETBUDDYINT))
        m_buddy->setText(QString::number(m_pos));
}

bool UpDownCtrl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_buddy && event->type() == QEvent::KeyPress && isEnabled()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
            Step(key->key() == Qt::Key_Up ? +1 : -1);
            // Consumes the key so that the edit does not act on it as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void UpDownCtrl::resizeEvent(QResizeEvent*)
{
    // The lower button takes the odd pixel: a height of 21 splits into 10 and 11.
    const int half = height() / 2;
    m_up->setGeometry(0, 0, width(), half);
    m_down->setGeometry(0, half, width(), height() - half);
}
