// QRPairingView: starts a code when shown, resets it when hidden, and offers the buttons of each state.
#include "Tamzil_Host/App/Ui/QRPairingView.hpp"

#include "Tamzil_Host/App/Ui/PlainLabel.hpp"

#include "Tamzil_Host/App/Ui/UiThread.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace tamzil::app::ui {

using Phase = PairingCodeModel::Phase;

QRPairingView::QRPairingView(std::unique_ptr<PairingCodeModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setWindowTitle(QRPairingView::title);
    setFixedWidth(340);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(16);
    auto* title = plainLabel(QRPairingView::title, this);
    title->setObjectName("title");
    title->setAlignment(Qt::AlignCenter);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    layout->addWidget(title);
    area_ = new PairingStateArea(*model_,
                                 {220, 12, 12, 14,
                                  "On your iPhone, open Tamzil → Add Environment → Scan QR, and scan this code.", 240, 40,
                                  "Pairing…", "This code expired", false},
                                 this);
    layout->addWidget(area_);
    auto* buttons = new QHBoxLayout();
    close_ = new QPushButton(this);
    close_->setObjectName("closeButton");
    retry_ = new QPushButton(this);
    retry_->setObjectName("retryButton");
    buttons->addStretch();
    buttons->addWidget(close_);
    buttons->addWidget(retry_);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(close_, &QPushButton::clicked, this, [this] { close(); });
    connect(retry_, &QPushButton::clicked, this, [this] { model_->start(); });
    observer_ = model_->changed().add([this] { onUiThread(this, [this] { refresh(); }); });
    refresh();
}

QRPairingView::~QRPairingView() { model_->changed().remove(observer_); }

void QRPairingView::refresh() {
    area_->refresh();
    const auto phase = model_->state().phase;
    const bool retry = phase == Phase::failed || phase == Phase::expired;
    close_->setText(phase == Phase::paired ? "Done" : retry ? "Close" : "Cancel");
    close_->setDefault(phase == Phase::paired);
    retry_->setVisible(retry);
    retry_->setText(phase == Phase::failed ? "Try Again" : "Generate New Code");
    retry_->setDefault(retry);
}

void QRPairingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->start();
}

void QRPairingView::hideEvent(QHideEvent* event) {
    model_->reset();
    QWidget::hideEvent(event);
}

}  // namespace tamzil::app::ui
