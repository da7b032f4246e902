#include "viewer/computers/CodeField.hpp"

#include <QChar>
#include <QList>

namespace kelpo::viewer {

bool isCompleteCode(const QString& text) {
    int numeric = 0;
    for (char32_t c : text.toUcs4())
        if (QChar::isNumber(c)) ++numeric;
    return numeric == 6;
}

}  // namespace kelpo::viewer
