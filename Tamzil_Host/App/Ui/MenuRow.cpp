// MenuRow: a flat full-width button whose label is laid out like a menu item.
#include "Tamzil_Host/App/Ui/MenuRow.hpp"

#include "Tamzil_Host/App/Ui/PlainLabel.hpp"

#include <QHBoxLayout>

namespace tamzil::app::ui {

MenuRow::MenuRow(const QString& title, std::optional<QString> shortcut, std::optional<Role> role,
                 std::function<void()> action, QWidget* parent)
    : QPushButton(parent) {
    setFlat(true);
    setObjectName(title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 6, 14, 6);
    layout->setSpacing(8);
    title_ = plainLabel(title, this);
    title_->setObjectName("rowTitle");
    if (role == Role::destructive) title_->setStyleSheet("color: red;");
    layout->addWidget(title_);
    layout->addStretch();
    if (shortcut) {
        auto* label = plainLabel(*shortcut, this);
        label->setObjectName("rowShortcut");
        label->setStyleSheet("color: palette(mid);");
        QFont small = label->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        label->setFont(small);
        layout->addWidget(label);
    }
    setMinimumHeight(title_->sizeHint().height() + 12);
    setStyleSheet("MenuRow, QPushButton { border: none; text-align: left; }");
    connect(this, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
}

void MenuRow::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    setHovering(true);
}

void MenuRow::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    setHovering(false);
}

void MenuRow::setHovering(bool hovering) {
    hovering_ = hovering;
    setAutoFillBackground(hovering);
    QPalette shade = palette();
    QColor highlight = palette().color(QPalette::WindowText);
    highlight.setAlphaF(0.08);
    shade.setColor(QPalette::Button, hovering ? highlight : QColor(Qt::transparent));
    setPalette(shade);
}

}  // namespace tamzil::app::ui
