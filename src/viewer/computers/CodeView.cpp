/*
 * Styles a label for showing a code and paints a rounded panel behind its text.
 */
#include "viewer/computers/CodeView.hpp"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

namespace kelpo::viewer {

CodeView::CodeView(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContentsMargins(0, 10, 0, 10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(40);
    mono.setWeight(QFont::DemiBold);
    setFont(mono);
}

void CodeView::paintEvent(QPaintEvent* event) {
    {
        // The inner scope ends this painter before QLabel opens its own, as a widget takes one
        // active painter at a time. The panel comes first so that the text lies on top.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Takes the text colour at a tenth of full opacity, so the tint suits light and dark
        // palettes alike.
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.1f);
        QPainterPath panel;
        panel.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(panel, fill);
    }
    QLabel::paintEvent(event);
}

}  // namespace kelpo::viewer
