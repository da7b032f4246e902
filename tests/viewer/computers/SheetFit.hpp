#pragma once
// Whether a sheet shows all of its text: as wide as its layout's minimum, as tall as its layout needs at
// its width, and every visible wrapping label as tall as its text at the label's width.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QWidget>

namespace kelpo::test {

inline void expectWholeTexts(QWidget& sheet) {
    QApplication::processEvents();  // what is on screen once the pending layout requests have run
    QLayout* layout = sheet.layout();
    ASSERT_NE(layout, nullptr);
    EXPECT_GE(sheet.width(), layout->totalMinimumSize().width());
    EXPECT_GE(sheet.height(), layout->totalMinimumSize().height());
    if (layout->hasHeightForWidth()) {
        EXPECT_GE(sheet.height(), layout->totalHeightForWidth(sheet.width()));
    }
    for (QLabel* label : sheet.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&sheet) || !label->wordWrap() || label->text().isEmpty()) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    }
}

}  // namespace kelpo::test
