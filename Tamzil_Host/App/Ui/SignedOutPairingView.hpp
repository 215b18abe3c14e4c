// The signed-out pane: pair with the iPhone to sign this computer in, or sign in with e-mail instead.
#pragma once

#include "Tamzil_Host/App/PairingCodeModel.hpp"
#include "Tamzil_Host/App/Ui/PairingStateArea.hpp"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace tamzil::app::ui {

class SignedOutPairingView : public QWidget {
public:
    // model: the shared coordinator's; it outlives the view and is never reset here. While
    // settings are missing the pane names them in place of a code and starts none.
    SignedOutPairingView(std::function<void()> onSignInInstead, PairingCodeModel& model,
                         const std::vector<std::string>& missingSettings = {}, QWidget* parent = nullptr);
    ~SignedOutPairingView() override;

    void refresh() { area_->refresh(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    PairingCodeModel& model_;
    bool settingsMissing_;
    int observer_ = 0;
    PairingStateArea* area_;
};

}  // namespace tamzil::app::ui
