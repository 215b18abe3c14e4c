// The pairing QR drawn module by module with hard edges on a white rounded card.
#pragma once

#include "Tamzil_Host/Identity/QRPairingCoordinator.hpp"

#include <QImage>
#include <QWidget>

#include <optional>

namespace tamzil::app::ui {

class QRCodeWidget : public QWidget {
public:
    // side: the code's square frame; padding and radius of the white card around it.
    QRCodeWidget(int side, int padding, int radius, QWidget* parent = nullptr);

    void setImage(const std::optional<identity::QRPairingCoordinator::QRImage>& image);
    bool hasImage() const { return !image_.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int side_, padding_, radius_;
    QImage image_;
};

}  // namespace tamzil::app::ui
