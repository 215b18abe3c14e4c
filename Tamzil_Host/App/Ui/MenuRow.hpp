// The one clickable row of the menu window: a title, an optional shortcut label and a hover highlight.
#pragma once

#include <QLabel>
#include <QPushButton>

#include <functional>
#include <optional>

namespace tamzil::app::ui {

class MenuRow : public QPushButton {
public:
    enum class Role { destructive };

    MenuRow(const QString& title, std::optional<QString> shortcut, std::optional<Role> role, std::function<void()> action,
            QWidget* parent = nullptr);

    QString title() const { return title_->text(); }
    bool isHovering() const { return hovering_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovering(bool hovering);

    QLabel* title_;
    bool hovering_ = false;
};

}  // namespace tamzil::app::ui
