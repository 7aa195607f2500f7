// Up-down control: two arrow buttons that step a position within a 16-bit
// range and write it into a buddy edit as a decimal number.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

class UpDownCtrl : public QWidget {
public:
    UpDownCtrl(unsigned style, QWidget* parent);

    // Bounds are 16-bit values; a lower bound above the upper one makes the
    // up arrow count down.
    void SetRange(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    // Keeps the position within the range and writes it into the buddy.
    int SetPos(int pos);
    int GetPos() const { return m_pos; }
    void SetBuddy(QLineEdit* buddy);
    QLineEdit* GetBuddy() const { return m_buddy; }

    // One step as the up (+1) or down (-1) arrow makes it.
    void Step(int direction);

    QToolButton* UpButton() const { return m_up; }
    QToolButton* DownButton() const { return m_down; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void WriteBuddy();

    unsigned m_style;
    short m_lower = 0;
    short m_upper = 100;
    int m_pos = 0;
    QLineEdit* m_buddy = nullptr;
    QToolButton* m_up;
    QToolButton* m_down;
};
