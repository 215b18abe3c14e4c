// The host's SVG artwork drawn into a pixmap of a given size, aspect ratio kept.
#pragma once

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace tamzil::app::ui {

inline QPixmap artworkPixmap(const char* svg, QSize size) {
    QSvgRenderer renderer{QByteArray(svg)};
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

}  // namespace tamzil::app::ui
