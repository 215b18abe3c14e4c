// SignedOutPairingView: the shared code, started whenever the pane comes on screen.
#include "Tamzil_Host/App/Ui/SignedOutPairingView.hpp"

#include "Tamzil_Host/App/Ui/PlainLabel.hpp"

#include "Tamzil_Host/App/HostSettings.hpp"
#include "Tamzil_Host/App/Ui/UiThread.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tamzil::app::ui {

SignedOutPairingView::SignedOutPairingView(std::function<void()> onSignInInstead, PairingCodeModel& model,
                                           const std::vector<std::string>& missingSettings, QWidget* parent)
    : QWidget(parent), model_(model), settingsMissing_(!missingSettings.empty()) {
    setFixedWidth(300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    auto* heading = plainLabel("Pair with your iPhone", this);
    heading->setObjectName("heading");
    heading->setAlignment(Qt::AlignCenter);
    QFont headline = heading->font();
    headline.setBold(true);
    heading->setFont(headline);
    auto* subheading = plainLabel("Scan to sign this Mac in", this);
    subheading->setObjectName("subheading");
    subheading->setAlignment(Qt::AlignCenter);
    subheading->setStyleSheet("color: palette(mid);");
    auto* headingBox = new QVBoxLayout();
    headingBox->setSpacing(2);
    headingBox->addWidget(heading);
    headingBox->addWidget(subheading);
    layout->addLayout(headingBox);
    area_ = new PairingStateArea(model_,
                                 {180, 10, 10, 10, "On your iPhone: Tamzil → Add Environment → Scan QR.", 200, 34,
                                  "Signing in…", "Code expired", true},
                                 this);
    layout->addWidget(area_);
    auto* missing = plainLabel(QString::fromStdString(HostSettings::missingNotice(missingSettings)), this);
    missing->setObjectName("missingSettings");
    missing->setWordWrap(true);
    missing->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(missing);
    auto* instead = new QPushButton("Sign in instead", this);
    instead->setObjectName("signInInstead");
    instead->setFlat(true);
    connect(instead, &QPushButton::clicked, this, [action = std::move(onSignInInstead)] { action(); });
    layout->addWidget(instead, 0, Qt::AlignHCenter);
    area_->setVisible(!settingsMissing_);
    missing->setVisible(settingsMissing_);
    instead->setVisible(!settingsMissing_);
    observer_ = model_.changed().add([this] { onUiThread(this, [this] { refresh(); }); });
}

SignedOutPairingView::~SignedOutPairingView() { model_.changed().remove(observer_); }

void SignedOutPairingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (settingsMissing_) return;
    model_.start();
    refresh();
}

}  // namespace tamzil::app::ui
