// The "Pair a phone" window: a code of its own, its countdown, the copy button and the outcome.
#pragma once

#include "Tamzil_Host/App/PairingCodeModel.hpp"
#include "Tamzil_Host/App/Ui/PairingStateArea.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QWidget>

#include <memory>

namespace tamzil::app::ui {

class QRPairingView : public QWidget {
public:
    static constexpr const char* title = "Pair a phone";

    // The view owns the model of its own coordinator for as long as it lives.
    explicit QRPairingView(std::unique_ptr<PairingCodeModel> model, QWidget* parent = nullptr);
    ~QRPairingView() override;

    PairingCodeModel& model() { return *model_; }
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::unique_ptr<PairingCodeModel> model_;
    int observer_ = 0;
    PairingStateArea* area_;
    QPushButton* close_;
    QPushButton* retry_;
};

}  // namespace tamzil::app::ui
