// PairingStateArea: builds both pages once and switches between them by the coordinator's state.
#include "Tamzil_Host/App/Ui/PairingStateArea.hpp"

#include "Tamzil_Host/App/Ui/PlainLabel.hpp"

#include <QFontDatabase>
#include <QTimer>
#include <QVBoxLayout>

namespace tamzil::app::ui {

namespace {

using Phase = PairingCodeModel::Phase;

QLabel* centredLabel(const QString& text, const char* name, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

void secondary(QLabel* label) { label->setStyleSheet("color: palette(mid);"); }

QProgressBar* spinner(const char* name, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, 0);  // indeterminate
    bar->setTextVisible(false);
    return bar;
}

}  // namespace

PairingStateArea::PairingStateArea(PairingCodeModel& model, Style style, QWidget* parent)
    : QWidget(parent), model_(model), style_(std::move(style)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    auto* live = new QWidget(pages_);
    auto* liveLayout = new QVBoxLayout(live);
    liveLayout->setSpacing(style_.liveSpacing);
    liveLayout->setAlignment(Qt::AlignHCenter);
    busy_ = spinner("codeBusy", live);
    busy_->setFixedSize(style_.codeSide, style_.codeSide);
    code_ = new QRCodeWidget(style_.codeSide, style_.codePadding, style_.codeRadius, live);
    code_->setObjectName("qrCode");
    auto* instruction = centredLabel(style_.instruction, "instruction", live);
    secondary(instruction);
    copyButton_ = new QPushButton(live);
    copyButton_->setObjectName("copyButton");
    copyButton_->setFlat(true);
    copyButton_->setToolTip(copyHelp);
    connect(copyButton_, &QPushButton::clicked, this, [this] { copyCode(); });
    expiry_ = centredLabel({}, "expiry", live);
    secondary(expiry_);
    expiry_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    for (QWidget* item : {static_cast<QWidget*>(busy_), static_cast<QWidget*>(code_)})
        liveLayout->addWidget(item, 0, Qt::AlignHCenter);
    liveLayout->addWidget(instruction);
    liveLayout->addWidget(copyButton_, 0, Qt::AlignHCenter);
    liveLayout->addWidget(expiry_);
    pages_->addWidget(live);

    auto* outcome = new QWidget(pages_);
    outcome->setFixedHeight(style_.outcomeHeight);
    auto* outcomeLayout = new QVBoxLayout(outcome);
    outcomeLayout->setSpacing(12);
    outcomeLayout->setAlignment(Qt::AlignCenter);
    icon_ = centredLabel({}, "stateIcon", outcome);
    QFont iconFont = icon_->font();
    iconFont.setPointSize(style_.iconPoints);
    icon_->setFont(iconFont);
    redeemingBusy_ = spinner("redeemingBusy", outcome);
    message_ = centredLabel({}, "stateMessage", outcome);
    outcomeButton_ = new QPushButton(outcome);
    outcomeButton_->setObjectName("stateButton");
    connect(outcomeButton_, &QPushButton::clicked, this, [this] { model_.start(); });
    outcomeLayout->addWidget(icon_);
    outcomeLayout->addWidget(redeemingBusy_);
    outcomeLayout->addWidget(message_);
    outcomeLayout->addWidget(outcomeButton_, 0, Qt::AlignHCenter);
    pages_->addWidget(outcome);
    refresh();
}

void PairingStateArea::refresh() {
    const auto state = model_.state();
    switch (state.phase) {
        case Phase::idle:
        case Phase::displaying: {
            pages_->setCurrentIndex(0);
            const auto image = model_.qrImage();
            code_->setImage(image);
            code_->setVisible(image.has_value());
            busy_->setVisible(!image.has_value());
            copyButton_->setVisible(model_.payloadCode().has_value());
            copyButton_->setText(copied_ ? "Copied!" : "Copy code");
            const bool counting = model_.secondsRemaining() >= 1;
            expiry_->setVisible(counting);
            expiry_->setText(counting ? QString::fromStdString("Expires in " + model_.countdownText()) : QString());
            return;
        }
        case Phase::paired:
            return showOutcome("✔", "green", QString::fromStdString("Paired with " + state.text), {});
        case Phase::failed:
            return showOutcome("⚠", "orange", QString::fromStdString(state.text),
                               style_.outcomeButtons ? "Try Again" : QString());
        case Phase::redeeming: return showOutcome({}, {}, style_.redeemingText, {});
        case Phase::expired:
            return showOutcome("⏱", "palette(mid)", style_.expiredText,
                               style_.outcomeButtons ? "Generate New Code" : QString());
    }
}

void PairingStateArea::showOutcome(const QString& icon, const QString& colour, const QString& message,
                                   const QString& button) {
    pages_->setCurrentIndex(1);
    icon_->setVisible(!icon.isEmpty());
    icon_->setText(icon);
    icon_->setStyleSheet(colour.isEmpty() ? QString() : "color: " + colour + ";");
    redeemingBusy_->setVisible(icon.isEmpty());
    message_->setText(message);
    outcomeButton_->setVisible(!button.isEmpty());
    outcomeButton_->setText(button);
    outcomeButton_->setDefault(button == "Generate New Code");
}

void PairingStateArea::copyCode() {
    model_.copyPayloadCode();
    copied_ = true;
    refresh();
    // Every press starts its own confirmation; the first to end sets the label back.
    QTimer::singleShot(2000, this, [this] {
        copied_ = false;
        refresh();
    });
}

}  // namespace tamzil::app::ui
