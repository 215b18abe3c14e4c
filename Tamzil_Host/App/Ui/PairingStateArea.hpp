// The state area both pairing views share: the live code with its copy button and expiry, or the outcome row.
#pragma once

#include "Tamzil_Host/App/PairingCodeModel.hpp"
#include "Tamzil_Host/App/Ui/QRCodeWidget.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QWidget>

namespace tamzil::app::ui {

class PairingStateArea : public QWidget {
public:
    // What tells the window's area from the signed-out pane's.
    struct Style {
        int codeSide;
        int codePadding;
        int codeRadius;
        int liveSpacing;
        QString instruction;
        int outcomeHeight;
        int iconPoints;
        QString redeemingText;
        QString expiredText;
        bool outcomeButtons;   // "Try Again" and "Generate New Code" inside the outcome row
    };

    static constexpr const char* copyHelp =
        "Copy the pairing code to paste into the Tamzil web dashboard (no camera needed).";

    PairingStateArea(PairingCodeModel& model, Style style, QWidget* parent = nullptr);

    // Shows the model's current fields.
    void refresh();
    bool copied() const { return copied_; }

private:
    void copyCode();
    void showOutcome(const QString& icon, const QString& colour, const QString& message, const QString& button);

    PairingCodeModel& model_;
    Style style_;
    bool copied_ = false;

    QStackedWidget* pages_;
    QProgressBar* busy_;
    QRCodeWidget* code_;
    QPushButton* copyButton_;
    QLabel* expiry_;
    QLabel* icon_;
    QProgressBar* redeemingBusy_;
    QLabel* message_;
    QPushButton* outcomeButton_;
};

}  // namespace tamzil::app::ui
