#pragma once

#include <QLabel>
#include <QString>

namespace tamzil::app::ui {

// Every label of the windows shows its text as it is: a text from outside (an account name, a
// server's or phone's message) that looks like HTML is never laid out as HTML.
inline QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

inline QLabel* plainLabel(QWidget* parent) { return plainLabel(QString(), parent); }

}  // namespace tamzil::app::ui
