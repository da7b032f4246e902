#pragma once
// The large display of a six-digit matching code: one selectable line, centred on a softly tinted
// rounded panel as wide as the sheet.

#include <QLabel>

namespace kelpo::viewer {

class CodeView final : public QLabel {
    Q_OBJECT
public:
    explicit CodeView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kelpo::viewer
