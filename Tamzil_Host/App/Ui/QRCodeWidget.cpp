// QRCodeWidget: the rendered code scaled to its frame without interpolation.
#include "Tamzil_Host/App/Ui/QRCodeWidget.hpp"

#include <QPainter>
#include <QPainterPath>

namespace tamzil::app::ui {

QRCodeWidget::QRCodeWidget(int side, int padding, int radius, QWidget* parent)
    : QWidget(parent), side_(side), padding_(padding), radius_(radius) {
    setFixedSize(side + 2 * padding, side + 2 * padding);
}

void QRCodeWidget::setImage(const std::optional<identity::QRPairingCoordinator::QRImage>& image) {
    if (!image || image->size <= 0) {
        image_ = QImage();
    } else {
        QImage made(image->size, image->size, QImage::Format_Grayscale8);
        for (int y = 0; y < image->size; ++y)
            std::copy_n(image->pixels.data() + static_cast<std::size_t>(y) * image->size, image->size, made.scanLine(y));
        image_ = made;
    }
    update();
}

void QRCodeWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath card;
    card.addRoundedRect(rect(), radius_, radius_);
    painter.fillPath(card, Qt::white);
    if (image_.isNull()) return;
    // Hard pixel edges: no smoothing when the code is scaled to its frame.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRect(padding_, padding_, side_, side_), image_);
}

}  // namespace tamzil::app::ui
